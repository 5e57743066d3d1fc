// Room model of the processor: room box and materials, listener and speaker placement,
// the room-model thread and the speaker operations that end in the common speaker upkeep.

#include "AurivaleAudioProcessor.h"
#include "ParameterIds.h"
#include "engine/SpeakerPlacement.h"

namespace
{
int surfaceMaterialOf (float value)
{
    if (! std::isfinite (value))
        return 0;
    const auto index = juce::jlimit (0, 3, juce::roundToInt (value));
    for (const auto& allowed : AurivaleAudioProcessor::surfaceMaterialChoices)
        if (allowed.materialIndex == index)
            return index;
    return 0;
}
} // namespace

//==============================================================================
arv::RoomBox AurivaleAudioProcessor::getRoomBox() const
{
    return arv::makeRoomBox (params[arv::Parameter::roomWidthMetres]->load(), params[arv::Parameter::roomLengthMetres]->load(),
                             params[arv::Parameter::roomHeightMetres]->load());
}

bool AurivaleAudioProcessor::isCustomRoomMaterialsEnabled() const
{
    // The parameter holds the switch as a float, so anything from 0.5 up counts as on.
    return params[arv::Parameter::customRoomMaterialsEnabled]->load() >= 0.5f;
}

arv::RoomPreset AurivaleAudioProcessor::getActiveRoomMaterials() const
{
    // With custom materials off, the room preset parameter alone chooses the materials, rounded
    // and clamped to presets 0..3.
    if (! isCustomRoomMaterialsEnabled())
        return arv::roomPresetAt (juce::jlimit (0, 3, juce::roundToInt (readParameter (arv::Parameter::roomPreset))));

    std::array<std::int32_t, arv::numRoomSurfaces> materials {};
    // Each surface parameter goes through surfaceMaterialOf, so a value outside the allowed
    // choices is read as material 0.
    for (size_t s = 0; s < materials.size(); ++s)
        materials[s] = surfaceMaterialOf (params[arv::surfaceMaterialParameters[(size_t) s]]->load());
    return arv::makeCustomRoomPreset (materials);
}

std::int64_t AurivaleAudioProcessor::computeRoomDimensionHash() const
{
    const auto box = getRoomBox();
    // Each extent is taken in whole centimetres and packed into its own 16-bit field. For example,
    // a 5 × 4 × 3 m room gives 500 | 400 << 16 | 300 << 32.
    const auto w = (std::int64_t) std::lround ((box.maxX - box.minX) * 100.0f);
    const auto l = (std::int64_t) std::lround ((box.maxY - box.minY) * 100.0f);
    const auto h = (std::int64_t) std::lround ((box.maxZ - box.minZ) * 100.0f);
    return w | (l << 16) | (h << 32);
}

std::int64_t AurivaleAudioProcessor::computeMaterialHash() const
{
    // The custom switch is the leading digit, and each surface then adds one base-8 digit.
    // Material indices stay within 0..3, so they never carry into the next surface. For example,
    // custom on with surfaces 2 and 1 gives (1·8+2)·8+1 = 81.
    std::int64_t h = isCustomRoomMaterialsEnabled() ? 1 : 0;
    for (auto parameter : arv::surfaceMaterialParameters)
        h = h * 8 + surfaceMaterialOf (params[parameter]->load());
    return h;
}

arv::SpeakerLayout AurivaleAudioProcessor::getSpeakerLayout() const
{
    // The layout is returned as a copy taken under the geometry lock, so a caller never sees a
    // placement edit half done.
    const juce::ScopedLock geometryLock (geometry->lock);
    return selectedLayout.layout;
}

arv::ListenerPose AurivaleAudioProcessor::getListenerPose() const
{
    const juce::ScopedLock geometryLock (geometry->lock);
    return listenerPose;
}

//==============================================================================
void AurivaleAudioProcessor::wakeRoomModel() noexcept
{
    // The generation counter marks work as due, and the signal cuts short the room-model thread's
    // timed wait.
    ++roomModelGeneration;
    roomModelEvent.signal();
}

// Only bumps the generation and never signals. The room-model thread notices it after at most one
// timed wait.
void AurivaleAudioProcessor::wakeRoomModelFromAudioThread() noexcept { ++roomModelGeneration; }

void AurivaleAudioProcessor::applyRoomBox()
{
    // The fingerprint is taken before and after applying. If a parameter changed in between, the
    // stored fingerprint becomes -1 so the next comparison sees a mismatch and the room is applied
    // again.
    const auto before = computeRoomDimensionHash();
    auto box = getRoomBox();
    // An invalid box is replaced by the fallback before any engine sees it, while the fingerprint
    // still reflects the parameters.
    if (! arv::isValidRoomBox (box))
        box = arv::fallbackRoomBox;

    wetPathSettings.setRoomBox (box);
    earlyReflectionEngine.setRoomBox (box);
    lateReverbBank.setRoomBox (box);
    // Materials are reapplied after every box change, so the engines always pair the new box with
    // the current materials.
    applyRoomMaterials();

    const auto after = computeRoomDimensionHash();
    roomDimensionHash = after == before ? after : -1;
}

void AurivaleAudioProcessor::applyRoomMaterials()
{
    // Uses the same before/after check as applyRoomBox: a change during application leaves
    // materialHash at -1.
    const auto before = computeMaterialHash();

    if (isCustomRoomMaterialsEnabled())
    {
        const auto m = getActiveRoomMaterials();
        wetPathSettings.setCustomMaterials (m);
        earlyReflectionEngine.setCustomMaterials (m);
        lateReverbBank.setCustomDecayTimes (m);
    }
    else
    {
        const auto p = juce::jlimit (0, 3, juce::roundToInt (readParameter (arv::Parameter::roomPreset)));
        wetPathSettings.setRoomPreset (p);
        earlyReflectionEngine.setRoomPreset (p);
        lateReverbBank.setPresetIndex (p);
    }

    const auto after = computeMaterialHash();
    materialHash = after == before ? after : -1;
}

void AurivaleAudioProcessor::updateRoomResponse()
{
    arv::SpeakerLayout speakers;
    arv::Vec3 listener;
    {
        // Speakers and listener come from the snapshot that notifySpeakersChanged publishes under
        // hrtfLock, not from the live layout. This lets the room-model thread read them without
        // the geometry lock.
        const juce::ScopedLock lock (hrtfLock);
        speakers = speakerLayoutSnapshot;
        listener = listenerSnapshot.position;
    }

    // Room-model, message and prepare threads all get here: one computation (and one writer of
    // the equaliser targets and the reverb band gains) at a time.
    const juce::ScopedLock lock (roomResponseLock);
    const auto box = getRoomBox();
    const auto materials = getActiveRoomMaterials();
    const auto gains = roomResponseModel.computeReverbBandGains (box, materials, speakers, listener, 500.0f);
    roomModeEqualizer.setResponse (roomResponseModel.computeRoomResponse (box, materials, speakers, listener, 3.0f, 500.0f));

    float bandGains[arv::RoomResponseModel::numReverbBands];
    // Band gains are sanitised before they reach the reverb bank: a non-finite gain becomes 1 and
    // a negative one becomes 0. For example, {-0.2, NaN, 1.4} becomes {0, 1, 1.4}.
    for (size_t i = 0; i < gains.size(); ++i)
        bandGains[i] = std::isfinite (gains[i]) ? juce::jmax (0.0f, gains[i]) : 1.0f;
    lateReverbBank.setBandGains (bandGains);
}

//==============================================================================
void AurivaleAudioProcessor::applyLevelFromDistance (arv::VirtualSpeaker& speaker) const
{
    // The level follows from distanceM alone, so distanceM must already be current when this is
    // called.
    const auto level = arv::levelForDistance (speaker.distanceM);
    speaker.calibrationDistanceM = level.calibrationDistanceM;
    speaker.gain = level.gain;
}

void AurivaleAudioProcessor::fitSpeakerLayoutToRoom()
{
    arv::fitSpeakersToRoom (selectedLayout.layout.speakers, listenerPose.position, getRoomBox());
}

void AurivaleAudioProcessor::keepSpeakersInsideRoom()
{
    const auto L = listenerPose.position;
    const auto box = getRoomBox();

    for (auto& speaker : selectedLayout.layout.speakers)
    {
        // Each speaker is pulled into the box relative to the listener. Polar data, facing and
        // level are then refreshed, in that order, from the new position.
        speaker.position = arv::pullSpeakerIntoRoom (speaker.position, L, box);
        speaker.updatePolar (L);
        speaker.updateFacing (L);
        applyLevelFromDistance (speaker);
    }
}

void AurivaleAudioProcessor::pushSpeakerAlignmentDelays()
{
    const auto& speakers = selectedLayout.layout.speakers;
    // All maxChannels slots of the routing matrix are written. Slots with no speaker get 0, and
    // each delay is limited to 0..0.06 s with non-finite values treated as 0. For example, 0.08
    // becomes 0.06.
    for (int slot = 0; slot < maxChannels; ++slot)
    {
        const auto delay = slot < (int) speakers.size() ? speakers[(size_t) slot].alignmentDelaySeconds : 0.0f;
        routingMatrix.setAlignmentDelay (slot, std::isfinite (delay) ? juce::jlimit (0.0f, 0.06f, delay) : 0.0f);
    }
}

void AurivaleAudioProcessor::notifySpeakersChanged()
{
    {
        // The snapshot is published before the room response is recomputed, because
        // updateRoomResponse reads only the snapshot.
        const juce::ScopedLock lock (hrtfLock);
        speakerLayoutSnapshot = selectedLayout.layout;
        listenerSnapshot = listenerPose;
    }
    // The room response is recomputed here on the calling thread, under roomResponseLock, before
    // the pose rebuild is requested.
    updateRoomResponse();
    requestPoseRebuild();
}

//==============================================================================
void AurivaleAudioProcessor::applyRoomParameters()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // The layout is rebuilt from the speaker layout parameter and marked as followed, so later
    // room resizes rebuild it rather than keep hand-placed offsets.
    speakersFollowLayout = true;
    const auto layoutIndex = juce::jlimit (0, arv::numSpeakerLayouts - 1, juce::roundToInt (readParameter (arv::Parameter::speakerLayout)));
    selectedLayout.setLayoutIndex (layoutIndex, listenerPose);
    fitSpeakerLayoutToRoom();
    keepSpeakersInsideRoom();

    routingMatrix.applyDefaultRouting (getTotalNumInputChannels(), (int) selectedLayout.layout.speakers.size(), true);
    speakerPropagationFilter.updateSpeakers (selectedLayout.layout, listenerPose.position);

    const auto p = juce::jlimit (0, 3, juce::roundToInt (readParameter (arv::Parameter::roomPreset)));
    // Before preparation, the room is applied directly on this thread. Once prepared, the preset
    // index and both fingerprints are set to -1 instead, so the audio callback sees them as
    // changed and applies them itself.
    if (! isPrepared())
    {
        // applyRoomBox already applies the materials. They are applied once more after the preset
        // has been set explicitly on all three engines.
        applyRoomBox();
        lastRoomPresetIndex = p;
        wetPathSettings.setRoomPreset (p);
        earlyReflectionEngine.setRoomPreset (p);
        lateReverbBank.setPresetIndex (p);
        applyRoomMaterials();
        wakeRoomModel();
    }
    else
    {
        lastRoomPresetIndex = -1;
        materialHash = -1;
        roomDimensionHash = -1;
        wakeRoomModel();
    }

    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
}

void AurivaleAudioProcessor::setSpeakerLayout (int layoutIndex)
{
    const juce::ScopedLock geometryLock (geometry->lock);
    speakersFollowLayout = true;
    selectedLayout.setLayoutIndex (layoutIndex, listenerPose);
    fitSpeakerLayoutToRoom();
    keepSpeakersInsideRoom();
    routingMatrix.applyDefaultRouting (getTotalNumInputChannels(), (int) selectedLayout.layout.speakers.size(), true);
    speakerPropagationFilter.updateSpeakers (selectedLayout.layout, listenerPose.position);
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
}

void AurivaleAudioProcessor::updateRoomGeometry()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    const auto h = computeRoomDimensionHash();
    // exchange both stores the new fingerprint and returns the old one, so an unchanged room size
    // ends the call without touching the listener or the speakers.
    if (appliedRoomDimensionHash.exchange (h) == h)
        return;

    const auto box = getRoomBox();
    const auto oldListener = listenerPose.position;

    // The listener is always placed anew from the box, and the old position is kept so hand-placed
    // speakers can keep their offset from it.
    const auto listener = arv::listenerPositionForRoom (box);
    listenerPose.position = listener;

    if (speakersFollowLayout)
    {
        selectedLayout.rebuild (listenerPose);
        fitSpeakerLayoutToRoom();
    }
    else
    {
        // Hand-placed speakers keep where they stand relative to the listener, as far as the room allows.
        for (auto& speaker : selectedLayout.layout.speakers)
            speaker.position = arv::pullSpeakerIntoRoom (listener + (speaker.position - oldListener), listener, box);
    }

    for (auto& speaker : selectedLayout.layout.speakers)
    {
        // Alignment delays are cleared because every speaker's distance to the new listener may
        // have changed.
        speaker.alignmentDelaySeconds = 0.0f;
        speaker.updatePolar (listener);
        speaker.updateFacing (listener);
        applyLevelFromDistance (speaker);
    }

    speakerPropagationFilter.updateSpeakers (selectedLayout.layout, listener);
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
    // The room model is woken after the speakers are republished, so it computes with the new
    // geometry.
    wakeRoomModel();
}

void AurivaleAudioProcessor::postGeometryUpdate()
{
    // Only one posted update is in flight at a time. Later calls return until the callback clears
    // the flag.
    if (geometryUpdatePosted.exchange (true))
        return;

    // Not an AsyncUpdater: cancelling one does not wait for a callback already running, and the
    // host may destroy the processor on its own thread meanwhile. The guard outlives both.
    const auto posted = juce::MessageManager::callAsync (
        [guard = geometry]
        {
            const juce::ScopedLock lock (guard->lock);
            // The owner is checked under the guard's lock, so a callback that runs after the
            // processor has gone finds it null and does nothing.
            if (auto* processor = guard->owner)
            {
                processor->geometryUpdatePosted = false;
                processor->runGeometryUpdate();
            }
        });
    // If posting failed, the flag is cleared so the next call can try again.
    if (! posted)
        geometryUpdatePosted = false;
}

void AurivaleAudioProcessor::runGeometryUpdate()
{
    // The layout change runs before the geometry update, so updateRoomGeometry works on the newly
    // chosen layout.
    if (layoutUpdateDue.exchange (false))
    {
        const auto index = juce::jlimit (0, arv::numSpeakerLayouts - 1, juce::roundToInt (readParameter (arv::Parameter::speakerLayout)));
        // setSpeakerLayout runs only when the rounded parameter names a different layout, so a
        // repeated request does not reset hand-placed speakers.
        if (index != selectedLayout.layoutIndex)
            setSpeakerLayout (index);
    }

    if (geometryUpdateDue.exchange (false))
        updateRoomGeometry();
}

void AurivaleAudioProcessor::runPostedGeometryUpdate()
{
    // Returns early when nothing is posted or due, so the geometry lock is only taken when there
    // is work.
    if (! (geometryUpdatePosted.load() || geometryUpdateDue.load() || layoutUpdateDue.load()))
        return;

    // The update still in the queue then finds nothing due.
    const juce::ScopedLock lock (geometry->lock);
    geometryUpdatePosted = false;
    runGeometryUpdate();
}

bool AurivaleAudioProcessor::isRoomModelSettled() const noexcept
{
    // In the order the room-model thread writes them: the handed-over geometry may wake the model once more.
    const auto handled = roomModelHandledGeneration.load();
    // Settled means the thread has handled the newest generation and no layout or geometry update
    // is posted or due.
    const auto geometryPending = geometryUpdatePosted.load() || geometryUpdateDue.load() || layoutUpdateDue.load();
    return handled == roomModelGeneration.load() && ! geometryPending;
}

void AurivaleAudioProcessor::run()
{
    std::int64_t handled = 0;

    while (! threadShouldExit())
    {
        forwardAudioThreadRequests();

        const auto g = roomModelGeneration.load();
        // Work waits until preparation has finished and a block size is known. Until then
        // generations build up and are handled together.
        if (g != handled && isPrepared() && preparedBlockSize.load() > 0)
        {
            updateRoomResponse();
            // After each room-response pass, the geometry update is handed to the message thread
            // by marking it due and posting it.
            geometryUpdateDue = true;
            postGeometryUpdate();
            handled = g;
            roomModelHandledGeneration.store (g);
            // If a new generation arrived during the pass, the loop starts again at once instead
            // of waiting.
            if (roomModelGeneration.load() != g)
                continue;
        }

        // Short waits: requests from the audio thread arrive as flags, without a signal.
        roomModelEvent.wait (10);
    }
}

//==============================================================================
// Room settings from the window: they change parameters as the host sees them; the audio
// callback finds the changed fingerprints and applies them.

namespace
{
void setParameterValue (juce::AudioProcessorValueTreeState& state, const char* id, float value)
{
    // An unknown id is ignored. Otherwise the plain value is mapped through the parameter's own
    // range to 0..1 before the host is notified.
    if (auto* p = state.getParameter (id))
        p->setValueNotifyingHost (p->convertTo0to1 (value));
}
} // namespace

void AurivaleAudioProcessor::setRoomPreset (int index)
{
    // Choosing a preset also turns custom materials off. The index and fingerprint are then
    // cleared so the audio callback reapplies the preset.
    setParameterValue (parameters, arv::parameterId (arv::Parameter::roomPreset), (float) juce::jlimit (0, 3, index));
    setParameterValue (parameters, arv::parameterId (arv::Parameter::customRoomMaterialsEnabled), 0.0f);
    lastRoomPresetIndex = -1;
    materialHash = -1;
}

void AurivaleAudioProcessor::setCustomRoomMaterialsEnabled (bool on)
{
    // The surfaces start from the preset in use, so switching to custom changes no surface the user
    // has not touched (a preset material no surface may use becomes wood, as any surface value does).
    if (on && ! isCustomRoomMaterialsEnabled())
    {
        // Surfaces are seeded only on the switch from off to on. Turning custom on when it is
        // already on leaves the surfaces as they are.
        const auto preset = getActiveRoomMaterials();
        for (size_t s = 0; s < arv::surfaceMaterialParameters.size(); ++s)
            setParameterValue (parameters, arv::parameterId (arv::surfaceMaterialParameters[s]),
                               (float) surfaceMaterialOf ((float) preset.materials[s]));
    }
    setParameterValue (parameters, arv::parameterId (arv::Parameter::customRoomMaterialsEnabled), on ? 1.0f : 0.0f);
    materialHash = -1;
}

void AurivaleAudioProcessor::setSurfaceMaterial (int surface, int materialIndex)
{
    // An out-of-range surface is ignored, and any valid edit also switches custom materials on.
    if (surface < 0 || surface >= arv::numRoomSurfaces)
        return;
    setParameterValue (parameters, arv::parameterId (arv::surfaceMaterialParameters[(size_t) surface]),
                       (float) surfaceMaterialOf ((float) materialIndex));
    setParameterValue (parameters, arv::parameterId (arv::Parameter::customRoomMaterialsEnabled), 1.0f);
    materialHash = -1;
}

void AurivaleAudioProcessor::invalidateMaterialHash() { materialHash = -1; }

void AurivaleAudioProcessor::setRoomDimensions (float width, float length, float height)
{
    // The parameters store the extents of the box makeRoomBox builds, so they hold exactly what
    // getRoomBox will later rebuild.
    const auto box = arv::makeRoomBox (width, length, height);
    setParameterValue (parameters, arv::parameterId (arv::Parameter::roomWidthMetres), box.maxX - box.minX);
    setParameterValue (parameters, arv::parameterId (arv::Parameter::roomLengthMetres), box.maxY - box.minY);
    setParameterValue (parameters, arv::parameterId (arv::Parameter::roomHeightMetres), box.maxZ - box.minZ);
    // The listener and speakers are re-placed on this thread at once, and then the room model is
    // woken to recompute.
    updateRoomGeometry();
    roomDimensionHash = -1;
    wakeRoomModel();
}

//==============================================================================
// Speakers from the window

void AurivaleAudioProcessor::finishSpeakerEdit()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    speakerPropagationFilter.updateSpeakers (selectedLayout.layout, listenerPose.position);
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
}

void AurivaleAudioProcessor::setSpeakerPosition (int index, arv::Vec3 position)
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // An out-of-range index is ignored before the shared overload is reached with a single target.
    if (index < 0 || index >= (int) selectedLayout.layout.speakers.size())
        return;
    setSpeakerPositions ({}, index, position);
}

void AurivaleAudioProcessor::setSpeakerPositions (const std::vector<arv::Vec3>& positions)
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // Nothing happens when either the list or the layout is empty.
    if (std::min (positions.size(), selectedLayout.layout.speakers.size()) == 0)
        return;
    setSpeakerPositions (positions, -1, {});
}

void AurivaleAudioProcessor::setSpeakerPositions (const std::vector<arv::Vec3>& positions, int single, arv::Vec3 singlePosition)
{
    const juce::ScopedLock geometryLock (geometry->lock);
    // Any manual edit stops the layout from being followed, so a later room resize keeps each
    // speaker's offset from the listener.
    speakersFollowLayout = false;
    const auto box = getRoomBox();
    const auto L = listenerPose.position;
    auto& speakers = selectedLayout.layout.speakers;

    // Alignment delays of all speakers are cleared, not only those of the moved ones, because the
    // distances no longer match.
    for (auto& s : speakers)
        s.alignmentDelaySeconds = 0.0f;

    const auto place = [&] (arv::VirtualSpeaker& s, arv::Vec3 p)
    {
        // The sum is non-finite when any coordinate is NaN or infinite, so such a point leaves the
        // speaker where it was.
        if (! std::isfinite (p.x + p.y + p.z))
            return;
        // Points are clamped to the box directly rather than pulled along the ray from the
        // listener.
        s.position = arv::clampIntoRoomBox (p, box);
        s.updatePolar (L);
        s.updateFacing (L);
    };

    if (single >= 0)
        place (speakers[(size_t) single], singlePosition);
    else
        for (size_t i = 0; i < std::min (positions.size(), speakers.size()); ++i)
            place (speakers[i], positions[i]);

    finishSpeakerEdit();
}

void AurivaleAudioProcessor::resetSpeakersToLayout()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    speakersFollowLayout = true;
    selectedLayout.rebuild (listenerPose);
    fitSpeakerLayoutToRoom();
    keepSpeakersInsideRoom();
    finishSpeakerEdit();
}

void AurivaleAudioProcessor::alignSpeakerLevelsAndDelays()
{
    const juce::ScopedLock geometryLock (geometry->lock);
    const auto L = listenerPose.position;
    auto& speakers = selectedLayout.layout.speakers;

    for (auto& s : speakers)
    {
        // Polar data is refreshed before the level is derived from distanceM.
        s.updatePolar (L);
        applyLevelFromDistance (s);
    }

    // Delays are set for the whole set of speakers together, and finishSpeakerEdit then pushes
    // them into the routing matrix.
    arv::setAlignmentDelays (speakers);

    finishSpeakerEdit();
}

//==============================================================================
// The window's room-response graph

arv::RoomResponseSnapshot AurivaleAudioProcessor::computeRoomResponse (float modesAmountPercent, float ambientPercent,
                                                                       float maxFrequencyHz) const
{
    arv::SpeakerLayout speakers;
    arv::Vec3 L;
    {
        const juce::ScopedLock geometryLock (geometry->lock);
        // The layout is copied under the lock, and the clamping below changes only this copy,
        // never the live speakers.
        speakers = selectedLayout.layout;
        L = listenerPose.position;
    }
    const auto box = getRoomBox();

    for (auto& s : speakers.speakers)
    {
        s.position = arv::clampIntoRoomBox (s.position, box);
        s.updatePolar (L);
        s.updateFacing (L);
    }

    // Both percentages scale the mode gain, which is capped at 3. For example, 100 % and 100 %
    // give 100·0.03·100·0.01 = 3, while 50 % and 50 % give 0.75.
    const auto modeGain = juce::jlimit (0.0f, 3.0f, modesAmountPercent * 0.03f * ambientPercent * 0.01f);
    return roomResponseModel.computeRoomResponse (box, getActiveRoomMaterials(), speakers, L, modeGain, maxFrequencyHz);
}

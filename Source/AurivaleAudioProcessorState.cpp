// The plug-in state blob (host project and ".arvpreset" files) and the preset name.

#include "AurivaleAudioProcessor.h"

using P = arv::Parameter;

namespace
{
const juce::Identifier earlyReflectionRangeVersionId ("earlyReflectionRangeVersion");
const juce::Identifier roomPresetOrderVersionId ("roomPresetOrderVersion");
const juce::Identifier presetNameId ("presetName");
const juce::Identifier hrtfFilePathId ("hrtfFilePath");
const juce::Identifier speakerPositionsType ("SPEAKER_POSITIONS");
const juce::Identifier speakerType ("SPEAKER");
const juce::Identifier routingMatrixType ("ROUTING_MATRIX");

/** A numeric attribute that is present and finite (XML can carry "nan" and "inf"), else the fallback. */
double finiteOr (const juce::ValueTree& tree, const juce::Identifier& name, double fallback)
{
    if (! tree.hasProperty (name))
        return fallback;
    const auto value = (double) tree.getProperty (name);
    return std::isfinite (value) ? value : fallback;
}

/** A PARAM child whose value is not a finite number would become NaN in the parameter: drop it, so the default applies. */
void dropNonFiniteParameterValues (juce::ValueTree& tree)
{
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild (i);
        if (child.hasType ("PARAM") && ! std::isfinite ((double) child.getProperty ("value")))
            tree.removeChild (i, nullptr);
    }
}

} // namespace

void AurivaleAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();
    state.setProperty (earlyReflectionRangeVersionId, 3, nullptr);
    state.setProperty (roomPresetOrderVersionId, 2, nullptr);
    state.setProperty (presetNameId, getPresetName(), nullptr);

    arv::SpeakerLayout speakers;
    {
        const juce::ScopedLock lock (hrtfLock);
        state.setProperty (hrtfFilePathId, hrtfFilePath, nullptr);
        speakers = speakerLayoutSnapshot;
    }

    state.removeChild (state.getChildWithName (routingMatrixType), nullptr);
    state.appendChild (routingMatrix.toValueTree(), nullptr);

    state.removeChild (state.getChildWithName (speakerPositionsType), nullptr);
    juce::ValueTree positions (speakerPositionsType);
    for (const auto& s : speakers.speakers)
    {
        juce::ValueTree speaker (speakerType);
        speaker.setProperty ("id", s.id, nullptr);
        speaker.setProperty ("x", (double) s.position.x, nullptr);
        speaker.setProperty ("y", (double) s.position.y, nullptr);
        speaker.setProperty ("z", (double) s.position.z, nullptr);
        speaker.setProperty ("gain", (double) s.gain, nullptr);
        speaker.setProperty ("calibrationDistance", (double) s.calibrationDistanceM, nullptr);
        speaker.setProperty ("alignmentDelay", (double) s.alignmentDelaySeconds, nullptr);
        speaker.setProperty ("inputChannel", s.inputChannel, nullptr);
        positions.appendChild (speaker, nullptr);
    }
    state.appendChild (positions, nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void AurivaleAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Checked before JUCE's parser sees it: a shared project must never be able to take the host down.
    if (! arv::stateInput::isSafeXmlBlob (data, (size_t) juce::jmax (0, sizeInBytes)))
        return;

    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    if (! tree.isValid())
        return;

    // States from before the reflection range was widened stored three times the value.
    if ((int) tree.getProperty (earlyReflectionRangeVersionId, 1) < 3 && tree.hasProperty (arv::parameterId (P::earlyReflectionsAmount)))
    {
        const auto v = finiteOr (tree, arv::parameterId (P::earlyReflectionsAmount), 0.0);
        tree.setProperty (arv::parameterId (P::earlyReflectionsAmount), juce::jlimit (0.0, 100.0, v / 3.0), nullptr);
    }
    // States from before the preset list gained its first entry counted one lower.
    if ((int) tree.getProperty (roomPresetOrderVersionId, 1) < 2 && tree.hasProperty (arv::parameterId (P::roomPreset)))
    {
        // Brought near the list before it is rounded: an index beyond the int range would overflow on the way.
        const auto v = juce::jlimit (-2.0, 3.0, finiteOr (tree, arv::parameterId (P::roomPreset), 0.0));
        tree.setProperty (arv::parameterId (P::roomPreset), juce::jlimit (1, 3, juce::roundToInt (v) + 1), nullptr);
    }

    const auto routing = tree.getChildWithName (routingMatrixType).createCopy();
    const auto positions = tree.getChildWithName (speakerPositionsType).createCopy();
    const auto savedPath = tree.getProperty (hrtfFilePathId, juce::String()).toString();
    const auto name = tree.getProperty (presetNameId, "default").toString().trim();

    dropNonFiniteParameterValues (tree);
    parameters.replaceState (tree);
    // The audio thread sets its gains at once to the restored ones on its next block.
    gainsJumpToSetting.store (true, std::memory_order_release);

    if (auto* hrtfOutput = parameters.getParameter (arv::parameterId (P::hrtfOutputEnabled)))
        hrtfOutput->setValueNotifyingHost (1.0f);

    setPresetName (name);
    {
        // Hosts restore on a thread of their own while the message thread may be placing speakers.
        const juce::ScopedLock geometryLock (geometry->lock);
        applyRoomParameters();
        appliedRoomDimensionHash = -1; // the restored room may have the size of the last placement
        updateRoomGeometry();

        if (positions.isValid())
            restoreSpeakerPositions (positions);

        if (routing.isValid())
            routingMatrix.fromValueTree (routing);
    }

    requestRoomModelUpdate();

    juce::File file;
    if (savedPath.isNotEmpty() && juce::File::isAbsolutePath (savedPath))
        file = juce::File (savedPath);
    const bool fileExists = file != juce::File() && file.existsAsFile();

    // The restored path is the stored one at once: a save before its load ends names it, and a preparation meanwhile
    // loads it. Should the file fail to load, the built-in set takes over.
    HrtfLoadRequest request;
    request.file = file;
    request.builtIn = ! fileExists;
    request.fallBackToBuiltIn = fileExists;
    if (! requestHrtf (std::move (request), true))
        storeUnrequestedHrtfPath (fileExists ? file.getFullPathName() : juce::String(), true, {});
}

void AurivaleAudioProcessor::restoreSpeakerPositions (const juce::ValueTree& positions)
{
    speakersFollowLayout = false;
    const auto box = getRoomBox();
    const auto L = listenerPose.position;
    auto& speakers = selectedLayout.layout.speakers;

    for (const auto& child : positions)
    {
        if (! child.hasType (speakerType))
            continue;
        // Compared as doubles: a state may hold any number, and casting one beyond the int range is undefined.
        const auto id = finiteOr (child, "id", -1.0);
        if (! (id >= 0.0 && id < (double) speakers.size()))
            continue;
        const auto index = (int) id;

        auto& s = speakers[(size_t) index];
        // Bounded before the cast to float for the same reason; the room box then takes the point in.
        const auto coordinate = [&] (const char* name, float current)
        { return (float) juce::jlimit (-1.0e6, 1.0e6, finiteOr (child, name, current)); };
        arv::Vec3 p { coordinate ("x", s.position.x), coordinate ("y", s.position.y), coordinate ("z", s.position.z) };
        if (! arv::isInsideRoomBox (p, box))
            p = arv::clampAlongRayToRoomBox (L, p - L, 1.0f, box);

        s.position = p;
        s.gain = (float) juce::jlimit (0.0, 8.0, finiteOr (child, "gain", 1.0));
        s.calibrationDistanceM = (float) juce::jlimit (0.1, 20.0, finiteOr (child, "calibrationDistance", s.calibrationDistanceM));
        s.alignmentDelaySeconds = (float) juce::jlimit (0.0, 0.06, finiteOr (child, "alignmentDelay", 0.0));
        s.inputChannel = (int) juce::jlimit (0.0, 63.0, finiteOr (child, "inputChannel", s.inputChannel));
        s.updatePolar (L);
        s.updateFacing (L);
    }

    speakerPropagationFilter.updateSpeakers (selectedLayout.layout, L);
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
}

void AurivaleAudioProcessor::requestRoomModelUpdate()
{
    roomDimensionHash = -1;
    wakeRoomModel();
}

//==============================================================================
juce::String AurivaleAudioProcessor::getPresetName() const
{
    const juce::ScopedLock lock (presetNameLock);
    return presetName;
}

void AurivaleAudioProcessor::setPresetName (const juce::String& name)
{
    const auto trimmed = name.trim();
    const juce::ScopedLock lock (presetNameLock);
    presetName = trimmed.isEmpty() ? juce::String ("default") : trimmed;
}

bool AurivaleAudioProcessor::loadPresetFile (const juce::File& file, juce::String& error)
{
    error = {};
    juce::MemoryBlock data;
    // Read on the message thread: a file far larger than any state blob is refused unread.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile() || file.getSize() > maxPresetFileBytes || ! file.loadFileAsData (data))
    {
        error = "The selected preset file could not be read.";
        return false;
    }

    const auto xml =
        arv::stateInput::isSafeXmlBlob (data.getData(), data.getSize()) ? getXmlFromBinary (data.getData(), (int) data.getSize()) : nullptr;
    if (xml == nullptr || ! xml->hasTagName (stateType))
    {
        error = "This is not a Aurivale preset file.";
        return false;
    }

    const auto name = xml->getStringAttribute (presetNameId).trim();
    setStateInformation (data.getData(), (int) data.getSize());
    if (name.isEmpty())
        setPresetName (file.getFileNameWithoutExtension());
    return true;
}

bool AurivaleAudioProcessor::savePresetFile (const juce::File& file, juce::String& error)
{
    error = {};
    if (file.getFullPathName().isEmpty())
    {
        error = "No preset file was selected.";
        return false;
    }

    const auto old = getPresetName();
    setPresetName (file.getFileNameWithoutExtension());

    juce::MemoryBlock data;
    getStateInformation (data);
    if (! file.replaceWithData (data.getData(), data.getSize()))
    {
        setPresetName (old);
        error = "The preset file could not be written.";
        return false;
    }
    return true;
}

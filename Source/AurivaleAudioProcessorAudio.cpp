// The audio callback: routing, propagation filter, binaural render (or downmix), room paths and
// the loudness-matched reflection mix. Audio thread only: no lock, no allocation, no wait. The one
// exception is rendering offline, where a block waits for the background work it needs (below).

#include "AurivaleAudioProcessor.h"
#include "engine/DspConstants.h"
#include "engine/FiniteSignal.h"

using P = arv::Parameter;

namespace
{
using GainRamp = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

/** The ramp's next numSamples values written into row while it glides (and row returned); nullptr while it holds still,
    when its target is the gain for every sample. */
const float* glideInto (GainRamp& ramp, float* row, int capacity, int numSamples) noexcept
{
    if (! ramp.isSmoothing())
        return nullptr;
    if (numSamples > capacity)
    {
        // Not met by the callback, which never exceeds the prepared block size: the glide then ends here.
        ramp.setCurrentAndTargetValue (ramp.getTargetValue());
        return nullptr;
    }
    for (int j = 0; j < numSamples; ++j)
        row[j] = ramp.getNextValue();
    return row;
}
} // namespace

float AurivaleAudioProcessor::readGain (arv::Parameter parameter) const noexcept
{
    const auto db = readParameter (parameter);
    return db <= -100.0f ? 0.0f : std::pow (10.0f, db / 20.0f);
}

void AurivaleAudioProcessor::setGainTargets() noexcept
{
    const auto in = readGain (P::inputGainDb);
    const auto out = readGain (P::debugOutputGainDb);
    if (gainsJumpToSetting.load (std::memory_order_acquire) && gainsJumpToSetting.exchange (false, std::memory_order_acq_rel))
    {
        inputGainRamp.setCurrentAndTargetValue (in);
        outputGainRamp.setCurrentAndTargetValue (out);
        return;
    }
    inputGainRamp.setTargetValue (in);
    outputGainRamp.setTargetValue (out);
}

bool AurivaleAudioProcessor::setReverbSendTargets (float reverbSend, const float* reverbSendGains) noexcept
{
    bool open = false;
    for (size_t k = 0; k < reverbSendShares.size(); ++k)
    {
        auto& share = reverbSendShares[k];
        share.setTargetValue (reverbSend > 0.0f ? juce::jlimit (0.0f, 4.0f, reverbSendGains[k]) * 0.70710677f : 0.0f);
        open = open || share.isSmoothing() || share.getTargetValue() > 0.0f;
    }
    return open;
}

const float* AurivaleAudioProcessor::buildReverbSend (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept
{
    if (reverbSendBuffer.getNumChannels() < 1 || numSamples < 1)
        return nullptr;

    const auto m = juce::jlimit (0, maxChannels, juce::jmin (feeds.getNumChannels(), numSpeakers));
    const auto count = juce::jmin (numSamples, reverbSendBuffer.getNumSamples(), feeds.getNumSamples());
    auto* send = reverbSendBuffer.getWritePointer (0);
    bool sending = false;
    reverbSendBuffer.clear (0, 0, numSamples);

    for (int k = 0; k < maxChannels; ++k)
    {
        auto& share = reverbSendShares[(size_t) k];
        if (k >= m)
        {
            // No feed to fade: a loudspeaker that comes back starts its send from silence.
            share.setCurrentAndTargetValue (0.0f);
            continue;
        }

        const auto* feed = feeds.getReadPointer (k);
        if (share.isSmoothing())
        {
            for (int j = 0; j < count; ++j)
                send[j] += feed[j] * share.getNextValue();
            share.skip (numSamples - count);
            sending = true;
        }
        else if (share.getTargetValue() > 0.0f)
        {
            juce::FloatVectorOperations::addWithMultiply (send, feed, share.getTargetValue(), count);
            sending = true;
        }
    }
    return sending ? send : nullptr;
}

/**
    Rendering offline (a bounce, an export), a block waits before it renders until nothing that real time would pick
    up a few blocks later is still on its way: the HRTF load and its install, room-model and geometry updates, head-pose
    rebuilds. It then holds the engine and geometry locks, so that nothing lands halfway through it. A render thus
    hears from its first sample what it will hear throughout, and two renders of the same input and state agree,
    whatever the machine's speed.

    The waits are bounded: past offlineWaitLimitMs in all since the last preparation, blocks render without waiting
    (and the status says so). In real time none of this runs: there the audio thread never waits.
*/
class AurivaleAudioProcessor::OfflineBlockHold
{
public:
    OfflineBlockHold (AurivaleAudioProcessor& owner, bool nonRealtime) noexcept
        : processor (owner)
        , active (nonRealtime && ! owner.offlineWaitGaveUp.load())
    {
    }

    ~OfflineBlockHold() { release(); }

    /** Waits until the background work has settled, then holds the locks until the next settle or the end. */
    void settle() noexcept
    {
        if (! active)
            return;

        release();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto waited = 0.0;

        for (;;)
        {
            // A host that renders on the message thread blocks the geometry updates posted there: run them here.
            if (juce::MessageManager::existsAndIsCurrentThread())
            {
                try
                {
                    processor.runPostedGeometryUpdate();
                }
                catch (...) // out of memory: the update stays due and the wait, bounded, goes on
                {
                }
            }

            if (acquire())
            {
                if (processor.isBackgroundWorkSettled())
                    break;
                release();
            }

            waited = juce::Time::getMillisecondCounterHiRes() - start;
            if (processor.offlineWaitSpentMs + waited >= processor.offlineWaitLimitMs)
            {
                processor.offlineWaitGaveUp = true;
                active = false;
                break;
            }
            juce::Thread::sleep (1);
        }

        processor.offlineWaitSpentMs += waited;
    }

private:
    bool acquire() noexcept
    {
        if (! processor.hrtfEnginesLock.tryEnter())
            return false;
        if (! processor.geometry->lock.tryEnter())
        {
            processor.hrtfEnginesLock.exit();
            return false;
        }
        held = true;
        return true;
    }

    void release() noexcept
    {
        if (! held)
            return;
        processor.geometry->lock.exit();
        processor.hrtfEnginesLock.exit();
        held = false;
    }

    AurivaleAudioProcessor& processor;
    bool active;
    bool held = false;
};

bool AurivaleAudioProcessor::isBackgroundWorkSettled() const noexcept
{
    // Requests the audio thread left as flags for the room-model thread to pass on.
    if (pendingPoseRebuild.load() || pendingLayoutUpdate.load() || ! isRoomModelSettled())
        return false;

    // An HRTF load queued or running, unless all it waits for is a crossfade that only further audio finishes.
    if (hrtfLoadPool.getNumJobs() > 0 && ! hrtfInstallWaitsForAudio())
        return false;

    // A head pose or rebuild request not yet applied, unless the engines refuse it until such a crossfade ends. Sets
    // still on their way do not refuse a pose by themselves, so the block waits for it to be applied.
    if (applyingPose.load())
        return false;
    return poseUpdateController->getStatus().idle || installWaitsForAudio (poseInstallRemaining.load()) || installingHrtf.load();
}

void AurivaleAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const auto n = juce::jlimit (0, maxChannels, getTotalNumInputChannels());
    lastProcessedInputCount.store (n, std::memory_order_relaxed);
    if (n != routingMatrix.getInputCount())
        routingMatrix.setInputCount (n); // never undoes a speaker count the message thread just wrote

    const float* inputs[maxChannels] = {};
    const auto numGathered = gatherInputBuses (buffer, n, inputs);

    auto output = getBusBuffer (buffer, false, 0);
    const auto blockLimit = routingMatrix.getSpeakerFeeds().getNumSamples();
    if (blockLimit <= 0 || output.getNumChannels() != 2)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        return;
    }

    OfflineBlockHold offline (*this, isNonRealtime());
    offline.settle();

    applyBlockSettings();

    // What the settings above asked for (new room filters, the directional field) is there before the block.
    offline.settle();

    float peakLeft = 0.0f, peakRight = 0.0f;
    for (int start = 0; start < buffer.getNumSamples(); start += blockLimit)
    {
        const auto numSamples = juce::jmin (blockLimit, buffer.getNumSamples() - start);
        processSubBlock (output, inputs, numGathered, start, numSamples, peakLeft, peakRight, offline);
    }

    publishLevels (output, peakLeft, numGathered > 1 ? peakRight : peakLeft);
}

int AurivaleAudioProcessor::gatherInputBuses (const juce::AudioBuffer<float>& buffer, int n, const float** inputs) const noexcept
{
    // Each enabled input bus carries exactly one channel; gather them in bus order.
    int numGathered = 0;
    int channel = 0;
    for (int bus = 0; bus < getBusCount (true) && numGathered < n; ++bus)
    {
        const auto channels = getChannelCountOfBus (true, bus);
        if (channels == 1 && channel < buffer.getNumChannels())
            inputs[numGathered++] = buffer.getReadPointer (channel);
        channel += channels;
    }
    return numGathered;
}

void AurivaleAudioProcessor::applyBlockSettings() noexcept
{
    float earlyReflectionGains[maxChannels];
    float reverbSendGains[maxChannels];
    std::fill (std::begin (earlyReflectionGains), std::end (earlyReflectionGains), 1.0f);
    std::fill (std::begin (reverbSendGains), std::end (reverbSendGains), 1.0f);

    // Room settings that change which filters must be built go through fingerprints to other threads.
    wetPathSettings.setAmbientAmount (juce::jlimit (0.0f, 1.0f, readParameter (P::ambientAmount) / 100.0f));
    wetPathSettings.setRoomInfluenceFrequency (juce::jlimit (20.0f, 20000.0f, readParameter (P::roomInfluenceFrequencyHz)));

    const bool customMaterials = readParameter (P::customRoomMaterialsEnabled) >= 0.5f;
    const auto preset = juce::jlimit (0, 3, juce::roundToInt (readParameter (P::roomPreset)));
    applyRoomChanges (preset, customMaterials);

    const auto maxFrequency = readParameter (P::roomModesMaximumFrequency);
    const auto damping = wetPathSettings.dampingCurve (juce::jlimit (0.0f, 1.0f, readParameter (P::modalDamping) / 100.0f));

    const auto distance = juce::jlimit (0.0f, 1.0f, readParameter (P::distanceDrrAmount) / 100.0f);
    speakerPropagationFilter.setDistanceAmount (distance);
    directRenderer.setNearFieldAmount (distance);
    speakerPropagationFilter.computeSendGains (earlyReflectionGains, reverbSendGains);
    if (distance > 0.00001f || distanceFilterActive)
    {
        earlyReflectionEngine.setSpeakerGains (earlyReflectionGains, distance > 0.00001f);
        distanceFilterActive = distance > 0.00001f;
    }

    applySendAmounts (reverbSendGains, maxFrequency, damping);
    applyDirectionalReverb();

    if (! customMaterials)
        lateReverbBank.setPresetIndex (preset);
    lateReverbBank.setCutoffs (readParameter (P::reverbLowCutHz), readParameter (P::reverbHighCutHz));

    setGainTargets();

    const auto mix = juce::jlimit (0.0f, 1.0f, readParameter (P::reflectionMixAmount) / 100.0f);
    reflectionMixDryGain.setTargetValue (mix >= 1.0f ? 0.0f : std::cos (mix * arv::halfPiF));
    reflectionMixWetGain.setTargetValue (mix <= 0.0f ? 0.0f : std::sin (mix * arv::halfPiF));
}

void AurivaleAudioProcessor::applyRoomChanges (int preset, bool customMaterials) noexcept
{
    if (lastRoomPresetIndex.exchange (preset) != preset && ! customMaterials)
    {
        wetPathSettings.setRoomPreset (preset);
        earlyReflectionEngine.setRoomPreset (preset);
        requestPoseRebuildFromAudioThread();
        // The preset brings its own materials, from which the room response is computed.
        wakeRoomModelFromAudioThread();
    }

    // A new room box or new materials change the room response and the reflection filters.
    const auto roomChanged = [this]
    {
        wakeRoomModelFromAudioThread();
        if (isPrepared())
            requestPoseRebuildFromAudioThread();
    };
    if (const auto f = computeMaterialHash(); materialHash.exchange (f) != f)
    {
        applyRoomMaterials();
        roomChanged();
    }
    if (const auto f = computeRoomDimensionHash(); roomDimensionHash.exchange (f) != f)
    {
        applyRoomBox();
        roomChanged();
    }
}

void AurivaleAudioProcessor::applySendAmounts (const float* reverbSendGains, float maxFrequency, float damping) noexcept
{
    // Send amounts: a parameter at 100 % gives 3, 3 and 1.
    const auto modes = readParameter (P::roomModesAmount) * 0.03f;
    const auto reflections = readParameter (P::earlyReflectionsAmount) * 0.03f;
    const auto reverb = readParameter (P::virtualReverbAmount) * 0.01f;
    const auto reflectionTerm = reflections > 0.00001f ? speakerPropagationFilter.reflectionDistanceTerm() : 0.0f;
    const auto reverbTerm = reverb > 0.00001f ? speakerPropagationFilter.reverbDistanceTerm() : 0.0f;
    const auto sends = wetPathSettings.computeSendAmounts (modes, reflections, reverb, reflectionTerm, reverbTerm);

    earlyReflectionEngine.setAmount (juce::jlimit (0.0f, 3.0f, sends.reflections));
    earlyReflectionEngine.setLowFrequencyAmount (0.0f);
    roomModeEqualizer.setAmount (juce::jlimit (0.0f, 3.0f, sends.modes));
    roomModeEqualizer.setMaxFrequency (juce::jlimit (20.0f, 500.0f, maxFrequency));
    // Switched off, the reverb keeps its level until its send has faded out: at level 0 it takes no send at all.
    const auto reverbLevel = juce::jlimit (0.0f, 1.0f, sends.reverb);
    const auto sendOpen = setReverbSendTargets (sends.reverb, reverbSendGains);
    if (reverbLevel > 0.0f || ! sendOpen)
        reverbLevelWhileSendCloses = reverbLevel;
    lateReverbBank.setWetLevel (reverbLevelWhileSendCloses);
    lateReverbBank.setModalShaping (juce::jlimit (0.0f, 3.0f, sends.modes), juce::jlimit (0.0f, 1.0f, damping),
                                    juce::jlimit (20.0f, 500.0f, maxFrequency));
}

void AurivaleAudioProcessor::applyDirectionalReverb() noexcept
{
    const auto directional = juce::jlimit (0.0f, 1.0f, readParameter (P::directionalReverbAmount) / 100.0f);
    lateReverbBank.setDirectionalAmount (directional);
    if (directional > 0.0f)
    {
        if (! directionalFieldArmed.exchange (true))
            requestPoseRebuildFromAudioThread();
    }
    else
    {
        directionalFieldArmed = false;
    }
}

void AurivaleAudioProcessor::publishLevels (const juce::AudioBuffer<float>& output, float inputLeft, float inputRight) noexcept
{
    const bool cleared = output.hasBeenCleared();
    const float levels[] = { inputLeft, inputRight, cleared ? 0.0f : output.getMagnitude (0, 0, output.getNumSamples()),
                             cleared ? 0.0f : output.getMagnitude (1, 0, output.getNumSamples()) };
    inputLevelLeft.store (levels[0], std::memory_order_relaxed);
    inputLevelRight.store (levels[1], std::memory_order_relaxed);
    outputLevelLeft.store (levels[2], std::memory_order_relaxed);
    outputLevelRight.store (levels[3], std::memory_order_relaxed);
    for (size_t i = 0; i < meterPeaks.size(); ++i)
        meterPeaks[i].raise (levels[i]);
}

void AurivaleAudioProcessor::processSubBlock (juce::AudioBuffer<float>& output, const float* const* gatheredInputs, int numInputs,
                                              int start, int numSamples, float& peakLeft, float& peakRight,
                                              OfflineBlockHold& offline) noexcept
{
    // While a gain glides it is taken sample by sample; the dry and wet paths take the same values.
    const auto capacity = gainRampSamples.getNumSamples();
    const auto* inputGains =
        gainRampSamples.getNumChannels() < 2 || numSamples > sanitizedInputs.getNumSamples() || numInputs > sanitizedInputs.getNumChannels()
            ? nullptr
            : glideInto (inputGainRamp, gainRampSamples.getWritePointer (0), capacity, numSamples);
    const auto* outputGains = gainRampSamples.getNumChannels() < 2
                                  ? nullptr
                                  : glideInto (outputGainRamp, gainRampSamples.getWritePointer (1), capacity, numSamples);
    const auto inputGain = inputGains != nullptr ? 1.0f : inputGainRamp.getTargetValue();
    const auto outputGain = outputGainRamp.getTargetValue();

    const float* inputs[maxChannels];
    for (int k = 0; k < numInputs; ++k)
    {
        inputs[k] = gatheredInputs[k] + start;
        // One NaN or infinity from the host would otherwise reach every filter state behind it; the host's
        // buffer is left as it is and a cleaned copy is used.
        if (! arv::isFiniteBlock (inputs[k], numSamples) && k < sanitizedInputs.getNumChannels() &&
            numSamples <= sanitizedInputs.getNumSamples())
        {
            auto* clean = sanitizedInputs.getWritePointer (k);
            for (int j = 0; j < numSamples; ++j)
                clean[j] = std::isfinite (inputs[k][j]) ? inputs[k][j] : 0.0f;
            inputs[k] = clean;
        }
        if (inputGains != nullptr)
        {
            // A gliding gain goes onto a copy, which the routing then takes as it is.
            auto* gained = sanitizedInputs.getWritePointer (k);
            juce::FloatVectorOperations::multiply (gained, inputs[k], inputGains, numSamples);
            inputs[k] = gained;
        }
        // |g x| is |g| |x| exactly and rounding keeps order, so the loudest gained sample is |g| times the loudest one.
        auto& peak = (k & 1) == 0 ? peakLeft : peakRight;
        if (numSamples > 0)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (inputs[k], numSamples);
            peak = juce::jmax (peak, std::abs (inputGain) * juce::jmax (-range.getStart(), range.getEnd()));
        }
    }

    // The feeds run the routing's lag behind their routes' delays, so that every fraction of a sample there is read
    // through the whole kernel; the direct sound takes the lag off each loudspeaker's travel time, the reflections
    // off their paths. (The late reverb and the fallback's plain sum keep it: 0.07 ms at 44.1 kHz.)
    routingMatrix.process (inputs, numInputs, numSamples, inputGain);
    const auto& feeds = routingMatrix.getSpeakerFeeds();
    const auto numSpeakers = routingMatrix.getSpeakerCount();

    if (earlyReflectionEngine.updateActiveSpeakers (feeds, numSpeakers, numSamples))
    {
        requestPoseRebuildFromAudioThread();
        // Offline, the reflections of the speakers that now carry signal are there for this very block.
        offline.settle();
    }

    const auto& directFeeds = speakerPropagationFilter.process (feeds, numSpeakers, numSamples);
    renderDirect (output, directFeeds, numSpeakers, start, numSamples, outputGain, outputGains);

    if (numSamples > 0)
        roomModeEqualizer.process (output, start, numSamples);

    // The wet signal always starts from the routed feeds, before the propagation filter.
    if (! wetBuffer.hasBeenCleared())
    {
        wetBuffer.clear (0, 0, numSamples);
        wetBuffer.clear (1, 0, numSamples);
    }
    // Both room paths leave the output gain to the sum, which takes it sample by sample as the direct path does.
    earlyReflectionEngine.process (feeds, numSpeakers, wetBuffer, 0, numSamples, 1.0f, arv::RoutingMatrix::feedLagSamples);
    lateReverbBank.process (buildReverbSend (feeds, numSpeakers, numSamples), wetBuffer, numSamples, 1.0f);
    for (int ch = 0; ch < 2 && numSamples > 0; ++ch)
    {
        if (outputGains != nullptr)
            juce::FloatVectorOperations::multiply (wetBuffer.getWritePointer (ch), outputGains, numSamples);
        else
            wetBuffer.applyGain (ch, 0, numSamples, outputGain);
    }
    wetPathSettings.process (wetBuffer, numSamples);

    applyReflectionMix (output, start, numSamples);
}

void AurivaleAudioProcessor::renderDirect (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& directFeeds, int numSpeakers,
                                           int start, int numSamples, float outputGain, const float* outputGains) noexcept
{
    const auto gainAt = [&] (int j) { return outputGains != nullptr ? outputGains[j] : outputGain; };
    const auto m = juce::jmin (directFeeds.getNumChannels(), numSpeakers);
    const auto count = juce::jmin (numSamples, directFeeds.getNumSamples());
    const auto downmixAt = [&] (int j)
    {
        float sum = 0.0f;
        for (int s = 0; s < m; ++s)
            sum += directFeeds.getSample (s, j);
        return sum;
    };
    auto* left = output.getWritePointer (0, start);
    auto* right = output.getWritePointer (1, start);
    const auto downmixTarget = readParameter (P::debugDownmixEnabled) >= 0.5f ? 0.5f * outputGain : 0.0f;

    if (! directRenderer.hasActiveSet())
    {
        // No HRIR set yet: the plain sum of the feeds on both ears, or a fade to silence.
        downmixGain.setTargetValue (downmixTarget);
        for (int j = 0; j < count; ++j)
            left[j] = right[j] = downmixAt (j) * downmixGain.getNextValue();
        for (int j = count; j < numSamples; ++j)
            left[j] = right[j] = 0.0f;
        fallbackHeard = downmixGain.getCurrentValue() > 0.0f || downmixGain.isSmoothing();
        return;
    }

    // The first set after a heard fallback takes over as the renderer hands one set to the next: it runs unheard
    // until its convolutions are full, then fades in over the renderer's crossfade. A mono sum and the binaural image
    // differ by up to tens of dB, which a step would make a click.
    if (fallbackHeard)
    {
        fallbackHeard = false;
        fallbackWarmUpLeft = directRenderer.getActiveWarmUpSamples();
        fallbackFadePosition = 0;
    }

    if (fallbackFadePosition < 0 || numSamples > fallbackFadeBuffer.getNumSamples())
    {
        fallbackFadePosition = -1;
        directRenderer.process (directFeeds, numSpeakers, output, start, numSamples, arv::RoutingMatrix::feedLagSamples);
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
        {
            if (outputGains != nullptr)
                juce::FloatVectorOperations::multiply (output.getWritePointer (ch, start), outputGains, numSamples);
            else
                output.applyGain (ch, start, numSamples, outputGain);
        }
        return;
    }

    directRenderer.process (directFeeds, numSpeakers, fallbackFadeBuffer, 0, numSamples, arv::RoutingMatrix::feedLagSamples);
    const auto* binauralLeft = fallbackFadeBuffer.getReadPointer (0);
    const auto* binauralRight = fallbackFadeBuffer.getReadPointer (1);
    const auto length = juce::jmax (1, directRenderer.getCrossfadeSamples());
    downmixGain.setTargetValue (downmixTarget);

    for (int j = 0; j < numSamples; ++j)
    {
        const auto v = (j < count ? downmixAt (j) : 0.0f) * downmixGain.getNextValue();
        auto f = 1.0f;
        if (fallbackWarmUpLeft > 0)
        {
            --fallbackWarmUpLeft;
            f = 0.0f;
        }
        else if (fallbackFadePosition < length)
        {
            f = (float) ++fallbackFadePosition / (float) length;
        }
        left[j] = v + (gainAt (j) * binauralLeft[j] - v) * f;
        right[j] = v + (gainAt (j) * binauralRight[j] - v) * f;
    }

    if (fallbackWarmUpLeft <= 0 && fallbackFadePosition >= length)
    {
        // Should the fallback be needed again (a new rate before its first set), it fades in from silence.
        fallbackFadePosition = -1;
        downmixGain.setCurrentAndTargetValue (0.0f);
    }
}

void AurivaleAudioProcessor::applyReflectionMix (juce::AudioBuffer<float>& output, int start, int numSamples) noexcept
{
    auto* dryLeft = output.getWritePointer (0, start);
    auto* dryRight = output.getWritePointer (1, start);
    const auto* wetLeft = wetBuffer.getReadPointer (0);
    const auto* wetRight = wetBuffer.getReadPointer (1);

    for (int done = 0; done < numSamples;)
    {
        const auto run = juce::jmin (numSamples - done, loudnessSegmentSamples - loudnessSegmentFill);

        // Measured before the blend overwrites the dry samples.
        double dryPower = 0.0, wetPower = 0.0;
        for (int j = done; j < done + run; ++j)
        {
            dryPower += 0.5 * ((double) dryLeft[j] * dryLeft[j] + (double) dryRight[j] * dryRight[j]);
            wetPower += 0.5 * ((double) wetLeft[j] * wetLeft[j] + (double) wetRight[j] * wetRight[j]);
        }
        loudnessSegmentDry += dryPower;
        loudnessSegmentWet += wetPower;

        const auto k = loudnessMatchStep;
        for (int j = done; j < done + run; ++j)
        {
            const auto a = reflectionMixDryGain.getNextValue();
            loudnessMatchGain += (loudnessMatchTarget - loudnessMatchGain) * k;
            const auto w = reflectionMixWetGain.getNextValue() * loudnessMatchGain;
            dryLeft[j] = a * dryLeft[j] + w * wetLeft[j];
            dryRight[j] = a * dryRight[j] + w * wetRight[j];
        }

        done += run;
        loudnessSegmentFill += run;
        if (loudnessSegmentFill >= loudnessSegmentSamples)
            updateLoudnessMatch();
    }
}

void AurivaleAudioProcessor::updateLoudnessMatch() noexcept
{
    const auto pDry = (float) (loudnessSegmentDry / loudnessSegmentSamples);
    const auto pWet = (float) (loudnessSegmentWet / loudnessSegmentSamples);
    loudnessSegmentDry = loudnessSegmentWet = 0.0;
    loudnessSegmentFill = 0;

    const auto fs = juce::jmax (preparedSampleRate.load (std::memory_order_relaxed), 1.0);
    const auto follow = [&] (float& follower, float power)
    {
        // Rises in 0.12 s, falls in 1.5 s: the match reacts to onsets, not to every decay.
        const auto t = power > follower ? 0.12 : 1.5;
        const auto c = (float) std::exp (-loudnessSegmentSamples / (t * fs));
        follower = (1.0f - c) * power + c * follower;
    };
    follow (dryPowerFollower, pDry);
    follow (wetPowerFollower, pWet);
    // A non-finite segment would otherwise freeze the match for good: it starts again from rest.
    if (! arv::areFinite (dryPowerFollower, wetPowerFollower, loudnessMatchGain))
    {
        dryPowerFollower = wetPowerFollower = 0.0f;
        loudnessMatchGain = loudnessMatchTarget = 1.0f;
    }

    if (pDry > 1.0e-9f && pWet > 1.0e-9f && dryPowerFollower > 1.0e-9f && wetPowerFollower > 1.0e-9f)
        loudnessMatchTarget = juce::jlimit (0.25f, 16.0f, std::sqrt (dryPowerFollower / wetPowerFollower));

    loudnessMatchStep = (float) arv::timeConstantCoefficient (loudnessMatchTarget > loudnessMatchGain ? 0.35 : 1.0, fs);
}

void AurivaleAudioProcessor::restartLoudnessMatch() noexcept
{
    dryPowerFollower = wetPowerFollower = 0.0f;
    loudnessMatchGain = loudnessMatchTarget = 1.0f;
    loudnessSegmentDry = loudnessSegmentWet = 0.0;
    loudnessSegmentFill = 0;
    loudnessMatchStep = 0.0f; // the gain is at its target until the first segment sets both
}

// The audio callback: routing, propagation filter, binaural render (or downmix), room paths and
// the loudness-matched reflection mix. Audio thread only: no lock, no allocation.

#include "AurivaleAudioProcessor.h"
#include "engine/DspConstants.h"
#include "engine/FiniteSignal.h"

using P = arv::Parameter;

namespace
{

float decibelsToGainOrZero (float db) { return db <= -100.0f ? 0.0f : std::pow (10.0f, db / 20.0f); }
} // namespace

void AurivaleAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const auto n = juce::jlimit (0, maxChannels, getTotalNumInputChannels());
    lastProcessedInputCount.store (n, std::memory_order_relaxed);
    if (n != routingMatrix.getInputCount())
        routingMatrix.setInputCount (n); // never undoes a speaker count the message thread just wrote

    // Each enabled input bus carries exactly one channel; gather them in bus order.
    const float* inputs[maxChannels] = {};
    int numGathered = 0;
    {
        int channel = 0;
        for (int bus = 0; bus < getBusCount (true) && numGathered < n; ++bus)
        {
            const auto channels = getChannelCountOfBus (true, bus);
            if (channels == 1 && channel < buffer.getNumChannels())
                inputs[numGathered++] = buffer.getReadPointer (channel);
            channel += channels;
        }
    }

    auto output = getBusBuffer (buffer, false, 0);
    const auto blockLimit = routingMatrix.getSpeakerFeeds().getNumSamples();
    if (blockLimit <= 0 || output.getNumChannels() != 2)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        return;
    }

    float earlyReflectionGains[maxChannels];
    float reverbSendGains[maxChannels];
    std::fill (std::begin (earlyReflectionGains), std::end (earlyReflectionGains), 1.0f);
    std::fill (std::begin (reverbSendGains), std::end (reverbSendGains), 1.0f);

    // Room settings that change which filters must be built go through fingerprints to other threads.
    wetPathSettings.setAmbientAmount (juce::jlimit (0.0f, 1.0f, readParameter (P::ambientAmount) / 100.0f));
    wetPathSettings.setRoomInfluenceFrequency (juce::jlimit (20.0f, 20000.0f, readParameter (P::roomInfluenceFrequencyHz)));

    const bool customMaterials = readParameter (P::customRoomMaterialsEnabled) >= 0.5f;
    const auto preset = juce::jlimit (0, 3, juce::roundToInt (readParameter (P::roomPreset)));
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
    lateReverbBank.setWetLevel (juce::jlimit (0.0f, 1.0f, sends.reverb));
    lateReverbBank.setModalShaping (juce::jlimit (0.0f, 3.0f, sends.modes), juce::jlimit (0.0f, 1.0f, damping),
                                    juce::jlimit (20.0f, 500.0f, maxFrequency));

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

    if (! customMaterials)
        lateReverbBank.setPresetIndex (preset);
    lateReverbBank.setCutoffs (readParameter (P::reverbLowCutHz), readParameter (P::reverbHighCutHz));

    const auto inputGain = decibelsToGainOrZero (readParameter (P::inputGainDb));
    const auto outputGain = decibelsToGainOrZero (readParameter (P::debugOutputGainDb));

    const auto mix = juce::jlimit (0.0f, 1.0f, readParameter (P::reflectionMixAmount) / 100.0f);
    reflectionMixDryGain.setTargetValue (mix >= 1.0f ? 0.0f : std::cos (mix * arv::halfPiF));
    reflectionMixWetGain.setTargetValue (mix <= 0.0f ? 0.0f : std::sin (mix * arv::halfPiF));

    float peakLeft = 0.0f, peakRight = 0.0f;
    for (int start = 0; start < buffer.getNumSamples(); start += blockLimit)
    {
        const auto numSamples = juce::jmin (blockLimit, buffer.getNumSamples() - start);
        processSubBlock (output, inputs, numGathered, start, numSamples, inputGain, outputGain, sends.reverb, reverbSendGains, peakLeft,
                         peakRight);
    }

    const bool cleared = output.hasBeenCleared();
    const float levels[] = { peakLeft, numGathered > 1 ? peakRight : peakLeft,
                             cleared ? 0.0f : output.getMagnitude (0, 0, output.getNumSamples()),
                             cleared ? 0.0f : output.getMagnitude (1, 0, output.getNumSamples()) };
    inputLevelLeft.store (levels[0], std::memory_order_relaxed);
    inputLevelRight.store (levels[1], std::memory_order_relaxed);
    outputLevelLeft.store (levels[2], std::memory_order_relaxed);
    outputLevelRight.store (levels[3], std::memory_order_relaxed);
    for (size_t i = 0; i < meterPeaks.size(); ++i)
        meterPeaks[i].raise (levels[i]);
}

void AurivaleAudioProcessor::processSubBlock (juce::AudioBuffer<float>& output, const float* const* gatheredInputs, int numInputs,
                                              int start, int numSamples, float inputGain, float outputGain, float reverbSend,
                                              const float* reverbSendGains, float& peakLeft, float& peakRight) noexcept
{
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
        // |g x| is |g| |x| exactly and rounding keeps order, so the loudest gained sample is |g| times the loudest one.
        auto& peak = (k & 1) == 0 ? peakLeft : peakRight;
        if (numSamples > 0)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (inputs[k], numSamples);
            peak = juce::jmax (peak, std::abs (inputGain) * juce::jmax (-range.getStart(), range.getEnd()));
        }
    }

    routingMatrix.process (inputs, numInputs, numSamples, inputGain);
    const auto& feeds = routingMatrix.getSpeakerFeeds();
    const auto numSpeakers = routingMatrix.getSpeakerCount();

    if (earlyReflectionEngine.updateActiveSpeakers (feeds, numSpeakers, numSamples))
        requestPoseRebuildFromAudioThread();

    const auto& directFeeds = speakerPropagationFilter.process (feeds, numSpeakers, numSamples);

    if (directRenderer.hasActiveSet())
    {
        directRenderer.process (directFeeds, numSpeakers, output, start, numSamples);
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            output.applyGain (ch, start, numSamples, outputGain);
    }
    else
    {
        // No HRIR set yet: the plain sum of the feeds on both ears, or a fade to silence.
        downmixGain.setTargetValue (readParameter (P::debugDownmixEnabled) >= 0.5f ? 0.5f * outputGain : 0.0f);
        const auto m = juce::jmin (directFeeds.getNumChannels(), numSpeakers);
        const auto count = juce::jmin (numSamples, directFeeds.getNumSamples());
        auto* left = output.getWritePointer (0, start);
        auto* right = output.getWritePointer (1, start);
        for (int j = 0; j < count; ++j)
        {
            float sum = 0.0f;
            for (int s = 0; s < m; ++s)
                sum += directFeeds.getSample (s, j);
            const auto v = sum * downmixGain.getNextValue();
            left[j] = v;
            right[j] = v;
        }
        for (int j = count; j < numSamples; ++j)
            left[j] = right[j] = 0.0f;
    }

    if (numSamples > 0)
        roomModeEqualizer.process (output, start, numSamples);

    // The wet signal always starts from the routed feeds, before the propagation filter.
    if (! wetBuffer.hasBeenCleared())
    {
        wetBuffer.clear (0, 0, numSamples);
        wetBuffer.clear (1, 0, numSamples);
    }
    earlyReflectionEngine.process (feeds, numSpeakers, wetBuffer, 0, numSamples, outputGain);

    const float* send = nullptr;
    if (reverbSend > 0.0f && reverbSendBuffer.getNumChannels() > 0 && numSamples > 0)
    {
        reverbSendBuffer.clear (0, 0, numSamples);
        const auto m = juce::jlimit (0, maxChannels, juce::jmin (feeds.getNumChannels(), numSpeakers));
        const auto count = juce::jmin (numSamples, reverbSendBuffer.getNumSamples());
        for (int k = 0; k < m; ++k)
            reverbSendBuffer.addFrom (0, 0, feeds, k, 0, count, juce::jlimit (0.0f, 4.0f, reverbSendGains[k]) * 0.70710677f);
        send = reverbSendBuffer.getReadPointer (0);
    }
    lateReverbBank.process (send, wetBuffer, numSamples, outputGain);
    wetPathSettings.process (wetBuffer, numSamples);

    applyReflectionMix (output, start, numSamples);
}

void AurivaleAudioProcessor::applyReflectionMix (juce::AudioBuffer<float>& output, int start, int numSamples) noexcept
{
    auto* dryLeft = output.getWritePointer (0, start);
    auto* dryRight = output.getWritePointer (1, start);
    const auto* wetLeft = wetBuffer.getReadPointer (0);
    const auto* wetRight = wetBuffer.getReadPointer (1);

    double dryPower = 0.0, wetPower = 0.0;
    for (int j = 0; j < numSamples; ++j)
    {
        dryPower += 0.5 * ((double) dryLeft[j] * dryLeft[j] + (double) dryRight[j] * dryRight[j]);
        wetPower += 0.5 * ((double) wetLeft[j] * wetLeft[j] + (double) wetRight[j] * wetRight[j]);
    }
    const auto count = numSamples > 1 ? numSamples : 1;
    const auto pDry = (float) (dryPower / count);
    const auto pWet = (float) (wetPower / count);

    const auto fs = juce::jmax (preparedSampleRate.load (std::memory_order_relaxed), 1.0);
    const auto follow = [&] (float& follower, float power)
    {
        // Rises in 0.12 s, falls in 1.5 s: the match reacts to onsets, not to every decay.
        const auto t = power > follower ? 0.12 : 1.5;
        const auto c = (float) std::exp (-numSamples / (t * fs));
        follower = (1.0f - c) * power + c * follower;
    };
    follow (dryPowerFollower, pDry);
    follow (wetPowerFollower, pWet);
    // A non-finite block would otherwise freeze the match for good: it starts again from rest.
    if (! arv::areFinite (dryPowerFollower, wetPowerFollower, loudnessMatchGain))
    {
        dryPowerFollower = wetPowerFollower = 0.0f;
        loudnessMatchGain = loudnessMatchTarget = 1.0f;
    }

    if (pDry > 1.0e-9f && pWet > 1.0e-9f && dryPowerFollower > 1.0e-9f && wetPowerFollower > 1.0e-9f)
        loudnessMatchTarget = juce::jlimit (0.25f, 16.0f, std::sqrt (dryPowerFollower / wetPowerFollower));

    const auto t2 = loudnessMatchTarget > loudnessMatchGain ? 0.35 : 1.0;
    const auto k = (float) arv::timeConstantCoefficient (t2, fs);

    for (int j = 0; j < numSamples; ++j)
    {
        const auto a = reflectionMixDryGain.getNextValue();
        loudnessMatchGain += (loudnessMatchTarget - loudnessMatchGain) * k;
        const auto w = reflectionMixWetGain.getNextValue() * loudnessMatchGain;
        dryLeft[j] = a * dryLeft[j] + w * wetLeft[j];
        dryRight[j] = a * dryRight[j] + w * wetRight[j];
    }
}

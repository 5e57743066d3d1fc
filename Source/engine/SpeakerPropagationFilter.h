#pragma once

#include "Geometry.h"
#include "PropagationAcoustics.h"
#include "SpeakerLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

namespace arv
{
/**
    Colours each loudspeaker feed for its way to the listener: air absorption over the distance
    beyond the speaker's calibration distance, and the treble the speaker's directivity sends away
    from the listener. It also supplies per-speaker send gains for the early reflections and the
    late reverb. One distance amount (0..1) sets how strongly all of this acts.

    Speaker targets are written by the message or pose-update thread and read by the audio thread
    once per block without a lock; every target is its own atomic value and the audio thread glides
    to it over 20 ms.
*/
class SpeakerPropagationFilter
{
public:
    static constexpr int maxSpeakers = 64;

    SpeakerPropagationFilter();

    /** Audio set-up (never while process runs): sizes the output, every slot neutral, then reset. */
    void prepare (double sampleRate, int blockSize);

    /** Audio set-up: clears output and filter states, snaps the smoothed amount to its target. */
    void reset();

    /** Audio thread: clamped to 0..1; a non-finite value keeps the previous amount. */
    void setDistanceAmount (float amount) noexcept;
    float getDistanceAmount() const noexcept { return distanceAmount.load (std::memory_order_relaxed); }

    /**
        Message or pose-update thread: recomputes the slots of the layout's speakers (at most 64)
        for the listener position; the remaining slots become neutral.
    */
    void updateSpeakers (const SpeakerLayout& speakers, const Vec3& listenerPosition) noexcept;

    /**
        Message or pose-update thread: the same for one slot; ignored outside 0..63. A speaker or
        listener with a non-finite coordinate or setting leaves the slot as it was.
    */
    void updateSpeaker (int index, const VirtualSpeaker& speaker, const Vec3& listenerPosition) noexcept;

    /** Audio thread: fills 64 early-reflection gains and 64 reverb-send gains. */
    void computeSendGains (float* earlyReflectionGains, float* reverbSendGains) const noexcept;

    /** Audio thread: the terms the processor adds to small reflection and reverb sends. */
    float reflectionDistanceTerm() const noexcept { return getDistanceAmount() * 0.22f; }
    float reverbDistanceTerm() const noexcept { return getDistanceAmount() * 0.28f; }

    /**
        Audio thread. Returns `feeds` itself when the filter is bypassed (distance amount at rest
        at 0, no speakers, or a block longer than prepared), else its own output buffer whose first
        min(numSpeakers, 64) channels hold the filtered feeds.
    */
    const juce::AudioBuffer<float>& process (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept;

    /** Any thread: a slot's current targets (neutral values outside 0..63). */
    BandGains getBandGains (int index) const noexcept;
    float getDistanceFactor (int index) const noexcept;
    float getDirectivityFactor (int index) const noexcept;
    float getSpeakerGain (int index) const noexcept;

private:
    struct Slot
    {
        std::atomic<float> distanceFactor { 0.0f };
        std::atomic<float> directivityFactor { 1.0f };
        std::atomic<float> speakerGain { 1.0f };
        std::array<std::atomic<float>, numPropagationBands> bandGains { { 1.0f, 1.0f, 1.0f, 1.0f } };
    };

    void makeNeutral (int index) noexcept;
    void filterSpeakers (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept;

    std::array<Slot, maxSpeakers> slots;

    // Audio-thread state.
    std::array<BandGains, maxSpeakers> smoothedBandGains {};
    std::array<std::array<float, 3>, maxSpeakers> bandState {};
    float c180 = 0.0f, c710 = 0.0f, c2800 = 0.0f;

    std::atomic<float> distanceAmount { 0.0f };
    float smoothedAmount = 0.0f;

    juce::AudioBuffer<float> output;
    std::vector<float> amountPerSample; // the smoothed amount of each sample of the current block
    double sampleRate = 48000.0;
    int blockSize = 0;
    float smoothing = 0.0f;
    bool primed = false;

    JUCE_DECLARE_NON_COPYABLE (SpeakerPropagationFilter)
};
} // namespace arv

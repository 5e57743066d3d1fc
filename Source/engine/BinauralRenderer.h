#pragma once

#include "DelayLines.h"
#include "HrirFilterSet.h"
#include "HrtfDataset.h"
#include "PartitionedConvolutionEngine.h"
#include "SpeakerLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace arv
{
/**
    Renders up to 64 mono source feeds to two ears through an HRIR filter set.

    The convolution is uniformly partitioned in the frequency domain with the prepared block as partition, so it adds
    no latency: each source's input is transformed once per piece and that spectrum serves both ears and, during a
    crossfade, both sets; each set sums all sources into one spectrum per ear and transforms that back once. A source
    whose input has been silent for longer than its responses costs nothing.

    Two set slots let a new set (a new HRTF, a head turn, a room change) be built on a background thread while the
    current one plays; the new set runs silently until its convolutions are filled, then takes over through a 10 ms
    linear crossfade. Each source is also delayed by its travel time to the listener, gliding (20 ms one-pole) when
    that changes, and the near-field ear weights are applied by an amount the caller sets.

    Threads: process and setNearFieldAmount on the audio thread; installFilterSet on the HRTF load pool or the
    pose-update thread, serialised by the caller's lock; prepare and reset on the host's set-up thread under the same
    lock and never while the audio thread processes. The slot indices are the only hand-over: the builder fills a slot
    the audio thread is not reading, then publishes its index; once a set is pending only the audio thread moves the
    indices, and it gives the old slot back only after its last use of that set.
*/
class BinauralRenderer
{
public:
    static constexpr int maxSources = 64;

    /** Owns a convolution loader queue (8192 entries, its background thread started). */
    BinauralRenderer();

    /** Uses another renderer's loader queue, which must outlive this renderer. */
    explicit BinauralRenderer (juce::dsp::ConvolutionMessageQueue& sharedQueue);

    ~BinauralRenderer();

    /** Set-up thread: sizes the delay lines and buffers, then resets. At the rate the sets were built for they stay
        (cut into partitions of the new block size; a pending set takes over at once) and are heard from the first
        block; at another rate both are discarded and the renderer outputs silence until the next successful
        installFilterSet. A non-finite or non-positive rate keeps the previous rate. */
    void prepare (double sampleRate, int maxBlockSize);

    /** Set-up thread: clears every set's convolution state, the crossfade counters and the delay lines. The sets,
        their slots and the target delays stay. */
    void reset() noexcept;

    /** Background thread (HRTF load, pose update), under the processor's engine lock; never the audio thread.
        Builds a complete filter set for the sources (head-frame VirtualSpeakers) and publishes it: active at once
        when none is, else pending (crossfaded in by process). Returns false and changes nothing when not prepared,
        the data set is empty or has no taps, a source carries a non-finite direction, distance or gain, the
        interpolated responses are not finite, the source list is empty, a set is still pending, or the data set's
        rate differs from the prepared rate by more than 0.5 Hz. */
    bool installFilterSet (const HrtfDataset& dataset, const SpeakerLayout& sources, bool applyDistance, int normalisationCount);

    /** Audio thread: how strongly the near-field ear weights act, clamped to 0..1 (non-finite counts as 0). */
    void setNearFieldAmount (float amount) noexcept;

    /** Audio thread: source i is channel i of feeds, read from sample 0; the binaural result replaces output
        channels 0 and 1 over startSample .. startSample + numSamples - 1 (cut to the output's length). Blocks longer
        than the prepared size are rendered in pieces. Other output channels are untouched; an output with fewer than
        two channels is left alone. */
    void process (const juce::AudioBuffer<float>& feeds, int numSources, juce::AudioBuffer<float>& output, int startSample,
                  int numSamples) noexcept;

    /** Any thread. */
    bool hasActiveSet() const noexcept { return activeSet.load (std::memory_order_acquire) >= 0; }
    bool hasPendingSet() const noexcept { return pendingSet.load (std::memory_order_acquire) >= 0; }

    /** Audio thread: how many samples the active set must run before its output is complete (its convolutions
        full); 0 without one. A caller that fades to a newly active set from a signal of its own waits that long. */
    int getActiveWarmUpSamples() const noexcept;

    /** Set-up or builder thread (the values change only in prepare). */
    bool isPrepared() const noexcept { return maxBlockSize > 0; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getMaxBlockSize() const noexcept { return maxBlockSize; }
    int getCrossfadeSamples() const noexcept { return crossfadeSamples; }
    int getDelayLength() const noexcept { return delayLength; }

    /** Any thread: the propagation delay (samples) that source slot i glides to; 0 outside 0..63. */
    float getTargetDelaySamples (int source) const noexcept;

    /** The loader queue this renderer was given or owns, for a renderer that shares it. The partitioned convolution
        builds its filters on the installing thread and does not use it. */
    juce::dsp::ConvolutionMessageQueue& getMessageQueue() noexcept { return *queue; }

private:
    void processPiece (const juce::AudioBuffer<float>& feeds, int feedOffset, int numSources, juce::AudioBuffer<float>& output,
                       int outputStart, int numSamples) noexcept;
    void clearAfterNonFiniteOutput() noexcept;
    /** Delays the feeds through their lines; delayed[i] becomes where source i's delayed block lies (null for a
        source no set hears). Without a set installed the delays are not primed to their targets. */
    void runDelays (const juce::AudioBuffer<float>& feeds, int feedOffset, int numDelayed, int numSamples, const bool* heard,
                    const float** delayed, bool setInstalled) noexcept;

    std::unique_ptr<juce::dsp::ConvolutionMessageQueue> ownedQueue;
    juce::dsp::ConvolutionMessageQueue* queue = nullptr;
    PartitionedConvolutionEngine engine;
    std::unique_ptr<HrirFilterSet> sets[2];
    std::atomic<int> activeSet { -1 };
    std::atomic<int> pendingSet { -1 };
    std::atomic<float> nearFieldAmount { 0.0f };
    double sampleRate = 48000.0;
    int maxBlockSize = 0;
    int crossfadeSamples = 1;
    int crossfadeSet = -1;
    int crossfadePosition = 0;
    int pendingSamplesProcessed = 0;
    std::array<std::atomic<float>, maxSources> targetDelaySamples {};
    std::array<float, maxSources> currentDelaySamples {};
    DelayLines delayLines; // one line per source
    juce::AudioBuffer<float> delayedFeeds;
    int delayLength = 0;
    int delayWritePosition = 0;
    float delaySmoothing = 1.0f;
    bool delaysPrimed = false;

    JUCE_DECLARE_NON_COPYABLE (BinauralRenderer)
};
} // namespace arv

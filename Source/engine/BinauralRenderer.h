#pragma once

#include "DelayLines.h"
#include "HrirFilterSet.h"
#include "HrtfDataset.h"
#include "PartitionedConvolutionEngine.h"
#include "SpeakerLayout.h"
#include "ThreadHandOff.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace arv
{
/**
    Renders up to 64 mono source feeds to two ears through an HRIR filter set.

    The convolution is partitioned in the frequency domain and adds no latency (PartitionedConvolutionEngine): each
    source's input is transformed once per piece and that spectrum serves both ears and, during a crossfade, both
    sets; each set sums all sources into one spectrum per ear and transforms that back once. The partitions follow the
    prepared block size only up to about 40 ms of responses, and a short piece costs the transforms of a short
    partition: a host that announces a large block and passes small ones pays for what it passes, and a block longer
    than the long partition is rendered as several. A source whose input has been silent for longer than its
    responses costs nothing.

    A new set (a new HRTF, a head turn, a room change) is built on a background thread while the current one plays and
    takes over through a 10 ms linear crossfade. It takes over the history of the set it replaces, so that it is heard
    at once; a set whose sources that history does not cover (another layout, another data set, a source the playing
    set did not hear) first runs silently until its convolutions are filled. The newest set wins: a set not yet heard
    is replaced by a newer one and never heard (a set warming up only by one that will be heard no later), while a set
    that has begun to fade in fades in completely first and the newest follows it. Each source is also delayed by its
    travel time to the listener, gliding (20 ms one-pole) when that changes, and the near-field ear weights are applied
    by an amount the caller sets.

    Threads: process and setNearFieldAmount on the audio thread; installFilterSet on the HRTF load pool or the
    pose-update thread, serialised by the caller's lock; prepare and reset on the host's set-up thread under the same
    lock and never while the audio thread processes. Sets pass through a SlotHandOff: the builder fills a slot of its
    own and publishes it, the audio thread takes the newest and gives each slot back after its last use, and only the
    builder frees a set. The first set after prepare is made active by the builder (the audio thread renders nothing
    until then); from then on only the audio thread moves the active, pending and queued indices.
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
        (cut again when the new block size brings other partitions; a pending set takes over at once) and are heard
        from the first block; at another rate both are discarded and the renderer outputs silence until the next
        successful installFilterSet. A non-finite or non-positive rate keeps the previous rate. */
    void prepare (double sampleRate, int maxBlockSize);

    /** Set-up thread: clears every set's convolution state, the crossfade counters and the delay lines. The sets,
        their slots and the target delays stay. */
    void reset() noexcept;

    /** Background thread (HRTF load, pose update), under the processor's engine lock; never the audio thread.
        Builds a complete filter set for the sources (head-frame VirtualSpeakers) and publishes it: active at once
        when none is, else pending (crossfaded in by process). Returns false and changes nothing when not prepared,
        the data set is empty or has no taps, a source carries a non-finite direction, distance or gain, the
        interpolated responses are not finite, the source list is empty, or the data set's rate differs from the
        prepared rate by more than 0.5 Hz. A set still waiting to be heard does not refuse it: the new set replaces it
        unless it has begun to fade in. */
    bool installFilterSet (const HrtfDataset& dataset, const SpeakerLayout& sources, bool applyDistance, int normalisationCount);

    /** Audio thread: how strongly the near-field ear weights act, clamped to 0..1 (non-finite counts as 0). */
    void setNearFieldAmount (float amount) noexcept;

    /** Audio thread: source i is channel i of feeds, read from sample 0; the binaural result replaces output
        channels 0 and 1 over startSample .. startSample + numSamples - 1 (cut to the output's length). Blocks longer
        than the prepared size are rendered in pieces. Other output channels are untouched; an output with fewer than
        two channels is left alone.

        feedLagSamples (0 or more) is how far the feeds already run behind their sources (a routing matrix's feeds
        run its lag behind their routes' delays): each source's travel time takes it back, so that the source is heard
        when its travel time says. A travel time shorter than the lag (a source within a few centimetres of the head's
        centre) cannot take all of it: such a source is heard at once, as late as the rest of the lag. */
    void process (const juce::AudioBuffer<float>& feeds, int numSources, juce::AudioBuffer<float>& output, int startSample, int numSamples,
                  int feedLagSamples = 0) noexcept;

    /** Any thread. */
    bool hasActiveSet() const noexcept { return activeSet.load (std::memory_order_acquire) >= 0; }

    /** Whether a set installed after the active one is still to be heard (published, queued, warming up or fading in):
        the renderer must keep running for it to take over. Exact on the audio thread; another thread may miss a set
        for the instant in which the audio thread moves it on. */
    bool hasPendingSet() const noexcept
    {
        return pendingSet.load (std::memory_order_acquire) >= 0 || queuedSet.load (std::memory_order_acquire) >= 0 ||
               handOff.hasPublished();
    }

    /** Any thread: every installed set gets the next serial number (1, 2, ...; never reused, also across prepares).
        The installed serial is the newest set's; the heard serial is that of the set fully heard now (faded in
        completely, or the first set, which is heard at once), 0 while none is. A set whose serial never becomes the
        heard one was never heard alone. */
    std::uint64_t getInstalledSerial() const noexcept { return installedSerial.load (std::memory_order_acquire); }
    std::uint64_t getHeardSerial() const noexcept { return heardSerial.load (std::memory_order_acquire); }

    /** Audio thread: how many samples the active set must run before its output is complete (its convolutions
        full); 0 without one. A caller that fades to a newly active set from a signal of its own waits that long. */
    int getActiveWarmUpSamples() const noexcept;

    /** Set-up or builder thread (the values change only in prepare). */
    bool isPrepared() const noexcept { return maxBlockSize > 0; }
    /** The convolution's partitions: the long one bounds every piece and buffer the renderer holds, whatever the
        announced maximum block. */
    PartitionedConvolutionEngine::Partitioning getPartitioning() const noexcept { return engine.getPartitioning(); }
    double getSampleRate() const noexcept { return sampleRate; }
    int getMaxBlockSize() const noexcept { return maxBlockSize; }
    int getCrossfadeSamples() const noexcept { return crossfadeSamples; }
    /** The longest propagation delay a source is given (samples; 50 ms), and the length of each source's line, which
        also holds the longest piece written into it at once. */
    int getMaxDelaySamples() const noexcept { return maxDelaySamples; }
    int getDelayLength() const noexcept { return delayLength; }

    /** Any thread: the propagation delay (samples) that source slot i glides to; 0 outside 0..63. */
    float getTargetDelaySamples (int source) const noexcept;

    /** The loader queue this renderer was given or owns, for a renderer that shares it. The partitioned convolution
        builds its filters on the installing thread and does not use it. */
    juce::dsp::ConvolutionMessageQueue& getMessageQueue() noexcept { return *queue; }

private:
    void processPiece (const juce::AudioBuffer<float>& feeds, int feedOffset, int numSources, juce::AudioBuffer<float>& output,
                       int outputStart, int numSamples, float feedLag) noexcept;
    /** Audio thread, before each piece: takes the newest published set and makes it pending when nothing has begun to
        fade in, giving history to it and giving back every set that will never be heard. */
    void takeNewestSet() noexcept;
    void clearAfterNonFiniteOutput() noexcept;
    /** Delays the feeds through their lines, each by its travel time less the feeds' lag; delayed[i] becomes where
        source i's delayed block lies (null for a source no set hears). Without a set installed the delays are not
        primed to their targets. */
    void runDelays (const juce::AudioBuffer<float>& feeds, int feedOffset, int numDelayed, int numSamples, float feedLag, const bool* heard,
                    const float** delayed, bool setInstalled) noexcept;

    std::unique_ptr<juce::dsp::ConvolutionMessageQueue> ownedQueue;
    juce::dsp::ConvolutionMessageQueue* queue = nullptr;
    PartitionedConvolutionEngine engine;
    // The audio thread holds at most three sets (active, pending, queued), and four for the instant in which it takes
    // a newer one to queue: a fifth can always be had by the builder.
    static constexpr int slotCount = 5;
    std::unique_ptr<HrirFilterSet> sets[slotCount];
    SlotHandOff<slotCount> handOff;
    std::atomic<int> activeSet { -1 };  // heard; the set a pending one crossfades from
    std::atomic<int> pendingSet { -1 }; // warming up or fading in
    std::atomic<int> queuedSet { -1 };  // taken, waiting for a pending set's fade to end
    std::atomic<std::uint64_t> installedSerial { 0 };
    std::atomic<std::uint64_t> heardSerial { 0 };
    std::atomic<float> nearFieldAmount { 0.0f };
    double sampleRate = 48000.0;
    int maxBlockSize = 0;
    int crossfadeSamples = 1;
    int crossfadeSet = -1;
    int crossfadePosition = 0;
    int pendingSamplesProcessed = 0;
    int pendingWarmUpSamples = 0; // the pending set's silent run: 0 when it took over the history of the set it follows
    std::array<std::atomic<float>, maxSources> targetDelaySamples {};
    std::array<float, maxSources> currentDelaySamples {};
    std::array<RestingKernel, maxSources> restingKernels {}; // each source's, for its delay at rest
    DelayLines delayLines;                                   // one line per source
    juce::AudioBuffer<float> delayedFeeds;
    int maxDelaySamples = 0;
    int delayLength = 0;
    int delayWritePosition = 0;
    float delaySmoothing = 1.0f;
    bool delaysPrimed = false;

    JUCE_DECLARE_NON_COPYABLE (BinauralRenderer)
};
} // namespace arv

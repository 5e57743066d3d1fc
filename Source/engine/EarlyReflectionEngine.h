#pragma once

#include "BinauralRenderer.h"
#include "DelayLines.h"
#include "Geometry.h"
#include "HrtfDataset.h"
#include "ImageSources.h"
#include "PropagationAcoustics.h"
#include "ReflectionClusters.h"
#include "RoomMaterials.h"
#include "SpeakerLayout.h"
#include "SpeakerPropagationFilter.h"
#include "ThreadHandOff.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace arv
{
/**
    Renders the first- and second-order wall reflections of the loudspeaker feeds binaurally.

    Off the audio thread, rebuildReflections finds the reflection paths, keeps up to 64 of them in
    stable slots (a path keeps its slot from one rebuild to the next), groups their arrival directions
    into at most 16 clusters fixed in the room and installs one HRIR pair per cluster into the engine's
    own renderer. On the audio thread, process delays each slot's loudspeaker feed by the path's travel
    time, shapes it in four bands, sums it into its cluster's bus, renders the buses binaurally and adds
    the part above a 320 Hz split to the output.

    Every path of a loudspeaker reads that loudspeaker's one delay line, each at its own delay. A block is worked
    in chunks of a few dozen samples with the paths side by side, four (or, with AVX, eight) in a group; a path whose
    delay is at rest reads its line through one band-limited kernel for the whole block (or the line itself, on a whole
    sample), and a path faded to nothing, or one whose filters are at rest while its loudspeaker is silent, costs
    nothing.

    Cluster buses come in two banks of 16 (renderer sources 0..15 and 16..31). Each installed filter set
    reads one bank, and each bank has its own slot-to-cluster mapping, written before the set that
    belongs to it is installed. While the renderer crossfades from the old set to the new one, every
    slot is mixed into both banks, so each set hears the slots through its own clusters' HRIRs. A set
    whose slots keep their clusters (a head turn) reads the same bank as the set before it.

    Threads: process, setAmount, setLowFrequencyAmount, setSpeakerGains and updateActiveSpeakers on the
    audio thread; setRoomPreset, setCustomMaterials and setRoomBox on any control thread (atomics and
    change counters only); rebuildReflections on the pose-update or HRTF load thread, and prepare and
    reset on the set-up thread, all serialised by the caller's engine lock. The audio thread never waits.
*/
class EarlyReflectionEngine
{
public:
    static constexpr int maxSlots = maxReflectionSlots;
    static constexpr int maxClusters = maxReflectionClusters;
    static constexpr int numBanks = 2;
    static constexpr int maxSpeakers = 64;
    static constexpr int numBands = numPropagationBands;

    EarlyReflectionEngine();
    ~EarlyReflectionEngine();

    /** Set-up thread: sizes delay lines and buffers, computes the coefficients, prepares the renderer, then resets. */
    void prepare (double sampleRate, int maxBlockSize);

    /** Set-up thread: clears all audio state; slot keys and targets stay, every slot restarts on the next block
        and the next rebuild counts as changed. */
    void reset();

    /** Audio thread: the reflection level (0..3; a non-finite value keeps the previous one). */
    void setAmount (float amount) noexcept;

    /** Audio thread: the level of the part below the 320 Hz split (0..3; a non-finite value keeps the previous one). */
    void setLowFrequencyAmount (float amount) noexcept;

    /** Audio thread: 64 per-loudspeaker gains (0..2) when enabled, else all 1. A null pointer or a non-finite gain
        keeps the previous target. */
    void setSpeakerGains (const float* gains, bool enabled) noexcept;

    /**
        Audio thread: marks the loudspeakers whose feed peaked above -100 dB in this block, holding each for 31
        further blocks and at least 0.3 s (its longest reflection path and the paths' fade), however short the blocks.
        An all-silent mask leaves the previous one. Returns true when the mask changed (the caller then asks for a
        rebuild).
    */
    bool updateActiveSpeakers (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept;

    /** Control thread: the room preset (0..3) becomes the materials; custom materials off. */
    void setRoomPreset (int index) noexcept;

    /** Control thread: custom materials on, with the record's six surface materials. */
    void setCustomMaterials (const RoomPreset& materials) noexcept;

    /** Control thread: the room extents; an invalid box is replaced by the 5.3 x 7.5 x 3.5 m fallback. */
    void setRoomBox (const RoomBox& box) noexcept;

    /**
        Pose-update or HRTF load thread, under the engine lock. Recomputes the paths for the layout (room
        coordinates) and listener, updates the slots and installs the cluster HRIRs. force marks the rebuild as
        changed (new slots may be taken); skipThrottle lets a pose-only rebuild through within 50 ms of the last one.

        Returns false, storing nothing, when not prepared, the data set is empty, no path was ever found, the slots
        need new clusters while a set that may still be heard reads the other bank, the renderer refuses the new set,
        or a pose-only rebuild comes within 50 ms of the last one: the caller is expected to try again.
    */
    bool rebuildReflections (const HrtfDataset& dataset, const SpeakerLayout& speakers, const ListenerPose& listener, bool force,
                             bool skipThrottle);

    /** Audio thread: adds the reflections of the loudspeaker feeds to output channels 0 and 1. Allocates nothing.
        feedLagSamples (0 or more) is how far the feeds already run behind their loudspeakers (a routing matrix's
        feeds run its lag behind their routes' delays): every path's delay takes it back, so that each reflection
        arrives when its path says. */
    void process (const juce::AudioBuffer<float>& feeds, int numSpeakers, juce::AudioBuffer<float>& output, int startSample, int numSamples,
                  float outputGain, int feedLagSamples = 0) noexcept;

    /** Any thread: the four band gains of a reflection path (see the free function of the same name). */
    static BandGains pathBandGains (const ReflectionPath& path, const RoomPreset& materials, const SpeakerLayout& speakers)
    {
        return arv::pathBandGains (path, materials, speakers);
    }

    /** Rebuild thread, or any thread while no rebuild runs: what the last rebuild handed to the audio thread for
        one slot, with the cluster of the newest set (diagnostics and tests). */
    struct SlotInfo
    {
        ReflectionPathKey key;
        int speakerIndex = -1;
        int clusterIndex = -1;
        float delayTargetSamples = 0.0f;
        float distanceGain = 0.0f;
        BandGains bandGains {};
        std::uint64_t generation = 0;
    };
    SlotInfo getSlotInfo (int slot) const noexcept;

    /** Audio thread, or any thread while process does not run (tests): what the last block took of a slot's targets,
        and the generation of the path it took them as. */
    struct BlockSlotView
    {
        int speakerIndex = -1;
        float delayTargetSamples = 0.0f;
        float distanceGain = 0.0f;
        std::int64_t generation = -1;
    };
    BlockSlotView getBlockSlotForTesting (int slot) const noexcept;

    /** Tests only, while no rebuild runs: called by rebuildReflections after each step of handing the slots' targets
        to the audio thread, so that a test can run blocks between the writer's steps. */
    void setHandOffStepHookForTesting (std::function<void()> hook) { handOffStepHook = std::move (hook); }

    /** Tests only, while no rebuild runs: the steady clock (nanoseconds) the rebuild throttle reads; null for the real one. */
    void setClockForTesting (std::function<std::int64_t()> nowNs) { clockForTesting = std::move (nowNs); }

    /** Any thread. */
    int getActiveSlotCount() const noexcept { return activeSlotCount.load (std::memory_order_acquire); }
    int getClusterCount() const noexcept { return clusterCount.load (std::memory_order_acquire); }
    std::uint64_t getActiveSpeakerMask() const noexcept { return activeSpeakerMask.load (std::memory_order_relaxed); }
    double getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }
    /** The longest path delay (samples; 0.2 s), and the length of each loudspeaker's line, which also holds the
        longest block written into it at once. */
    int getMaxDelaySamples() const noexcept { return maxDelaySamples; }
    int getDelayLineLength() const noexcept { return delayLineLength; }

    /** Any thread: one-pole coefficients of the 320 Hz output split and of the 180, 710 and 2800 Hz band edges. */
    float getSplitCoefficient() const noexcept { return splitCoefficient.load (std::memory_order_relaxed); }
    std::array<float, 3> getBandCoefficients() const noexcept;

    /** Any thread: whether a cluster set installed after the one heard is still to be heard. */
    bool hasPendingFilterSet() const noexcept { return renderer.hasPendingSet(); }
    BinauralRenderer& getRenderer() noexcept { return renderer; }
    const BinauralRenderer& getRenderer() const noexcept { return renderer; }

private:
    struct SlotTargets
    {
        std::atomic<int> speakerIndex { -1 };
        std::array<std::atomic<int>, numBanks> cluster { { -1, -1 } };
        std::atomic<float> delayTargetSamples { 0.0f };
        std::atomic<float> distanceGain { 0.0f };
        std::array<std::atomic<float>, numBands> bandGains { { 0.0f, 0.0f, 0.0f, 0.0f } };
        // Speaker, delay, distance gain and band gains belong to one path; the clusters are the banks' own hand-off.
        GenerationStamp path;
    };

    struct SlotState
    {
        float delay = 0.0f;
        float gain = 0.0f;
        std::array<float, numBands> bands {};
        std::array<float, 3> lowPass {};
        std::int64_t seenGeneration = -1; // the stamp value of the path last taken; -1 restarts the slot
        int fill = 0;
        RestingKernel kernel; // for the slot's delay at rest
    };

    // What a block reads of a slot's targets, copied once at its start.
    struct BlockTargets
    {
        int speakerIndex = -1;
        std::array<int, numBanks> cluster { { -1, -1 } };
        float delay = 0.0f;
        float gain = 0.0f;
        std::array<float, numBands> bands {};
    };

    RoomPreset activeMaterials() const noexcept;
    /** Rebuild: each slot's delay, level and bands from its path, with the path's arrival direction and amplitude. */
    void fillSlotTargets (const std::vector<ReflectionPathKey>& keys, int n, const std::vector<ReflectionPath>& paths,
                          const RoomPreset& materials, const SpeakerLayout& speakers, std::array<BlockTargets, maxSlots>& targets,
                          SlotDirections& directions, SlotWeights& weights) const;
    void renderPendingWhileIdle (int numSamples) noexcept;
    /** Rebuild: whether the bank already maps slots 0 .. n - 1 to these clusters (and no other slot), with k clusters. */
    bool bankMaps (int bank, const SlotClusters& clusters, int n, int k) const noexcept;

    // The audio callback's steps, in order.
    /** Copies each slot's targets once for the block; a slot with a new path restarts from silence. */
    void readBlockTargets (int slotCount, float feedLag) noexcept;
    /** Writes the block of every loudspeaker that some slot listens to into that loudspeaker's line. */
    void writeSpeakerLines (const juce::AudioBuffer<float>& feeds, int numSpeakers, int slotCount, int numSamples) noexcept;
    /** Delays, shapes and levels each slot's feed into its cluster's bus in both banks. */
    void mixSlotsIntoBuses (int slotCount, int numSamples) noexcept;
    struct SlotMix; // mixSlotsIntoBuses' block and its steps
    /** Whether a slot's delayed feed over this block is a read of its line at one delay (its delay at rest); if so, from which sample of
       the block on it hears its line fully opened, and where the block's first read lies. */
    bool readsStraight (int slot, int& opensAt, DelayReadPoint& from) const noexcept;
    /** One slot's delayed feed for samples [start, start + count) of the block, its delay gliding on the way. */
    void readSlotInput (int slot, int start, int count, float* out) noexcept;
    /** How far a slot reading at this delay has opened at sample j of the block: 0 before it hears anything of its
        loudspeaker since it restarted, rising to 1 over openingSamples. */
    float openingAt (const SlotState& state, float delay, int j) const noexcept;
    /** The per-loudspeaker factor each slot sees at each sample of [start, start + count), for gliding loudspeaker
        gains: each use steps the loudspeaker's gain once, in slot order. */
    void stepSpeakerGains (int slotCount, int start, int count) noexcept;
    /** After the per-speaker gains were switched off: stops smoothing them once every slot's gain is back at 1. */
    void endSpeakerSmoothingOnceSettled (int slotCount) noexcept;
    /** Adds the rendered reflections above the 320 Hz split at the reflection level, and below it at the low level. */
    void addSplitOutput (juce::AudioBuffer<float>& output, int startSample, int numSamples, float amountTarget, float lowTarget,
                         float outputGain) noexcept;
    int renderedSourceCount() const noexcept;
    void clearStateIfNonFinite (int slotCount) noexcept;

    // The renderer comes first: it owns the loader queue of every cluster convolution.
    BinauralRenderer renderer;

    // Settings from the control threads, read by the rebuild.
    std::atomic<int> presetIndex { 0 };
    std::atomic<bool> customMaterialsEnabled { false };
    std::array<std::atomic<std::int32_t>, numRoomSurfaces> customMaterials {};
    std::atomic<float> roomWidth { fallbackRoomWidthM };
    std::atomic<float> roomLength { fallbackRoomLengthM };
    std::atomic<float> roomHeight { fallbackRoomHeightM };
    std::atomic<std::uint64_t> activeSpeakerMask { 0 };
    std::atomic<std::uint64_t> materialsRevision { 0 };
    std::atomic<std::uint64_t> roomBoxRevision { 0 };
    std::atomic<std::uint64_t> activityRevision { 0 };

    // Rebuild bookkeeping, touched only by rebuildReflections.
    std::uint64_t builtMaterialsRevision = 0;
    std::uint64_t builtRoomBoxRevision = 0;
    std::uint64_t builtActivityRevision = 0;
    std::int64_t lastBuildTimeNs = 0; // 0 = never
    std::vector<ReflectionPathKey> slotKeys;
    SlotClusters slotClusters {};
    int lastReseedClusterCount = 0;
    int newestBank = 1;                                        // bank of the last installed set; new clusters go to the other one
    std::array<std::uint64_t, numBanks> newestSerialOnBank {}; // the renderer's serial of the newest set on each bank
    std::function<void()> handOffStepHook;
    std::function<std::int64_t()> clockForTesting;

    // Settings from the audio thread.
    std::atomic<float> amount { 0.0f };
    std::atomic<float> lowAmount { 0.0f };
    std::array<std::atomic<float>, maxSpeakers> speakerGainTargets {};
    std::atomic<bool> speakerGainsEnabled { false };
    std::array<int, maxSpeakers> holdCounters {};    // calls a silent loudspeaker still counts as active
    std::array<int, maxSpeakers> holdSamplesLeft {}; // and samples

    // Hand-over from the rebuild to the audio thread.
    std::array<SlotTargets, maxSlots> slotTargets;
    std::array<std::atomic<int>, numBanks> bankClusterCount {};
    std::atomic<int> activeSlotCount { 0 };
    std::atomic<int> clusterCount { 0 };

    // Audio buffers and state.
    DelayLines speakerLines;               // one line of delayLineLength samples per loudspeaker: its paths all read it
    juce::AudioBuffer<float> clusterBuses; // numBanks * maxClusters channels
    juce::AudioBuffer<float> rendered;
    std::array<SlotState, maxSlots> slotStates;
    std::array<BlockTargets, maxSlots> blockTargets;
    std::array<float, maxSpeakers> smoothedSpeakerGains {};
    std::array<float, maxSpeakers> blockSpeakerTargets {};
    std::array<int, maxSpeakers> speakerQuietSamples {};                  // exact silence last written into each line, up to its length
    static constexpr int mixChunk = 32;                                   // samples mixed at a time: the slots' inputs stay in the cache
    std::array<std::array<float, mixChunk>, maxSlots> speakerFactors {};  // stepSpeakerGains' result
    std::array<std::array<float, mixChunk + 4>, maxSlots> slotSignals {}; // each live slot's delayed feed, then its output
    int maxDelaySamples = 0;
    int delayLineLength = 2;
    int writePosition = 0;
    int globalFill = 0;
    int flushLeft = 0; // samples of silence the renderer still runs on after the engine went idle
    float smoothedAmount = 0.0f;
    float smoothedLowAmount = 0.0f;
    std::array<float, 2> splitState {};
    bool primed = false;
    bool idle = true;
    bool speakerSmoothing = false;
    bool eightLanes = false; // paths at rest run on the AVX kernel

    // Coefficients (prepare).
    std::atomic<double> sampleRate { 48000.0 };
    int maxBlockSize = 0;
    float smoothing = 1.0f;
    int openingSamples = 1;
    int activityHoldSamples = 0;
    std::atomic<float> splitCoefficient { 1.0f };
    std::array<std::atomic<float>, 3> bandCoefficients {};

    JUCE_DECLARE_NON_COPYABLE (EarlyReflectionEngine)
};
} // namespace arv

#pragma once

#include "AlignedFloatBuffer.h"
#include "PartitionedConvolutionEngine.h"

#include <cstdint>
#include <vector>

namespace arv
{
/**
    The filter side of the partitioned convolution: for each source a left and a right impulse response held as
    spectra in the engine's partitions, and per ear one accumulated spectrum that every source multiplies into, so that
    each ear costs one inverse transform per piece (per partition period, for the parts that meet only past windows)
    however many sources there are.

    The responses are cut twice: into long partitions, for pieces the engine convolves as one and for every tap
    beyond the first long partition, and, for short pieces, their first long partition into the engine's short
    partitions. Long partitions beyond the first meet only complete past windows, kept here per source in a
    frequency-domain delay line, so their products are summed once per long partition; in short pieces that sum is
    transformed back once per long partition and added in the time domain. The short partitions read the engine's
    past windows, which every set of the engine shares.

    The delay lines start empty: a new set's output is complete once it has run for its longest impulse, or at once
    when it takes over the history of a set it follows (takeHistoryFrom).

    Threads: build on a builder thread (allocates; reads only the engine's transforms and sizes, which are fixed while
    the engine stays prepared); render and reset on the audio thread once the set is published, never concurrently.
*/
class PartitionedFilterSet
{
public:
    /** One source's responses; `scale` multiplies both. An empty or all-zero pair, or a zero scale, makes a silent
        source that costs nothing. */
    struct SourceImpulses
    {
        const float* left = nullptr;
        int leftLength = 0;
        const float* right = nullptr;
        int rightLength = 0;
        float scale = 1.0f;
    };

    /** Builder thread: replaces the set by spectra of these sources for the engine's partitions (the engine must be
        prepared). Each audible source keeps at least historyPartitions past long windows, even when its own response
        needs fewer, so that a later set with longer responses can take its history over (takeHistoryFrom). Throws
        std::bad_alloc when memory runs out. */
    void build (const PartitionedConvolutionEngine& engine, const std::vector<SourceImpulses>& sources, int historyPartitions = 0);

    /** Audio thread, between pieces: whether this set, run from now on, renders what it would had it run all along:
        `other`, a set built for the same partitions whose inputs are this set's inputs, holds every past long window
        this set's responses reach back to, and the engine has heard each of this set's sources for as long as its
        first long partition of response reaches back. */
    bool canTakeHistoryFrom (const PartitionedFilterSet& other, const PartitionedConvolutionEngine& engine) const noexcept;

    /** Audio thread, between pieces: copies `other`'s past windows into this set when canTakeHistoryFrom, so that this
        set's output is at once what it would be had it run all along; returns false and changes nothing otherwise.
        Allocates nothing. */
    bool takeHistoryFrom (const PartitionedFilterSet& other, const PartitionedConvolutionEngine& engine) noexcept;

    /** Audio thread, between the engine's analyse and advance: this set's output for the engine's current piece.
        earWeights, when not null, holds a left and a right level for each source (2 * getNumSources() floats). */
    void render (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept;

    /** Audio thread (or set-up thread): empties the delay lines and every partial sum. */
    void reset() noexcept;

    int getNumSources() const noexcept { return (int) sources.size(); }

    /** Whether source s has anything to convolve: a silent source's input need not be transformed for this set. */
    bool isSourceAudible (int s) const noexcept { return s >= 0 && s < (int) sources.size() && sources[(size_t) s].length > 0; }

    /** The longest response of the set, in long partitions. */
    int getMaxPartitions() const noexcept { return maxPartitions; }

    /** The partitions the set was built for. */
    PartitionedConvolutionEngine::Partitioning getPartitioning() const noexcept { return partitioning; }

    /** Audio thread: whether the last render found nothing to transform (every source silent and rung out). */
    bool wasLastRenderSilent() const noexcept { return lastRenderSilent; }

private:
    struct Source
    {
        int length = 0;          // the longer ear's response in samples; 0: silent source
        int partitions = 0;      // long partitions
        int entries = 0;         // past long windows kept: at least partitions - 1; 0 for a silent source
        size_t filterOffset = 0; // ear e, long partition k: filterOffset + (e * partitions + k) * 2 * stride
        size_t ringOffset = 0;   // slot j: ringOffset + j * 2 * stride
        int ringHead = 0;        // the slot the next completed window goes to
        int quietEntries = 0;    // the newest entries known to be zero; >= entries: the whole line
        int knownEntries = 0;    // the newest entries that hold the input's real past (not just the empty start)
        int shortPartitions = 0; // short partitions of the first long partition's taps
        size_t shortOffset = 0;  // ear e, short partition k: shortOffset + (e * shortPartitions + k) * 2 * shorts.stride
    };

    struct ShortState
    {
        int size = 0; // the short partition; 0: the engine has none
        size_t stride = 0;
        AlignedFloatBuffer past;   // per ear: the past short partitions' sum (split re / im)
        AlignedFloatBuffer output; // per ear: what the past short partitions give the current one
        int64_t block = -1;        // the short partition past / output belong to
        bool live = false;
        bool outputReady = false; // made only when a piece goes by the time domain
    };

    void renderLong (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept;
    void renderShort (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept;
    void accumulatePastPartitions (const float* earWeights) noexcept;
    void updatePast (const PartitionedConvolutionEngine& engine, const float* earWeights) noexcept;
    bool accumulateShortPast (PartitionedConvolutionEngine& engine, int64_t block, const float* earWeights) noexcept;
    /** The inverse transform of a split spectrum of `size` * 2 points; the second half (free of wrap-around) lands in
        `out`, from `from` on, `count` samples. */
    void inverse (const RealFft& fft, const float* spectrum, size_t stride, int size, int from, int count, float* out) noexcept;
    void pushWindows (PartitionedConvolutionEngine& engine) noexcept;
    void forgetPartialSums() noexcept;

    std::vector<Source> sources;
    PartitionedConvolutionEngine::Partitioning partitioning;
    int blockSize = 0; // the long partition
    size_t stride = 0;
    int maxPartitions = 0;
    bool hasTail = false; // some response reaches beyond the first long partition
    bool eightLanes = false;
    AlignedFloatBuffer filters;
    AlignedFloatBuffer shortFilters;
    AlignedFloatBuffer rings;
    AlignedFloatBuffer past;  // per ear: the past long partitions' sum for the current long partition (split re / im)
    AlignedFloatBuffer sum;   // per ear: past plus the current window's products
    AlignedFloatBuffer tail;  // per ear: past, transformed back, for short pieces
    AlignedFloatBuffer heads; // per source and ear: the first short partition's taps, in the time domain
    int headTaps = 0;
    AlignedFloatBuffer transform; // interleaved spectrum handed to the inverse transform
    AlignedFloatBuffer time;
    ShortState shorts;
    int64_t pastPartition = -1;
    int64_t tailPartition = -1;
    bool pastLive = false;
    bool lastRenderSilent = true;
};
} // namespace arv

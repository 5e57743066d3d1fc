#pragma once

#include "AlignedFloatBuffer.h"
#include "PartitionedConvolutionEngine.h"

#include <cstdint>
#include <vector>

namespace arv
{
/**
    The filter side of the partitioned convolution: for each source a left and a right impulse response cut into
    partitions of the engine's block size and held as spectra, a frequency-domain delay line of the source's past
    window spectra, and per ear one accumulated spectrum that every source multiplies into, so that each ear costs one
    inverse transform per piece however many sources there are.

    The partitions beyond the first meet only complete past blocks, so their products are summed once per partition
    period; each piece then adds the first partition's product with the current (partial) window and transforms back.
    The delay lines start empty: a new set's output is complete once it has run for its longest impulse.

    Threads: build on a builder thread (allocates; reads only the engine's transform and sizes, which are fixed while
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

    /** Builder thread: replaces the set by spectra of these sources for the engine's partition size (the engine must be
        prepared). Each audible source keeps at least historyPartitions past windows, even when its own response needs
        fewer, so that a later set with longer responses can take its history over (takeHistoryFrom). Throws
        std::bad_alloc when memory runs out. */
    void build (const PartitionedConvolutionEngine& engine, const std::vector<SourceImpulses>& sources, int historyPartitions = 0);

    /** Audio thread, between pieces: whether `other`, a set built for the same engine whose inputs are this set's
        inputs, holds every past window this set's responses reach back to. */
    bool canTakeHistoryFrom (const PartitionedFilterSet& other) const noexcept;

    /** Audio thread, between pieces: copies `other`'s past windows into this set when canTakeHistoryFrom, so that this
        set's output is at once what it would be had it run all along; returns false and changes nothing otherwise.
        Allocates nothing. */
    bool takeHistoryFrom (const PartitionedFilterSet& other) noexcept;

    /** Audio thread, between the engine's analyse and advance: this set's output for the engine's current piece.
        earWeights, when not null, holds a left and a right level for each source (2 * getNumSources() floats). */
    void render (const PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept;

    /** Audio thread (or set-up thread): empties the delay lines and the accumulated spectra. */
    void reset() noexcept;

    int getNumSources() const noexcept { return (int) sources.size(); }

    /** Whether source s has anything to convolve: a silent source's input need not be transformed for this set. */
    bool isSourceAudible (int s) const noexcept { return s >= 0 && s < (int) sources.size() && sources[(size_t) s].partitions > 0; }

    /** The longest response of the set, in partitions. */
    int getMaxPartitions() const noexcept { return maxPartitions; }

    /** Audio thread: whether the last render found nothing to transform (every source silent and rung out). */
    bool wasLastRenderSilent() const noexcept { return lastRenderSilent; }

private:
    struct Source
    {
        int partitions = 0;      // 0: silent source
        int entries = 0;         // past windows kept: at least partitions - 1; 0 for a silent source
        size_t filterOffset = 0; // ear e, partition k: filterOffset + (e * partitions + k) * 2 * stride
        size_t ringOffset = 0;   // slot j: ringOffset + j * 2 * stride
        int ringHead = 0;        // the slot the next completed window goes to
        int quietEntries = 0;    // the newest entries known to be zero; >= entries: the whole line
        int knownEntries = 0;    // the newest entries that hold the input's real past (not just the empty start)
    };

    void accumulatePastPartitions (const float* earWeights) noexcept;
    void pushWindows (const PartitionedConvolutionEngine& engine) noexcept;

    std::vector<Source> sources;
    int blockSize = 0;
    size_t stride = 0;
    int maxPartitions = 0;
    AlignedFloatBuffer filters;
    AlignedFloatBuffer rings;
    AlignedFloatBuffer past;      // per ear: the past partitions' sum for the current block (split re / im)
    AlignedFloatBuffer sum;       // per ear: past plus the current window's products
    AlignedFloatBuffer transform; // interleaved spectrum handed to the inverse transform
    AlignedFloatBuffer time;
    int64_t pastPartition = -1;
    bool pastLive = false;
    bool lastRenderSilent = true;
};
} // namespace arv

/*
 * Turns each source's left and right impulse responses into scaled, zero-padded partition spectra
 * and convolves the engine's input windows with them, so that each ear needs one inverse transform
 * per piece however many sources there are. build cuts every response into long partitions and,
 * when the engine has short partitions, cuts the first long partition again into short ones. It
 * also keeps a copy of the first short partition's taps for the time domain. render runs on each
 * engine piece: past long windows kept in per-source rings are summed once per long partition into
 * `past`, the current window's products are added, and the sum is transformed back. pushWindows
 * then stores the finished long window when a piece closes the long partition. takeHistoryFrom
 * refills the rings from another set built for the same partitions and drops every cached sum.
 */
#include "PartitionedFilterSet.h"

#include "EightLaneSupport.h"
#include "Float4.h"
#include "SpectrumKernel.h"

#include <algorithm>
#include <cstring>

namespace arv
{
namespace
{
// Complex multiply-accumulate on split spectra, y += x * h per bin: for x = 1 + 2i and h = 3 + 4i
// it adds -5 to yRe and 10 to yIm.
void multiplyAdd (float* __restrict yRe, float* __restrict yIm, const float* __restrict xRe, const float* __restrict xIm,
                  const float* __restrict hRe, const float* __restrict hIm, size_t n) noexcept
{
    for (size_t k = 0; k < n; ++k)
    {
        yRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        yIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

// Like multiplyAdd, but the product is scaled by g before it is added; multiplyInto picks this
// path only when g differs from 1.
void multiplyAddScaled (float* __restrict yRe, float* __restrict yIm, const float* __restrict xRe, const float* __restrict xIm,
                        const float* __restrict hRe, const float* __restrict hIm, float g, size_t n) noexcept
{
    for (size_t k = 0; k < n; ++k)
    {
        yRe[k] += g * (xRe[k] * hRe[k] - xIm[k] * hIm[k]);
        yIm[k] += g * (xRe[k] * hIm[k] + xIm[k] * hRe[k]);
    }
}

/** y += g * x * h over n bins of split spectra (real parts, then at `stride` the imaginary parts). */
void multiplyInto (float* y, const float* x, const float* h, float g, size_t stride, size_t n, bool eightLanes) noexcept
{
    // The stride holds n rounded up to 16 bins, all of them zero beyond n where they are read.
    if (eightLanes)
        multiplyAddSpectraEightLanes (y, x, h, g, stride, (n + 7) / 8 * 8);
    else if (g == 1.0f)
        multiplyAdd (y, y + stride, x, x + stride, h, h + stride, n);
    else
        multiplyAddScaled (y, y + stride, x, x + stride, h, h + stride, g, n);
}

/** left[j] += gLeft * sum over k < taps of hLeft[k] x[j - k], and the same for the right ear, for j < n: the first taps of
    two responses in the time domain, x readable taps - 1 samples before its start and up to eight past n. Whole groups
    of eight outputs where the processor runs the eight-lane kernels, else of four, the last group kept only as far as
    n: each output sums its taps the same way (headTapSum), so the values do not depend on which. */
void addHeadConvolution (const float* x, const float* hLeft, const float* hRight, int taps, float gLeft, float gRight, float* left,
                         float* right, int n, bool eightLanes) noexcept
{
    // The eight-lane kernel replaces the four-lane loop below completely, so nothing after the
    // return runs on that path.
    if (eightLanes)
    {
        addHeadConvolutionEightLanes (x, hLeft, hRight, taps, gLeft, gRight, left, right, n);
        return;
    }

    // The gains are broadcast once, outside the loop, and applied to each group's tap sums.
    const auto gl = Float4::broadcast (gLeft), gr = Float4::broadcast (gRight);
    // j steps by four even past n, so the last group loads up to three samples beyond n; x must be
    // readable there.
    for (int j = 0; j < n; j += 4)
    {
        // For tap k the loader takes x[j - k] .. x[j - k + 3], so lane q lines up with output j +
        // q; k reaches taps - 1, hence the readable samples before x.
        const auto sums = headTapSum<Float4> ([&] (int k) { return Float4::load (x + j - k); }, hLeft, hRight, taps,
                                              [] (float h) { return Float4::broadcast (h); });
        float l[4], r[4];
        (gl * sums.first).store (l);
        (gr * sums.second).store (r);
        // Only outputs below n are kept: with n = 6 the second group (j = 4) adds lanes 0 and 1
        // and drops 2 and 3.
        for (int q = 0; q < 4 && j + q < n; ++q)
        {
            left[j + q] += l[q];
            right[j + q] += r[q];
        }
    }
}

// An exact comparison with zero: -0.0f counts as zero and NaN as non-zero; n of 0 gives false.
bool anyNonZero (const float* x, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (x[i] != 0.0f)
            return true;
    return false;
}

/** The spectrum (split, at `stride`) of taps first .. first + size - 1 of h, times `scale`, zero-padded to 2 * size. */
void partitionSpectrum (const RealFft& fft, const float* h, int length, int first, int size, float scale, AlignedFloatBuffer& part,
                        AlignedFloatBuffer& spectrum, float* re, size_t stride)
{
    // Clearing the scratch gives the zero padding: only the first `count` floats are written, the
    // rest up to 2 * size stay zero.
    part.clear();
    // Taps left after `first`, at most one partition: length 1000, size 256, first 768 gives 232;
    // first 1024 gives 0, an all-zero spectrum.
    const int count = h == nullptr ? 0 : std::clamp (length - first, 0, size);
    for (int n = 0; n < count; ++n)
        part.data()[n] = h[first + n] * scale;

    // The forward transform writes interleaved re / im pairs; the loop below reads size + 1 of
    // them, bins 0 through Nyquist.
    fft.forward (part.data(), spectrum.data());
    float* im = re + stride;
    // The bound is inclusive, so size + 1 bins are split into `re` and `re + stride`; the stride
    // must hold at least that many.
    for (size_t i = 0; i <= (size_t) size; ++i)
    {
        re[i] = spectrum.data()[2 * i];
        im[i] = spectrum.data()[2 * i + 1];
    }
}
} // namespace

// Sizes every per-source region in a first pass and allocates once, then fills filters and heads
// in a second pass, then resets.
void PartitionedFilterSet::build (const PartitionedConvolutionEngine& engine, const std::vector<SourceImpulses>& impulses,
                                  int historyPartitions)
{
    // The kernel choice is fixed per build; render uses the same flag for every product and the
    // head convolution.
    eightLanes = processorRunsEightLanes();
    partitioning = engine.getPartitioning();
    blockSize = engine.getLongPartition();
    stride = engine.getLongStride();
    const size_t b = (size_t) blockSize;

    // A default ShortState has size 0, which sends every piece through renderLong and leaves the
    // short buffers empty.
    shorts = ShortState {};
    if (engine.hasShortPartitions())
    {
        shorts.size = engine.getShortPartition();
        shorts.stride = engine.getShortStride();
    }

    // Sources start from default values, so offsets and counters from an earlier build never leak
    // into this one.
    sources.assign (impulses.size(), Source {});
    maxPartitions = 0;
    hasTail = false;
    size_t filterFloats = 0;
    size_t shortFloats = 0;
    size_t ringFloats = 0;

    for (size_t s = 0; s < impulses.size(); ++s)
    {
        const auto& in = impulses[s];
        // The longer ear decides the partition count; a null ear counts as length 0.
        const int length = std::max (in.left != nullptr ? in.leftLength : 0, in.right != nullptr ? in.rightLength : 0);
        // A source whose samples are all zero, or whose scale is zero, gets no partitions, entries
        // or short partitions at all.
        const bool audible = length > 0 && in.scale != 0.0f &&
                             (anyNonZero (in.left, in.left != nullptr ? in.leftLength : 0) ||
                              anyNonZero (in.right, in.right != nullptr ? in.rightLength : 0));
        auto& source = sources[s];
        source.length = audible ? length : 0;
        // Ceiling division: length 1000 with blockSize 256 gives 4 partitions.
        source.partitions = audible ? (length + blockSize - 1) / blockSize : 0;
        // Partition 0 meets the current window, so partitions - 1 past windows suffice: 4
        // partitions keep 3, unless historyPartitions asks for more.
        source.entries = audible ? std::max (source.partitions - 1, historyPartitions) : 0;
        source.filterOffset = filterFloats;
        source.ringOffset = ringFloats;
        // Each partition holds two ears, each a split spectrum of 2 * stride floats.
        filterFloats += (size_t) source.partitions * 2 * 2 * stride;
        // A ring entry is one input spectrum, shared by both ears, so it needs only 2 * stride
        // floats.
        ringFloats += (size_t) source.entries * 2 * stride;
        maxPartitions = std::max (maxPartitions, source.partitions);
        hasTail = hasTail || source.partitions > 1;

        // The first long partition of the response, by short partitions.
        const int head = std::min (length, blockSize);
        // head = 1000 capped at blockSize 256, with short size 64, gives 4 short partitions; the
        // engine's short max age + 1 caps that count.
        source.shortPartitions =
            audible && shorts.size > 0 ? std::min (engine.getShortMaxAge() + 1, (head + shorts.size - 1) / shorts.size) : 0;
        source.shortOffset = shortFloats;
        shortFloats += (size_t) source.shortPartitions * 2 * 2 * shorts.stride;
    }

    filters.allocate (filterFloats);
    shortFilters.allocate (shortFloats);
    rings.allocate (ringFloats);
    past.allocate (2 * 2 * stride);
    sum.allocate (2 * 2 * stride);
    // The tail buffer is needed only when short pieces must add the long-partition tail in the
    // time domain: blockSize floats per ear.
    tail.allocate (hasTail && shorts.size > 0 ? 2 * b : 0);
    // b + 1 interleaved bins of the long transform; short inverses use a prefix of it.
    transform.allocate (2 * b + 2);
    time.allocate (2 * b);
    shorts.past.allocate (2 * 2 * shorts.stride);
    shorts.output.allocate (2 * (size_t) shorts.size);
    // The head taps are exactly one short partition; with no short partitions headTaps is 0 and
    // heads is empty.
    headTaps = shorts.size;
    heads.allocate (impulses.size() * 2 * (size_t) headTaps);

    // Each inverse transform's 1 / (2 * partition) is folded into the filters, so rendering never rescales.
    AlignedFloatBuffer part;
    // Shared scratch sized for the long partition; short partitions use its first 2 * shorts.size
    // floats.
    AlignedFloatBuffer spectrum;
    part.allocate (2 * b);
    spectrum.allocate (2 * b + 2);

    for (size_t s = 0; s < impulses.size(); ++s)
    {
        const auto& in = impulses[s];
        const auto& source = sources[s];
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* h = ear == 0 ? in.left : in.right;
            const int length = h == nullptr ? 0 : (ear == 0 ? in.leftLength : in.rightLength);

            // The inverse transform's scaling is folded in here: blockSize 256 and scale 1 give 1
            // / 512.
            const float longScale = in.scale / static_cast<float> (2 * blockSize);
            for (int k = 0; k < source.partitions; ++k)
            {
                float* re = filters.data() + source.filterOffset + ((size_t) ear * (size_t) source.partitions + (size_t) k) * 2 * stride;
                // Partition k starts at tap k * blockSize; a silent source has no partitions, so
                // this loop does not run for it.
                partitionSpectrum (engine.getLongFft(), h, length, k * blockSize, blockSize, longScale, part, spectrum, re, stride);
            }

            // The first short partition's taps as they are, for the time domain.
            if (source.shortPartitions > 0)
            {
                // Head taps take the source scale but not the 1 / (2 * size) factor, since the
                // time-domain sum is never transformed back.
                float* head = heads.data() + (s * 2 + (size_t) ear) * (size_t) headTaps;
                // A null ear has length 0, so h is never read for it.
                for (int k = 0; k < std::min (length, headTaps); ++k)
                    head[k] = h[k] * in.scale;
            }

            const int count = source.shortPartitions;
            // The short scale uses the short transform's size: shorts.size 64 gives scale / 128.
            const float shortScale = in.scale / static_cast<float> (2 * shorts.size);
            for (int k = 0; k < count; ++k)
            {
                float* re = shortFilters.data() + source.shortOffset + ((size_t) ear * (size_t) count + (size_t) k) * 2 * shorts.stride;
                partitionSpectrum (engine.getShortFft(), h, length, k * shorts.size, shorts.size, shortScale, part, spectrum, re,
                                   shorts.stride);
            }
        }
    }

    // The new layout starts with empty rings and stale partial sums.
    reset();
}

// Drops the cached partial sums but keeps the rings: the next render rebuilds past, tail and the
// short past from the current history.
void PartitionedFilterSet::forgetPartialSums() noexcept
{
    pastPartition = -1;
    tailPartition = -1;
    pastLive = false;
    shorts.block = -1;
    shorts.live = false;
    shorts.outputReady = false;
}

// Clears the rings and marks each line fully quiet with no known history, so sums skip it and no
// later set can take history from it yet.
void PartitionedFilterSet::reset() noexcept
{
    rings.clear();
    past.clear();
    sum.clear();
    tail.clear();
    shorts.past.clear();
    shorts.output.clear();
    for (auto& source : sources)
    {
        source.ringHead = 0;
        source.quietEntries = source.entries;
        source.knownEntries = 0;
    }
    forgetPartialSums();
    lastRenderSilent = true;
}

// Sums ring entries times long partitions 1 .. partitions - 1 into `past`, per ear, so renderLong
// adds only partition 0 per piece.
void PartitionedFilterSet::accumulatePastPartitions (const float* earWeights) noexcept
{
    past.clear();
    pastLive = false;
    const size_t bins = (size_t) blockSize + 1;

    for (size_t s = 0; s < sources.size(); ++s)
    {
        const auto& source = sources[s];
        // reach is the oldest age partition reach - 1 still meets; a single-partition source has
        // reach 0 and is always skipped.
        const int reach = source.partitions - 1;
        if (source.quietEntries >= reach)
            continue;

        pastLive = true;
        for (int ear = 0; ear < 2; ++ear)
        {
            float* y = past.data() + (size_t) ear * 2 * stride;
            // With null earWeights every source is summed at unit gain.
            const float g = earWeights != nullptr ? earWeights[2 * s + (size_t) ear] : 1.0f;
            const float* filter = filters.data() + source.filterOffset + (size_t) ear * (size_t) source.partitions * 2 * stride;

            // Entry of age k (1 = the newest completed window) meets partition k.
            for (int k = source.quietEntries + 1; k <= reach; ++k)
            {
                // ringHead is the next slot to write, so age 1 sits just before it: with 3 entries
                // and ringHead 0, age 1 is slot 2.
                int slot = source.ringHead - k;
                if (slot < 0)
                    slot += source.entries;
                multiplyInto (y, rings.data() + source.ringOffset + (size_t) slot * 2 * stride, filter + (size_t) k * 2 * stride, g, stride,
                              bins, eightLanes);
            }
        }
    }
}

// `past` depends only on the rings, so it is rebuilt once per long partition, not once per piece.
void PartitionedFilterSet::updatePast (const PartitionedConvolutionEngine& engine, const float* earWeights) noexcept
{
    if (pastPartition == engine.getPartitionCount())
        return;
    accumulatePastPartitions (earWeights);
    pastPartition = engine.getPartitionCount();
}

// Sums short partitions 1 .. shortPartitions - 1 against the engine's past short spectra for
// `block`; returns whether any spectrum was found.
bool PartitionedFilterSet::accumulateShortPast (PartitionedConvolutionEngine& engine, int64_t block, const float* earWeights) noexcept
{
    shorts.past.clear();
    const size_t bins = (size_t) shorts.size + 1;
    const size_t shortStride = shorts.stride;
    const int count = std::min ((int) sources.size(), engine.getMaxInputs());
    bool any = false;

    for (int s = 0; s < count; ++s)
    {
        const auto& source = sources[(size_t) s];
        const int partitions = source.shortPartitions;
        // Short partition k meets the window of age k; age 0, the piece's own, is met in renderShort.
        for (int age = 1; age < partitions; ++age)
        {
            // A null spectrum counts as silence for that age and adds nothing.
            const float* x = engine.getPastSpectrum (s, block - age);
            if (x == nullptr)
                continue;

            any = true;
            for (int ear = 0; ear < 2; ++ear)
            {
                const float g = earWeights != nullptr ? earWeights[2 * (size_t) s + (size_t) ear] : 1.0f;
                const float* h =
                    shortFilters.data() + source.shortOffset + ((size_t) ear * (size_t) partitions + (size_t) age) * 2 * shortStride;
                multiplyInto (shorts.past.data() + (size_t) ear * 2 * shortStride, x, h, g, shortStride, bins, eightLanes);
            }
        }
    }
    return any;
}

// Re-interleaves a split spectrum into `transform`, inverts it into `time` and copies `count`
// samples from `from`.
void PartitionedFilterSet::inverse (const RealFft& fft, const float* spectrum, size_t spectrumStride, int size, int from, int count,
                                    float* out) noexcept
{
    const float* re = spectrum;
    const float* im = spectrum + spectrumStride;
    float* t = transform.data();
    for (size_t k = 0; k <= (size_t) size; ++k)
    {
        t[2 * k] = re[k];
        t[2 * k + 1] = im[k];
    }
    fft.inverse (t, time.data());
    std::memcpy (out, time.data() + from, sizeof (float) * (size_t) count);
}

// Stores each source's completed long window in its ring at the end of a long partition and counts
// quiet entries, so silent lines cost nothing.
void PartitionedFilterSet::pushWindows (PartitionedConvolutionEngine& engine) noexcept
{
    const size_t bytes = sizeof (float) * 2 * stride;
    for (size_t s = 0; s < sources.size(); ++s)
    {
        auto& source = sources[s];
        const int entries = source.entries;
        if (entries < 1)
            continue;

        // knownEntries grows by one per long partition up to entries, whether or not the window
        // held sound.
        source.knownEntries = std::min (entries, source.knownEntries + 1);

        float* slot = rings.data() + source.ringOffset + (size_t) source.ringHead * 2 * stride;
        // A null completed spectrum is treated as silence: the slot is zeroed, or skipped once the
        // whole line is zero.
        if (const float* x = engine.getCompletedLongSpectrum ((int) s); x != nullptr)
        {
            std::memcpy (slot, x, bytes);
            // A fresh window makes every newer-than-it entry non-quiet, so the quiet run restarts
            // at 0.
            source.quietEntries = 0;
        }
        else if (source.quietEntries < entries)
        {
            std::memset (slot, 0, bytes);
            ++source.quietEntries;
        }
        else
        {
            // The whole line is zero: it stays so without moving.
            continue;
        }

        // The head advances only after a write; a fully quiet line stays put, which is harmless
        // since every slot holds zeros.
        if (++source.ringHead >= entries)
            source.ringHead = 0;
    }
}

// Checks the partitioning, the engine's heard samples per source and the other set's known
// history; only sources with a response count.
bool PartitionedFilterSet::canTakeHistoryFrom (const PartitionedFilterSet& other, const PartitionedConvolutionEngine& engine) const noexcept
{
    // blockSize below 1 means this set was never built.
    if (other.partitioning != partitioning || engine.getPartitioning() != partitioning || other.stride != stride || blockSize < 1)
        return false;

    for (size_t s = 0; s < sources.size(); ++s)
    {
        const auto& source = sources[s];
        if (source.length < 1)
            continue;

        // The first long partition of response reads the engine's own past of the input, which is the input's real
        // past only where the engine was given it.
        if (engine.getHeardSamples ((int) s) < std::min (source.length, blockSize) - 1)
            return false;

        // The other set needs at least reach known entries: with 4 partitions, 3 past windows.
        const int reach = source.partitions - 1;
        if (reach >= 1 && (s >= other.sources.size() || other.sources[s].knownEntries < reach))
            return false;
    }
    return true;
}

// Rewrites this set's rings in age order from the other set's rings, then forgets partial sums.
bool PartitionedFilterSet::takeHistoryFrom (const PartitionedFilterSet& other, const PartitionedConvolutionEngine& engine) noexcept
{
    if (! canTakeHistoryFrom (other, engine))
        return false;

    const size_t floats = 2 * stride;
    for (size_t s = 0; s < sources.size(); ++s)
    {
        auto& source = sources[s];
        if (source.entries < 1)
            continue;

        // Ages 1 .. known of the other line; older ones are unknown here too and start as silence, like a new line.
        const auto* from = s < other.sources.size() ? &other.sources[s] : nullptr;
        // Ages beyond this set's entries or beyond what the other set knows are not copied.
        const int known = from != nullptr ? std::min (source.entries, from->knownEntries) : 0;
        // The quiet run cannot extend beyond the known ages.
        const int quiet = from != nullptr ? std::min (from->quietEntries, known) : 0;

        // Age k goes to slot entries - k, so with ringHead 0 age 1 lands in slot entries - 1,
        // exactly where accumulatePastPartitions looks.
        source.ringHead = 0;
        for (int k = 1; k <= source.entries; ++k)
        {
            float* to = rings.data() + source.ringOffset + (size_t) (source.entries - k) * floats;
            // Quiet ages are zero in the other set too, and unknown ages start as silence.
            if (k <= quiet || k > known)
            {
                std::memset (to, 0, sizeof (float) * floats);
                continue;
            }
            int slot = from->ringHead - k;
            while (slot < 0)
                slot += from->entries;
            std::memcpy (to, other.rings.data() + from->ringOffset + (size_t) slot * floats, sizeof (float) * floats);
        }

        // Every unknown age is zero in memory, so a line whose known part is quiet is silent as a whole.
        source.quietEntries = quiet >= known ? source.entries : quiet;
        // Only the copied ages count as known, so a set taking history from this one is limited
        // the same way.
        source.knownEntries = known;
    }

    // The partial sums belong to the history they were taken from: the next piece sums again.
    forgetPartialSums();
    return true;
}

// Renders the engine's current piece, then stores the finished long window only after the piece
// that ends the long partition.
void PartitionedFilterSet::render (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept
{
    const int n = engine.getPieceLength();
    // An empty piece leaves the outputs untouched.
    if (n < 1)
        return;

    // A set built for other partitions cannot read this engine's spectra, so it outputs silence
    // and counts as silent.
    if (engine.getPartitioning() != partitioning)
    {
        // Built for other partitions: nothing here fits this engine's spectra.
        std::fill (left, left + n, 0.0f);
        std::fill (right, right + n, 0.0f);
        lastRenderSilent = true;
        return;
    }

    // Short pieces need short partitions; without them every piece goes the long way.
    if (engine.isLongPiece() || shorts.size == 0)
        renderLong (engine, earWeights, left, right);
    else
        renderShort (engine, earWeights, left, right);

    // blockSize 256, position 192, n 64 closes the partition; pushing after rendering keeps this
    // piece's own window out of age 1.
    if (engine.getPosition() + n == blockSize)
        pushWindows (engine);
}

// Adds the current window's products with partition 0 to the cached past sum, then inverts both
// ears into the outputs.
void PartitionedFilterSet::renderLong (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept
{
    const int n = engine.getPieceLength();
    const size_t bins = (size_t) blockSize + 1;
    updatePast (engine, earWeights);

    // A live past sum makes output even when no input is live now, since the tail is still
    // ringing.
    bool anything = pastLive;
    if (pastLive)
        std::memcpy (sum.data(), past.data(), sizeof (float) * 2 * 2 * stride);
    else
        sum.clear();

    const int count = std::min ((int) sources.size(), engine.getMaxInputs());
    for (int s = 0; s < count; ++s)
    {
        const auto& source = sources[(size_t) s];
        // Inputs the engine reports as not live contribute nothing this piece and are skipped.
        if (source.partitions < 1 || ! engine.isInputLive (s))
            continue;

        anything = true;
        const float* x = engine.getInputSpectrum (s);
        for (int ear = 0; ear < 2; ++ear)
        {
            const float g = earWeights != nullptr ? earWeights[2 * (size_t) s + (size_t) ear] : 1.0f;
            const float* h = filters.data() + source.filterOffset + (size_t) ear * (size_t) source.partitions * 2 * stride;
            // h points at partition 0 of that ear, the one that meets the current window.
            multiplyInto (sum.data() + (size_t) ear * 2 * stride, x, h, g, stride, bins, eightLanes);
        }
    }

    lastRenderSilent = ! anything;
    if (! anything)
    {
        std::fill (left, left + n, 0.0f);
        std::fill (right, right + n, 0.0f);
        return;
    }

    // Overlap-save: the second half of the window is free of wrap-around.
    const auto& fft = engine.getLongFft();
    // blockSize 256 and position 64 take samples from 320 on of the 512-point result.
    const int from = blockSize + engine.getPosition();
    inverse (fft, sum.data(), stride, blockSize, from, n, left);
    inverse (fft, sum.data() + 2 * stride, stride, blockSize, from, n, right);
}

// Adds the long tail, the past short partitions and the first short partition; the first goes by
// frequency or time domain, as the engine says.
void PartitionedFilterSet::renderShort (PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept
{
    const int n = engine.getPieceLength();
    const int64_t start = engine.getPieceStart();
    bool anything = false;

    // Taps beyond the first long partition: summed once per long partition, and transformed back whole.
    if (hasTail && tailPartition != engine.getPartitionCount())
    {
        // Here `past` is needed only to make the tail, once per long partition.
        updatePast (engine, earWeights);
        if (pastLive)
        {
            const auto& fft = engine.getLongFft();
            // Each ear's whole second half, blockSize samples, is kept so later pieces read it at
            // their own position.
            inverse (fft, past.data(), stride, blockSize, blockSize, blockSize, tail.data());
            inverse (fft, past.data() + 2 * stride, stride, blockSize, blockSize, blockSize, tail.data() + blockSize);
        }
        // Marked done even without a live past, so a silent tail is not rechecked until the next
        // partition.
        tailPartition = engine.getPartitionCount();
    }

    // The short partitions: the past ones once per short partition. The first meets the piece's own samples: through
    // the piece's transformed window, the sum then transformed back for the piece, or for a piece of a few samples in
    // the time domain, the past partitions' part then transformed back once per short partition.
    const int64_t block = start / shorts.size;
    // start 300 with short size 64 is block 4; the short past is rebuilt once per block.
    if (shorts.block != block)
    {
        shorts.live = accumulateShortPast (engine, block, earWeights);
        shorts.outputReady = false;
        shorts.block = block;
    }

    // Offset in the short block: start 300 gives 44.
    const int at = (int) (start % shorts.size);
    const int count = std::min ((int) sources.size(), engine.getMaxInputs());
    if (engine.isShortPieceTransformed())
    {
        const size_t shortStride = shorts.stride;
        const size_t bins = (size_t) shorts.size + 1;
        bool live = shorts.live;
        // `sum` serves as scratch at the short stride here; only its first 2 * 2 * shortStride
        // floats are used.
        if (shorts.live)
            std::memcpy (sum.data(), shorts.past.data(), sizeof (float) * 2 * 2 * shortStride);
        else
            std::fill (sum.data(), sum.data() + 2 * 2 * shortStride, 0.0f);

        for (int s = 0; s < count; ++s)
        {
            const auto& source = sources[(size_t) s];
            const int partitions = source.shortPartitions;
            if (partitions < 1 || ! engine.isInputLive (s))
                continue;

            live = true;
            const float* x = engine.getInputSpectrum (s);
            for (int ear = 0; ear < 2; ++ear)
            {
                const float g = earWeights != nullptr ? earWeights[2 * (size_t) s + (size_t) ear] : 1.0f;
                // Short partition 0 of that ear meets the piece's own transformed window.
                const float* h = shortFilters.data() + source.shortOffset + (size_t) ear * (size_t) partitions * 2 * shortStride;
                multiplyInto (sum.data() + (size_t) ear * 2 * shortStride, x, h, g, shortStride, bins, eightLanes);
            }
        }

        if (live)
        {
            const auto& fft = engine.getShortFft();
            // The piece's samples start shorts.size + at into the short inverse, past the
            // wrapped-around half.
            inverse (fft, sum.data(), shortStride, shorts.size, shorts.size + at, n, left);
            inverse (fft, sum.data() + 2 * shortStride, shortStride, shorts.size, shorts.size + at, n, right);
            anything = true;
        }
        else
        {
            std::fill (left, left + n, 0.0f);
            std::fill (right, right + n, 0.0f);
        }
    }
    else
    {
        // The past short partitions' output is transformed back once per block and then read by
        // every piece in that block at offset `at`.
        if (shorts.live && ! shorts.outputReady)
        {
            const auto& fft = engine.getShortFft();
            inverse (fft, shorts.past.data(), shorts.stride, shorts.size, shorts.size, shorts.size, shorts.output.data());
            inverse (fft, shorts.past.data() + 2 * shorts.stride, shorts.stride, shorts.size, shorts.size, shorts.size,
                     shorts.output.data() + shorts.size);
            shorts.outputReady = true;
        }

        if (shorts.live)
        {
            std::memcpy (left, shorts.output.data() + at, sizeof (float) * (size_t) n);
            std::memcpy (right, shorts.output.data() + shorts.size + at, sizeof (float) * (size_t) n);
            anything = true;
        }
        else
        {
            std::fill (left, left + n, 0.0f);
            std::fill (right, right + n, 0.0f);
        }

        // The first short partition is convolved directly from the input samples, using the
        // unscaled head taps.
        for (int s = 0; s < count; ++s)
        {
            if (sources[(size_t) s].shortPartitions < 1 || ! engine.isInputLive (s))
                continue;

            anything = true;
            const float* head = heads.data() + (size_t) s * 2 * (size_t) headTaps;
            const float gLeft = earWeights != nullptr ? earWeights[2 * (size_t) s] : 1.0f;
            const float gRight = earWeights != nullptr ? earWeights[2 * (size_t) s + 1] : 1.0f;
            addHeadConvolution (engine.getInputSamples (s), head, head + headTaps, headTaps, gLeft, gRight, left, right, n, eightLanes);
        }
    }

    // The tail is indexed by the piece's position in the long partition, matching the whole half
    // saved above.
    if (hasTail && pastLive)
    {
        anything = true;
        const int position = engine.getPosition();
        for (int i = 0; i < n; ++i)
        {
            left[i] += tail.data()[position + i];
            right[i] += tail.data()[blockSize + position + i];
        }
    }

    // Set even when only the tail or the past partitions sounded, so silence is reported only when
    // nothing at all was added.
    lastRenderSilent = ! anything;
}
} // namespace arv

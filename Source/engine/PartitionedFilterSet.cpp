#include "PartitionedFilterSet.h"

#include <algorithm>
#include <cstring>

namespace arv
{
namespace
{
void multiplyAdd (float* __restrict yRe, float* __restrict yIm, const float* __restrict xRe, const float* __restrict xIm,
                  const float* __restrict hRe, const float* __restrict hIm, size_t n) noexcept
{
    for (size_t k = 0; k < n; ++k)
    {
        yRe[k] += xRe[k] * hRe[k] - xIm[k] * hIm[k];
        yIm[k] += xRe[k] * hIm[k] + xIm[k] * hRe[k];
    }
}

void multiplyAddScaled (float* __restrict yRe, float* __restrict yIm, const float* __restrict xRe, const float* __restrict xIm,
                        const float* __restrict hRe, const float* __restrict hIm, float g, size_t n) noexcept
{
    for (size_t k = 0; k < n; ++k)
    {
        yRe[k] += g * (xRe[k] * hRe[k] - xIm[k] * hIm[k]);
        yIm[k] += g * (xRe[k] * hIm[k] + xIm[k] * hRe[k]);
    }
}

bool anyNonZero (const float* x, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (x[i] != 0.0f)
            return true;
    return false;
}
} // namespace

void PartitionedFilterSet::build (const PartitionedConvolutionEngine& engine, const std::vector<SourceImpulses>& impulses,
                                  int historyPartitions)
{
    blockSize = engine.getBlockSize();
    stride = engine.getSpectrumStride();
    const size_t b = (size_t) blockSize;
    const size_t bins = b + 1;

    sources.assign (impulses.size(), Source {});
    maxPartitions = 0;
    size_t filterFloats = 0;
    size_t ringFloats = 0;

    for (size_t s = 0; s < impulses.size(); ++s)
    {
        const auto& in = impulses[s];
        const int length = std::max (in.left != nullptr ? in.leftLength : 0, in.right != nullptr ? in.rightLength : 0);
        const bool audible = length > 0 && in.scale != 0.0f &&
                             (anyNonZero (in.left, in.left != nullptr ? in.leftLength : 0) ||
                              anyNonZero (in.right, in.right != nullptr ? in.rightLength : 0));
        auto& source = sources[s];
        source.partitions = audible ? (length + blockSize - 1) / blockSize : 0;
        source.entries = audible ? std::max (source.partitions - 1, historyPartitions) : 0;
        source.filterOffset = filterFloats;
        source.ringOffset = ringFloats;
        filterFloats += (size_t) source.partitions * 2 * 2 * stride;
        ringFloats += (size_t) source.entries * 2 * stride;
        maxPartitions = std::max (maxPartitions, source.partitions);
    }

    filters.allocate (filterFloats);
    rings.allocate (ringFloats);
    past.allocate (2 * 2 * stride);
    sum.allocate (2 * 2 * stride);
    transform.allocate (2 * b + 2);
    time.allocate (2 * b);

    // The inverse transform's 1 / 2B is folded into the filters, so rendering never rescales.
    const auto& fft = engine.getFft();
    const float inverseScale = 1.0f / static_cast<float> (2 * blockSize);
    AlignedFloatBuffer part;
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
            for (int k = 0; k < source.partitions; ++k)
            {
                part.clear();
                const int first = k * blockSize;
                const int count = std::clamp (length - first, 0, blockSize);
                for (int n = 0; n < count; ++n)
                    part.data()[n] = h[first + n] * in.scale * inverseScale;

                fft.forward (part.data(), spectrum.data());
                float* re = filters.data() + source.filterOffset + ((size_t) ear * (size_t) source.partitions + (size_t) k) * 2 * stride;
                float* im = re + stride;
                for (size_t i = 0; i < bins; ++i)
                {
                    re[i] = spectrum.data()[2 * i];
                    im[i] = spectrum.data()[2 * i + 1];
                }
            }
        }
    }

    reset();
}

void PartitionedFilterSet::reset() noexcept
{
    rings.clear();
    past.clear();
    sum.clear();
    for (auto& source : sources)
    {
        source.ringHead = 0;
        source.quietEntries = source.entries;
        source.knownEntries = 0;
    }
    pastPartition = -1;
    pastLive = false;
    lastRenderSilent = true;
}

void PartitionedFilterSet::accumulatePastPartitions (const float* earWeights) noexcept
{
    past.clear();
    pastLive = false;
    const size_t bins = (size_t) blockSize + 1;

    for (size_t s = 0; s < sources.size(); ++s)
    {
        const auto& source = sources[s];
        const int reach = source.partitions - 1;
        if (source.quietEntries >= reach)
            continue;

        pastLive = true;
        for (int ear = 0; ear < 2; ++ear)
        {
            float* yRe = past.data() + (size_t) ear * 2 * stride;
            float* yIm = yRe + stride;
            const float g = earWeights != nullptr ? earWeights[2 * s + (size_t) ear] : 1.0f;
            const float* filter = filters.data() + source.filterOffset + (size_t) ear * (size_t) source.partitions * 2 * stride;

            // Entry of age k (1 = the newest completed window) meets partition k.
            for (int k = source.quietEntries + 1; k <= reach; ++k)
            {
                int slot = source.ringHead - k;
                if (slot < 0)
                    slot += source.entries;
                const float* xRe = rings.data() + source.ringOffset + (size_t) slot * 2 * stride;
                const float* hRe = filter + (size_t) k * 2 * stride;
                if (g == 1.0f)
                    multiplyAdd (yRe, yIm, xRe, xRe + stride, hRe, hRe + stride, bins);
                else
                    multiplyAddScaled (yRe, yIm, xRe, xRe + stride, hRe, hRe + stride, g, bins);
            }
        }
    }
}

void PartitionedFilterSet::pushWindows (const PartitionedConvolutionEngine& engine) noexcept
{
    const size_t bytes = sizeof (float) * 2 * stride;
    for (size_t s = 0; s < sources.size(); ++s)
    {
        auto& source = sources[s];
        const int entries = source.entries;
        if (entries < 1)
            continue;

        source.knownEntries = std::min (entries, source.knownEntries + 1);

        float* slot = rings.data() + source.ringOffset + (size_t) source.ringHead * 2 * stride;
        if (engine.isInputLive ((int) s))
        {
            std::memcpy (slot, engine.getInputSpectrum ((int) s), bytes);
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

        if (++source.ringHead >= entries)
            source.ringHead = 0;
    }
}

bool PartitionedFilterSet::canTakeHistoryFrom (const PartitionedFilterSet& other) const noexcept
{
    if (other.blockSize != blockSize || other.stride != stride || blockSize < 1)
        return false;

    for (size_t s = 0; s < sources.size(); ++s)
    {
        const int reach = sources[s].partitions - 1;
        if (reach < 1)
            continue;
        if (s >= other.sources.size() || other.sources[s].knownEntries < reach)
            return false;
    }
    return true;
}

bool PartitionedFilterSet::takeHistoryFrom (const PartitionedFilterSet& other) noexcept
{
    if (! canTakeHistoryFrom (other))
        return false;

    const size_t floats = 2 * stride;
    for (size_t s = 0; s < sources.size(); ++s)
    {
        auto& source = sources[s];
        if (source.entries < 1)
            continue;

        // Ages 1 .. known of the other line; older ones are unknown here too and start as silence, like a new line.
        const auto* from = s < other.sources.size() ? &other.sources[s] : nullptr;
        const int known = from != nullptr ? std::min (source.entries, from->knownEntries) : 0;
        const int quiet = from != nullptr ? std::min (from->quietEntries, known) : 0;

        source.ringHead = 0;
        for (int k = 1; k <= source.entries; ++k)
        {
            float* to = rings.data() + source.ringOffset + (size_t) (source.entries - k) * floats;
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
        source.knownEntries = known;
    }

    // The past partitions' sum belongs to the history it was taken from: the next piece sums again.
    pastPartition = -1;
    pastLive = false;
    return true;
}

void PartitionedFilterSet::render (const PartitionedConvolutionEngine& engine, const float* earWeights, float* left, float* right) noexcept
{
    const int n = engine.getPieceLength();
    if (n < 1)
        return;

    const int position = engine.getPosition();
    const size_t bins = (size_t) blockSize + 1;

    if (pastPartition != engine.getPartitionCount())
    {
        accumulatePastPartitions (earWeights);
        pastPartition = engine.getPartitionCount();
    }

    bool anything = pastLive;
    if (pastLive)
        std::memcpy (sum.data(), past.data(), sizeof (float) * 2 * 2 * stride);
    else
        sum.clear();

    const int count = std::min ((int) sources.size(), engine.getMaxInputs());
    for (int s = 0; s < count; ++s)
    {
        const auto& source = sources[(size_t) s];
        if (source.partitions < 1 || ! engine.isInputLive (s))
            continue;

        anything = true;
        const float* xRe = engine.getInputSpectrum (s);
        for (int ear = 0; ear < 2; ++ear)
        {
            float* yRe = sum.data() + (size_t) ear * 2 * stride;
            const float g = earWeights != nullptr ? earWeights[2 * (size_t) s + (size_t) ear] : 1.0f;
            const float* hRe = filters.data() + source.filterOffset + (size_t) ear * (size_t) source.partitions * 2 * stride;
            if (g == 1.0f)
                multiplyAdd (yRe, yRe + stride, xRe, xRe + stride, hRe, hRe + stride, bins);
            else
                multiplyAddScaled (yRe, yRe + stride, xRe, xRe + stride, hRe, hRe + stride, g, bins);
        }
    }

    lastRenderSilent = ! anything;
    if (anything)
    {
        const auto& fft = engine.getFft();
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* yRe = sum.data() + (size_t) ear * 2 * stride;
            const float* yIm = yRe + stride;
            float* t = transform.data();
            for (size_t k = 0; k < bins; ++k)
            {
                t[2 * k] = yRe[k];
                t[2 * k + 1] = yIm[k];
            }
            fft.inverse (t, time.data());
            // Overlap-save: the second half of the window is free of wrap-around.
            std::memcpy (ear == 0 ? left : right, time.data() + blockSize + position, sizeof (float) * (size_t) n);
        }
    }
    else
    {
        std::fill (left, left + n, 0.0f);
        std::fill (right, right + n, 0.0f);
    }

    if (position + n == blockSize)
        pushWindows (engine);
}
} // namespace arv

#include "PartitionedConvolutionEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace arv
{
namespace
{
constexpr int64_t noSound = std::numeric_limits<int64_t>::min() / 4;
constexpr int64_t noPartition = std::numeric_limits<int64_t>::min();
constexpr int64_t heardCap = std::numeric_limits<int64_t>::max() / 4;

// At 44.1 and 48 kHz: a long partition of about 40 ms holds a head-related response with its onset delay and the
// interaural low-cut's ring-out whole, so a host's large blocks cost one transform pair per partition and one product
// per source and ear. The first short partition is what a piece of a few samples costs to transform: a host's
// small calls (up to 64 samples) fall into one or two of them; smaller ones would cut the calls into more pieces,
// each with its own transforms. Both scale with the rate, as the responses' lengths do.
constexpr int longPartitionCapAt48k = 2048;
// The short partitions are of one size up to the long partition. Levels of longer ones further on would take fewer
// products per sample, but each level transforms every input's window once per its own partition, and with four
// levels those transforms cost a host's small calls more than the products they save (measured with
// bench/HostCallSizeBench: small calls 1.8 times fixed 64-sample calls with four levels, 1.7 with one).
constexpr int shortPartitionAt48k = 64;

void split (const float* interleaved, float* re, size_t bins, size_t stride) noexcept
{
    float* im = re + stride;
    for (size_t k = 0; k < bins; ++k)
    {
        re[k] = interleaved[2 * k];
        im[k] = interleaved[2 * k + 1];
    }
}
} // namespace

PartitionedConvolutionEngine::Partitioning PartitionedConvolutionEngine::choosePartitioning (int maxBlockSize, double sampleRate) noexcept
{
    int factor = 1;
    while (factor < 64 && std::isfinite (sampleRate) && sampleRate >= 2.0 * factor * 44100.0)
        factor *= 2;
    const int shortTarget = shortPartitionAt48k * factor;
    const int cap = std::min (std::max (1, maxBlockSize), longPartitionCapAt48k * factor);
    // Up to twice the short partition a piece costs about as much either way; one size then saves the short work.
    if (cap <= 2 * shortTarget)
        return { cap, cap };

    // A host that announces a block it then passes whole (a power of two, mostly) gets that block as its long
    // partition: the first short partition is chosen to divide it.
    for (int s = shortTarget; s >= shortTarget / 2; --s)
        if (cap % s == 0)
            return { cap, s };
    const int rounded = cap - cap % shortTarget;
    if (rounded <= 2 * shortTarget)
        return { cap, cap };
    return { rounded, shortTarget };
}

void PartitionedConvolutionEngine::prepare (Partitioning partitioning, int newMaxInputs)
{
    longSize = std::max (1, partitioning.longPartition);
    const int first = std::clamp (partitioning.shortPartition, 1, longSize);
    maxInputs = std::max (0, newMaxInputs);
    longFft = RealFft::create (2 * longSize);
    longStride = AlignedFloatBuffer::alignedStride ((size_t) longSize + 1);
    // Below half a long partition a piece costs less by short partitions than as one.
    longThreshold = longSize / 2;

    auto& shorts = shortPartitions;
    shorts = ShortPartitions {};
    if (first < longSize && longSize % first == 0)
    {
        shorts.size = first;
        shorts.maxAge = longSize / first - 1;
        shorts.stride = AlignedFloatBuffer::alignedStride ((size_t) first + 1);
        shorts.fft = RealFft::create (2 * first);
        shorts.past.allocate ((size_t) maxInputs * (size_t) shorts.maxAge * 2 * shorts.stride);
        shorts.blocks.assign ((size_t) maxInputs * (size_t) shorts.maxAge, noPartition);
        shorts.silent.assign ((size_t) maxInputs * (size_t) shorts.maxAge, 1);
    }

    // Eight samples more: the time-domain head reads whole groups of eight outputs, the last one past the piece.
    windowStride = AlignedFloatBuffer::alignedStride (2 * (size_t) longSize + 8);
    windows.allocate ((size_t) maxInputs * windowStride);
    longSpectra.allocate ((size_t) maxInputs * 2 * longStride);
    shortSpectra.allocate ((size_t) maxInputs * 2 * shorts.stride);
    transform.allocate (2 * (size_t) longSize + 2);
    scratch.allocate (2 * (size_t) shorts.size);
    completedPartition.assign ((size_t) maxInputs, noPartition);
    completedLive.assign ((size_t) maxInputs, 0);
    lastSound.assign ((size_t) maxInputs, noSound);
    heardSamples.assign ((size_t) maxInputs, 0);
    live.assign ((size_t) maxInputs, 0);
    windowDirty.assign ((size_t) maxInputs, 0);
    reset();
}

void PartitionedConvolutionEngine::reset() noexcept
{
    windows.clear();
    longSpectra.clear();
    shortSpectra.clear();
    std::fill (shortPartitions.blocks.begin(), shortPartitions.blocks.end(), noPartition);
    std::fill (shortPartitions.silent.begin(), shortPartitions.silent.end(), 1);
    std::fill (completedPartition.begin(), completedPartition.end(), noPartition);
    std::fill (completedLive.begin(), completedLive.end(), 0);
    std::fill (lastSound.begin(), lastSound.end(), noSound);
    std::fill (heardSamples.begin(), heardSamples.end(), 0);
    std::fill (live.begin(), live.end(), 0);
    std::fill (windowDirty.begin(), windowDirty.end(), 0);
    position = 0;
    pieceLength = 0;
    pieceIsLong = true;
    pieceTransformed = false;
    partitionCount = 0;
    inputsInUse = 0;
}

int PartitionedConvolutionEngine::getPieceLimit (int wanted) const noexcept
{
    const int n = std::clamp (wanted, 0, longSize - position);
    if (! hasShortPartitions() || n >= longThreshold)
        return n;
    const int size = shortPartitions.size;
    return std::min (n, size - position % size);
}

const float* PartitionedConvolutionEngine::getInputSpectrum (int input) const noexcept
{
    if (pieceIsLong)
        return longSpectra.data() + (size_t) input * 2 * longStride;
    return shortSpectra.data() + (size_t) input * 2 * shortPartitions.stride;
}

const float* PartitionedConvolutionEngine::getInputSamples (int input) const noexcept
{
    return windows.data() + (size_t) input * windowStride + (size_t) longSize + (size_t) position;
}

void PartitionedConvolutionEngine::transformWindow (int input, int64_t first, int count, const RealFft& fft, float* spectrum,
                                                    size_t stride) noexcept
{
    // The window buffer starts one long partition before the current one.
    const int64_t bufferStart = (partitionCount - 1) * (int64_t) longSize;
    const float* w = windows.data() + (size_t) input * windowStride + (size_t) (first - bufferStart);
    // The transforms were planned on aligned arrays; a short window starts wherever its partition does.
    if (reinterpret_cast<uintptr_t> (w) % AlignedFloatBuffer::alignmentBytes != 0)
    {
        std::memcpy (scratch.data(), w, sizeof (float) * (size_t) count);
        w = scratch.data();
    }
    fft.forward (w, transform.data());
    split (transform.data(), spectrum, (size_t) count / 2 + 1, stride);
}

void PartitionedConvolutionEngine::analyse (const float* const* inputs, int numInputs, int numSamples) noexcept
{
    pieceLength = longFft != nullptr ? getPieceLimit (numSamples) : 0;
    if (pieceLength < 1)
    {
        pieceLength = 0;
        std::fill (live.begin(), live.end(), 0);
        return;
    }

    const int n = pieceLength;
    pieceIsLong = ! hasShortPartitions() || n >= longThreshold;
    pieceTransformed = ! pieceIsLong && n >= std::min (shortPartitions.size / 2, timeDomainPieceLimit);
    const int64_t start = getPieceStart();
    const int64_t periodStart = start - position;
    const bool endsPartition = position + n == longSize;

    // The window this piece transforms: the previous and the current long partition, or the previous and the
    // current short partition.
    const int shortSize = hasShortPartitions() ? shortPartitions.size : longSize;
    const int64_t windowStart = pieceIsLong ? periodStart - longSize : start - start % shortSize - shortSize;

    // Inputs never given since the last reset hold silence and stay so: they are not looked at.
    for (int i = std::min (numInputs, maxInputs); --i >= inputsInUse;)
        if (inputs != nullptr && inputs[i] != nullptr)
            inputsInUse = i + 1;

    for (int i = 0; i < inputsInUse; ++i)
    {
        const float* in = i < numInputs && inputs != nullptr ? inputs[i] : nullptr;
        auto& heard = heardSamples[(size_t) i];
        if (in != nullptr)
        {
            for (int j = n; --j >= 0;)
            {
                if (! (std::abs (in[j]) <= silenceThreshold))
                {
                    lastSound[(size_t) i] = start + j;
                    break;
                }
            }
            std::memcpy (windows.data() + (size_t) i * windowStride + longSize + position, in, sizeof (float) * (size_t) n);
            windowDirty[(size_t) i] = 1;
            heard = std::min (heardCap, heard + n);
        }
        else
        {
            heard = 0;
        }

        const bool isLive = lastSound[(size_t) i] >= windowStart;
        live[(size_t) i] = isLive ? 1 : 0;
        if (pieceIsLong)
        {
            completedPartition[(size_t) i] = endsPartition ? partitionCount : noPartition;
            completedLive[(size_t) i] = isLive ? 1 : 0;
        }
        if (! isLive)
            continue;

        // A piece of a few samples meets the first taps in the time domain (PartitionedFilterSet), straight from the
        // window; a longer short piece transforms its window, which then costs less than the time domain would.
        if (pieceIsLong)
            transformWindow (i, windowStart, 2 * longSize, *longFft, longSpectra.data() + (size_t) i * 2 * longStride, longStride);
        else if (pieceTransformed)
            transformWindow (i, windowStart, 2 * shortSize, *shortPartitions.fft,
                             shortSpectra.data() + (size_t) i * 2 * shortPartitions.stride, shortPartitions.stride);
    }
}

const float* PartitionedConvolutionEngine::getPastSpectrum (int input, int64_t block) noexcept
{
    auto& l = shortPartitions;
    if (input < 0 || input >= maxInputs || block < 0 || l.maxAge < 1)
        return nullptr;

    const size_t index = (size_t) input * (size_t) l.maxAge + (size_t) (block % l.maxAge);
    float* spectrum = l.past.data() + index * 2 * l.stride;
    if (l.blocks[index] != block)
    {
        // The window of the partition's own samples and the partition's before it.
        const int64_t first = (block - 1) * l.size;
        const bool held = first >= (partitionCount - 1) * (int64_t) longSize && first + 2 * l.size <= getPieceStart();
        const bool silent = ! held || lastSound[(size_t) input] < first;
        if (! silent)
            transformWindow (input, first, 2 * l.size, *l.fft, spectrum, l.stride);
        l.silent[index] = silent ? 1 : 0;
        l.blocks[index] = block;
    }
    return l.silent[index] != 0 ? nullptr : spectrum;
}

const float* PartitionedConvolutionEngine::getCompletedLongSpectrum (int input) noexcept
{
    if (input < 0 || input >= maxInputs)
        return nullptr;

    float* spectrum = longSpectra.data() + (size_t) input * 2 * longStride;
    if (completedPartition[(size_t) input] != partitionCount)
    {
        const int64_t first = (partitionCount - 1) * (int64_t) longSize;
        const bool isLive = lastSound[(size_t) input] >= first;
        if (isLive)
            transformWindow (input, first, 2 * longSize, *longFft, spectrum, longStride);
        completedLive[(size_t) input] = isLive ? 1 : 0;
        completedPartition[(size_t) input] = partitionCount;
    }
    return completedLive[(size_t) input] != 0 ? spectrum : nullptr;
}

void PartitionedConvolutionEngine::advance() noexcept
{
    if (pieceLength < 1)
        return;

    // A transformed short piece that completes a short partition leaves that window's spectrum for the sets' next
    // pieces; otherwise the window is transformed when a set first asks for it.
    if (pieceTransformed)
    {
        auto& shorts = shortPartitions;
        const int64_t end = getPieceStart() + pieceLength;
        if (shorts.maxAge > 0 && end % shorts.size == 0)
        {
            const int64_t block = end / shorts.size - 1;
            const size_t bytes = sizeof (float) * 2 * shorts.stride;
            for (int i = 0; i < inputsInUse; ++i)
            {
                const size_t index = (size_t) i * (size_t) shorts.maxAge + (size_t) (block % shorts.maxAge);
                if (live[(size_t) i] != 0)
                    std::memcpy (shorts.past.data() + index * 2 * shorts.stride, shortSpectra.data() + (size_t) i * 2 * shorts.stride,
                                 bytes);
                shorts.silent[index] = live[(size_t) i] != 0 ? 0 : 1;
                shorts.blocks[index] = block;
            }
        }
    }

    position += pieceLength;
    pieceLength = 0;
    if (position < longSize)
        return;

    position = 0;
    ++partitionCount;

    const size_t b = (size_t) longSize;
    // The partition that has just become the previous one starts here; the window now reaches back one more.
    const int64_t previousStart = (partitionCount - 1) * (int64_t) longSize;
    for (int i = 0; i < inputsInUse; ++i)
    {
        if (windowDirty[(size_t) i] == 0)
            continue;

        float* w = windows.data() + (size_t) i * windowStride;
        if (lastSound[(size_t) i] >= previousStart - (int64_t) longSize)
        {
            std::memcpy (w, w + b, sizeof (float) * b);
        }
        else
        {
            // Silent for two long partitions: whatever is left is below the threshold; start the next sound from
            // clean zeros.
            std::fill (w, w + b, 0.0f);
            windowDirty[(size_t) i] = 0;
        }
        std::fill (w + b, w + 2 * b, 0.0f);
    }
}
} // namespace arv

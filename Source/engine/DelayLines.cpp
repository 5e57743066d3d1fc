#include "DelayLines.h"

#include "EightLaneSupport.h"
#include "Float4.h"
#include "ReflectionPathKernel.h"

#include <algorithm>
#include <atomic>

namespace arv
{
namespace
{
// Whether runs of eight-tap reads may use the eight-lane kernel (the same values, twice as many at a time): asked on
// the set-up thread by the first prepare, read by the audio thread.
std::atomic<bool> eightLaneReads { false };
} // namespace

void DelayLines::prepare (int numLines, int length, int guard)
{
    eightLaneReads.store (processorRunsEightLanes(), std::memory_order_relaxed);

    lineLength = std::max (2, length);
    guardLength = std::clamp (guard, 0, lineLength);
    lineStride = lineLength + guardLength;
    storage.assign ((size_t) std::max (0, numLines) * (size_t) lineStride, 0.0f);
}

void DelayLines::release()
{
    storage = {};
    lineLength = guardLength = lineStride = 0;
}

void DelayLines::write (int line, int position, const float* in, int count) noexcept
{
    auto* samples = getLine (line);
    for (int done = 0; done < count;)
    {
        const auto at = (position + done) % lineLength;
        const auto run = std::min (count - done, lineLength - at);
        if (in != nullptr)
            std::copy (in + done, in + done + run, samples + at);
        else
            std::fill (samples + at, samples + at + run, 0.0f);

        // The part that lands in the first guard samples goes into the guard too.
        if (at < guardLength)
        {
            const auto mirrored = std::min (run, guardLength - at);
            std::copy (samples + at, samples + at + mirrored, samples + lineLength + at);
        }
        done += run;
    }
}

void DelayLines::clear() noexcept { std::fill (storage.begin(), storage.end(), 0.0f); }

namespace
{
/** Reads whose kernels lie inside the line, four at a time: out[j] from x[j] .. x[j + taps - 1]. Each lane sums its taps
    in the order DelayLines::dot does, so the values are the same as one read at a time. The number of taps is a
    constant here, so that the weights stay in registers. */
template <int taps, bool adding> int readInside (const float* x, const float* weights, float gain, float* out, int count) noexcept
{
    Float4 w[taps];
    for (int k = 0; k < taps; ++k)
        w[k] = Float4::broadcast (weights[k]);
    const auto g = Float4::broadcast (gain);

    int j = 0;
    for (; j + 4 <= count; j += 4)
    {
        auto sum = Float4::zero();
        for (int k = 0; k < taps; ++k)
            sum = sum + w[k] * Float4::load (x + j + k);
        if constexpr (adding)
            (Float4::load (out + j) + sum * g).store (out + j);
        else
            sum.store (out + j);
    }
    return j;
}

template <bool adding> int readInside (const float* x, const FractionalDelay::Kernel& kernel, float gain, float* out, int count) noexcept
{
    switch (kernel.count)
    {
        case 8: return readInside<8, adding> (x, kernel.taps, gain, out, count);
        case 6: return readInside<6, adding> (x, kernel.taps, gain, out, count);
        case 4: return readInside<4, adding> (x, kernel.taps, gain, out, count);
        case 2: return readInside<2, adding> (x, kernel.taps, gain, out, count);
        default: return 0;
    }
}
} // namespace

template <bool adding>
void DelayLines::run (const float* line, int length, DelayReadPoint start, const FractionalDelay::Kernel* kernel, float gain, float* out,
                      int count) noexcept
{
    const auto store = [&] (int j, float value) noexcept
    {
        if constexpr (adding)
            out[j] += value * gain;
        else
            out[j] = value;
    };

    // On a sample exactly: the samples themselves.
    if (start.fraction == 0.0f || kernel == nullptr)
    {
        for (int j = 0, index = start.index; j < count; index = 0)
        {
            const auto n = std::min (count - j, length - index);
            for (int i = 0; i < n; ++i)
                store (j + i, line[index + i]);
            j += n;
        }
        return;
    }

    // Where the kernel of the first read begins.
    auto first = start.index + kernel->first;
    if (first < 0)
        first += length;

    for (int j = 0; j < count;)
    {
        const auto inside = std::min (count - j, length - kernel->count + 1 - first);
        if (inside <= 0)
        {
            // A kernel that crosses the line's end.
            store (j++, dot (line, length, first, *kernel));
            if (++first == length)
                first = 0;
            continue;
        }

        int i = 0;
        if constexpr (! adding)
            if (kernel->count == 8 && eightLaneReads.load (std::memory_order_relaxed))
                i = readThroughKernelEightLanes (line + first, kernel->taps, out + j, inside);
        i += readInside<adding> (line + first + i, *kernel, gain, out + j + i, inside - i);
        for (; i < inside; ++i)
            store (j + i, dot (line, length, first + i, *kernel));
        j += inside;
        first += inside;
    }
}

void DelayLines::readRun (const float* line, int length, DelayReadPoint start, float* out, int count) noexcept
{
    const auto kernel = FractionalDelay::lineKernel (start.fraction, start.after);
    run<false> (line, length, start, &kernel, 1.0f, out, count);
}

void DelayLines::readRun (const float* line, int length, DelayReadPoint start, const FractionalDelay::Kernel& kernel, float* out,
                          int count) noexcept
{
    run<false> (line, length, start, &kernel, 1.0f, out, count);
}

void DelayLines::addRun (const float* line, int length, DelayReadPoint start, float gain, float* out, int count) noexcept
{
    const auto kernel = FractionalDelay::lineKernel (start.fraction, start.after);
    run<true> (line, length, start, &kernel, gain, out, count);
}
} // namespace arv

#pragma once

#include "FractionalDelay.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace arv
{
/** A read position on a circular line: the sample it falls on, the fraction of the way to the next one, and how many
    samples after that one have been written (the band-limited read keeps its kernel to those). */
struct DelayReadPoint
{
    int index = 0;
    float fraction = 0.0f;
    int after = FractionalDelay::reach;
};

/** The line kernel of a delay at rest, made again only when its read point's fraction or the samples written after
    it move: a reader that keeps one per delay pays for the kernel once, not every block. */
class RestingKernel
{
public:
    const FractionalDelay::Kernel& at (DelayReadPoint point) noexcept
    {
        if (point.fraction != fraction || point.after != after)
        {
            kernel = FractionalDelay::lineKernel (point.fraction, point.after);
            fraction = point.fraction;
            after = point.after;
        }
        return kernel;
    }

private:
    FractionalDelay::Kernel kernel {};
    float fraction = -1.0f;
    int after = 0;
};

/**
    Equal circular delay lines in one block of memory, read between samples through band-limited kernels
    (FractionalDelay): a delay's fraction of a sample does not dull the treble.

    The owner keeps its own write position and delays; this type holds the samples and does the wrapped
    fractional read that every delaying engine needs. A read reaches up to FractionalDelay::reach - 1 samples before
    its point and as far after it as has been written, so a line holds its longest delay plus that reach. prepare
    allocates (set-up thread); nothing else does, so the rest may run on the audio thread.
*/
class DelayLines
{
public:
    /**
        Set-up thread: numLines lines of length samples each (at least 2), all silent. With a guard, each line is
        followed by a copy of its first guard samples, kept current by write: a run of reads may then go up to guard
        samples past the line's end without wrapping.
    */
    void prepare (int numLines, int length, int guard = 0);

    /** Set-up thread: gives the memory back; the lines are empty until the next prepare. */
    void release();

    /** Set-up or audio thread: silence in every line. */
    void clear() noexcept;

    int getLength() const noexcept { return lineLength; }

    /** The samples of one line (0..numLines-1). */
    float* getLine (int line) noexcept { return storage.data() + (size_t) line * (size_t) lineStride; }
    const float* getLine (int line) const noexcept { return storage.data() + (size_t) line * (size_t) lineStride; }

    /** count samples into a line from position on, wrapping at its end (and keeping its guard current); in may be
        null for silence. */
    void write (int line, int position, const float* in, int count) noexcept;

    /** The index after index, back to 0 at the end of a line of this length. */
    static int nextIndex (int index, int length) noexcept { return index + 1 < length ? index + 1 : 0; }

    /**
        A read position, usually a write position minus a delay and so as much as one line before 0, as a point
        on a line of this length. Positions further out are wrapped by division. The index is wrapped after the
        rounding: a position a hair below the length can round to exactly the length.
    */
    static DelayReadPoint wrap (double position, int length) noexcept { return wrapPosition (position, length); }

    /** The same in single precision, for an engine that keeps its read positions in float. */
    static DelayReadPoint wrap (float position, int length) noexcept { return wrapPosition (position, length); }

    /**
        The point `delay` samples (0 or more) behind `newest`, the position of the sample written last: the read point
        with as many samples after it as the delay leaves.
    */
    static DelayReadPoint behind (double newest, double delay, int length) noexcept { return behindPosition (newest, delay, length); }

    /** The same in single precision, for an engine that keeps its read positions in float. */
    static DelayReadPoint behind (float newest, float delay, int length) noexcept { return behindPosition (newest, delay, length); }

    /** The line's value at the point, read through the band-limited kernel (the sample itself at a fraction of 0). */
    static float read (const float* line, int length, DelayReadPoint point) noexcept
    {
        if (point.fraction == 0.0f)
            return line[point.index];
        const auto kernel = FractionalDelay::lineKernel (point.fraction, point.after);
        return dot (line, length, point.index + kernel.first, kernel);
    }

    /**
        count reads from the point on, one sample further each time: what read gives sample by sample for a delay
        that stays where it is (the same values), four at a time where the kernel does not cross the line's end. The
        line must already hold every sample read.
    */
    static void readRun (const float* line, int length, DelayReadPoint start, float* out, int count) noexcept;

    /** The same with the point's kernel (FractionalDelay::lineKernel of its fraction and samples after), for a reader
        that reads one delay in several runs. */
    static void readRun (const float* line, int length, DelayReadPoint start, const FractionalDelay::Kernel& kernel, float* out,
                         int count) noexcept;

    /** The same reads, times gain, added to out. */
    static void addRun (const float* line, int length, DelayReadPoint start, float gain, float* out, int count) noexcept;

private:
    // Inline: the engines call these once per sample and line.
    template <typename Position> static DelayReadPoint wrapPosition (Position position, int length) noexcept
    {
        const auto len = (Position) length;
        if (position < Position (0))
            position += len;
        if (position < Position (0) || position >= len)
        {
            position = std::fmod (position, len);
            if (position < Position (0))
                position += len;
        }

        auto i = (int) position;
        const auto fraction = (float) (position - (Position) i);
        if (i >= length)
            i -= length;
        return { i, fraction };
    }

    template <typename Position> static DelayReadPoint behindPosition (Position newest, Position delay, int length) noexcept
    {
        auto point = wrapPosition (newest - delay, length);
        // Between two samples the later one is ceil (delay) behind the newest: that many have been written after it.
        point.after = delay < (Position) FractionalDelay::reach ? std::max (1, (int) std::ceil (delay)) : FractionalDelay::reach;
        return point;
    }

    /** The kernel's weighted sum from `first` (wrapped into the line) on. */
    static float dot (const float* line, int length, int first, const FractionalDelay::Kernel& kernel) noexcept
    {
        if (first < 0)
            first += length;
        float sum = 0.0f;
        if (first + kernel.count <= length)
        {
            for (int k = 0; k < kernel.count; ++k)
                sum += kernel.taps[k] * line[first + k];
            return sum;
        }
        for (int k = 0, i = first; k < kernel.count; ++k)
        {
            sum += kernel.taps[k] * line[i];
            if (++i == length)
                i = 0;
        }
        return sum;
    }

    template <bool adding>
    static void run (const float* line, int length, DelayReadPoint start, const FractionalDelay::Kernel* kernel, float gain, float* out,
                     int count) noexcept;

    std::vector<float> storage;
    int lineLength = 0;
    int guardLength = 0;
    int lineStride = 0;
};
} // namespace arv

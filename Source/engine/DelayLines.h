#pragma once

#include <cmath>
#include <vector>

namespace arv
{
/** A read position on a circular line: the sample it falls on and the fraction of the way to the next one. */
struct DelayReadPoint
{
    int index = 0;
    float fraction = 0.0f;
};

/**
    Equal circular delay lines in one block of memory, read between samples by linear interpolation.

    The owner keeps its own write position and delays; this type holds the samples and does the wrapped
    fractional read that every delaying engine needs. prepare allocates (set-up thread); nothing else does,
    so the rest may run on the audio thread.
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

    /** The line's value at the point, interpolated linearly toward the next sample. */
    static float read (const float* line, int length, DelayReadPoint point) noexcept
    {
        const auto next = nextIndex (point.index, length);
        return line[point.index] + (line[next] - line[point.index]) * point.fraction;
    }

    /**
        count reads from the point on, one sample further each time: what read gives sample by sample for a delay
        that stays where it is (the same values), four at a time where the line does not wrap. The line must
        already hold every sample read.
    */
    static void readRun (const float* line, int length, DelayReadPoint start, float* out, int count) noexcept;

private:
    // Inline: the engines call this once per sample and line.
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

    std::vector<float> storage;
    int lineLength = 0;
    int guardLength = 0;
    int lineStride = 0;
};
} // namespace arv

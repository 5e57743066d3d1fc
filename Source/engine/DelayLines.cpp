#include "DelayLines.h"

#include "Float4.h"

#include <algorithm>

namespace arv
{
void DelayLines::prepare (int numLines, int length, int guard)
{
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

void DelayLines::readRun (const float* line, int length, DelayReadPoint start, float* out, int count) noexcept
{
    const auto f = start.fraction;
    const auto fraction = Float4::broadcast (f);
    auto index = start.index;

    // On a sample exactly, a + (b - a) * 0 is a: a plain copy.
    if (f == 0.0f)
    {
        for (int j = 0; j < count;)
        {
            const auto run = std::min (count - j, length - index);
            std::copy (line + index, line + index + run, out + j);
            j += run;
            index = 0;
        }
        return;
    }

    for (int j = 0; j < count;)
    {
        // Up to the line's last sample, each read's two neighbours lie side by side.
        const auto run = std::min (count - j, length - 1 - index);
        int i = 0;
        for (; i + 4 <= run; i += 4)
        {
            const auto a = Float4::load (line + index + i);
            const auto b = Float4::load (line + index + i + 1);
            (a + (b - a) * fraction).store (out + j + i);
        }
        for (; i < run; ++i)
            out[j + i] = line[index + i] + (line[index + i + 1] - line[index + i]) * f;
        j += run;
        index += run;

        if (j < count)
        {
            out[j++] = line[length - 1] + (line[0] - line[length - 1]) * f;
            index = 0;
        }
    }
}
} // namespace arv

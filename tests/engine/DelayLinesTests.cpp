#include "engine/DelayLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace arv;

namespace
{
// The reads the renderer (double, floored) and the early reflections (float) did before they shared this type.
DelayReadPoint flooredDoubleRead (double position, int length)
{
    if (position < 0.0)
        position += (double) length;
    const double whole = std::floor (position);
    int index = (int) whole;
    if (index >= length)
        index -= length;
    return { index, (float) (position - whole) };
}

DelayReadPoint singleRead (float position, int length)
{
    if (position < 0.0f)
        position += (float) length;
    auto index = (int) position;
    const auto fraction = position - (float) index;
    if (index >= length)
        index -= length;
    return { index, fraction };
}
} // namespace

TEST (DelayLines, WrapSplitsPositionsIntoIndexAndFraction)
{
    struct Case
    {
        double position;
        int length;
        int index;
        float fraction;
    };
    const Case cases[] = {
        { 3.25, 8, 3, 0.25f },    { 0.0, 8, 0, 0.0f },  { -0.5, 8, 7, 0.5f },  { -7.75, 8, 0, 0.25f },
        { -1.0e-17, 8, 0, 0.0f }, // a tiny delay at write position 0 rounds to the length: index 0, never one past
        { 8.0, 8, 0, 0.0f },      { 11.5, 8, 3, 0.5f }, { -12.5, 8, 3, 0.5f }, { 1000.25, 8, 0, 0.25f },
    };

    for (const auto& c : cases)
    {
        const auto d = DelayLines::wrap (c.position, c.length);
        EXPECT_EQ (d.index, c.index) << c.position;
        EXPECT_FLOAT_EQ (d.fraction, c.fraction) << c.position;

        const auto f = DelayLines::wrap ((float) c.position, c.length);
        EXPECT_EQ (f.index, c.index) << c.position << " in float";
        EXPECT_FLOAT_EQ (f.fraction, c.fraction) << c.position << " in float";
    }
}

TEST (DelayLines, WrapMatchesTheEnginesEarlierReadsWithinOneTurn)
{
    // Every position a write position minus an in-range delay can give, on a sub-sample grid.
    constexpr int length = 37;
    for (int write = 0; write < length; ++write)
    {
        for (double delay = 0.0; delay <= length - 2; delay += 0.0625 + 1.0e-7)
        {
            const auto d = DelayLines::wrap ((double) write - delay, length);
            const auto old = flooredDoubleRead ((double) write - delay, length);
            ASSERT_EQ (d.index, old.index) << write << " - " << delay;
            ASSERT_EQ (d.fraction, old.fraction) << write << " - " << delay;

            const auto p = (float) write - (float) delay;
            const auto f = DelayLines::wrap (p, length);
            const auto oldF = singleRead (p, length);
            ASSERT_EQ (f.index, oldF.index) << write << " - " << delay << " in float";
            ASSERT_EQ (f.fraction, oldF.fraction) << write << " - " << delay << " in float";
        }
    }
}

TEST (DelayLines, ReadsBetweenSamplesKeepTheTreble)
{
    // A tone up to 16 kHz at 44.1 kHz read between its samples is that tone, delayed: within 3 % of its amplitude
    // (0.25 dB). Read linearly, 16 kHz lost 6 dB halfway between two samples. The reads straddle the line's end.
    constexpr double fs = 44100.0;
    constexpr int length = 64;
    for (const double hz : { 1000.0, 8000.0, 12000.0, 16000.0 })
    {
        const int newest = 5; // the samples after it were written a turn of the line earlier
        std::vector<float> line ((size_t) length);
        const auto tone = [hz] (double t) { return std::sin (2.0 * 3.141592653589793 * hz * t / fs + 0.3); };
        for (int n = 0; n < length; ++n)
            line[(size_t) n] = (float) tone (n <= newest ? n : n - length);

        for (double delay = 4.0; delay < 20.0; delay += 0.0625)
        {
            const auto value = DelayLines::read (line.data(), length, DelayLines::behind ((double) newest, delay, length));
            ASSERT_NEAR (value, tone ((double) newest - delay), 0.03) << hz << " Hz, " << delay << " samples behind";
        }
    }
}

TEST (DelayLines, AReadCloseToTheNewestSampleUsesOnlyWhatWasWritten)
{
    // Two lines alike up to the newest sample and different after it (what is there is a turn older): every read
    // less than the kernel's reach behind the newest gives the same value from both, between the neighbours it lies
    // between, and on a whole sample the sample itself.
    constexpr int length = 32, newest = 20;
    std::vector<float> a ((size_t) length), b ((size_t) length);
    for (int n = 0; n < length; ++n)
    {
        a[(size_t) n] = n <= newest ? (float) n : 1000.0f;
        b[(size_t) n] = n <= newest ? (float) n : -1000.0f;
    }
    for (double delay = 0.0; delay <= 6.0; delay += 0.125)
    {
        const auto point = DelayLines::behind ((double) newest, delay, length);
        const auto fromA = DelayLines::read (a.data(), length, point);
        ASSERT_EQ (fromA, DelayLines::read (b.data(), length, point)) << delay << " samples behind";
        // The line is a ramp: the read lands within a few hundredths of a sample of the point.
        ASSERT_NEAR (fromA, (double) newest - delay, 0.03) << delay << " samples behind";
    }
    EXPECT_EQ (DelayLines::read (a.data(), length, DelayLines::behind ((double) newest, 0.0, length)), (float) newest);
    EXPECT_EQ (DelayLines::read (a.data(), length, DelayLines::behind ((double) newest, 3.0, length)), (float) newest - 3.0f);
}

TEST (DelayLines, ARunOfReadsGivesWhatReadGivesOneByOne)
{
    // Runs that start anywhere, cross the end of the line any number of times, and land between samples or on one.
    // Prepared lines let the runs take the eight-lane kernel where the processor has one: it must give the same values.
    DelayLines prepared;
    prepared.prepare (1, 64);
    constexpr int length = 37;
    std::vector<float> line ((size_t) length);
    for (int i = 0; i < length; ++i)
        line[(size_t) i] = (float) (i * i % 7) - 2.5f;

    for (int index = 0; index < length; ++index)
        for (const float fraction : { 0.0f, 0.25f, 0.999f })
            for (const int count : { 1, 3, 4, 12, 13, 30, 37, 100 })
            {
                std::vector<float> run ((size_t) count);
                DelayLines::readRun (line.data(), length, { index, fraction }, run.data(), count);
                for (int j = 0; j < count; ++j)
                    ASSERT_EQ (run[(size_t) j], DelayLines::read (line.data(), length, { (index + j) % length, fraction }))
                        << index << " + " << fraction << ", read " << j << " of " << count;
            }
}

TEST (DelayLines, WritesWrapAndKeepTheGuardAsTheLinesStart)
{
    // Reads may run into the guard past the line's end and find the line's first samples there.
    constexpr int length = 10, guard = 4;
    DelayLines lines;
    lines.prepare (2, length, guard);
    std::vector<float> block (25);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (float) i + 1.0f;

    int position = 7;
    for (const int count : { 5, 1, 12, 7 })
    {
        lines.write (1, position, block.data(), count);
        for (int j = std::max (0, count - length); j < count; ++j) // a block longer than the line keeps its last samples
            ASSERT_EQ (lines.getLine (1)[(position + j) % length], block[(size_t) j]) << position << " + " << j;
        for (int g = 0; g < guard; ++g)
            ASSERT_EQ (lines.getLine (1)[length + g], lines.getLine (1)[g]) << "guard " << g << " after writing at " << position;
        position = (position + count) % length;
    }

    // Silence, and the line next to it untouched.
    lines.write (1, 8, nullptr, 6);
    for (const int i : { 8, 9, 0, 1, 2, 3 })
        EXPECT_EQ (lines.getLine (1)[i], 0.0f) << i;
    EXPECT_EQ (lines.getLine (1)[length], 0.0f);
    for (int i = 0; i < length + guard; ++i)
        EXPECT_EQ (lines.getLine (0)[i], 0.0f) << i;
}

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

TEST (DelayLines, FractionalDelayOfAnImpulseSplitsItBetweenNeighbours)
{
    DelayLines lines;
    lines.prepare (2, 8);
    ASSERT_EQ (lines.getLength(), 8);

    // An impulse written at 6 on line 1; line 0 stays silent. A reader at write position 1 with 2.25 samples of
    // delay straddles the end of the line.
    lines.getLine (1)[6] = 1.0f;
    lines.getLine (1)[7] = 0.0f;
    const auto p = DelayLines::wrap (1.0 - 2.25, 8);
    EXPECT_FLOAT_EQ (DelayLines::read (lines.getLine (1), 8, p), 0.25f);
    EXPECT_FLOAT_EQ (DelayLines::read (lines.getLine (1), 8, DelayLines::wrap (0.0 - 1.5, 8)), 0.5f);
    EXPECT_FLOAT_EQ (DelayLines::read (lines.getLine (0), 8, p), 0.0f);

    // The read past the last sample interpolates toward sample 0.
    lines.getLine (0)[0] = 4.0f;
    EXPECT_FLOAT_EQ (DelayLines::read (lines.getLine (0), 8, { 7, 0.25f }), 1.0f);

    lines.clear();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (lines.getLine (1)[i], 0.0f);
}

TEST (DelayLines, ARunOfReadsGivesWhatReadGivesOneByOne)
{
    // Runs that start anywhere, cross the end of the line any number of times, and land between samples or on one.
    constexpr int length = 13;
    std::vector<float> line ((size_t) length);
    for (int i = 0; i < length; ++i)
        line[(size_t) i] = (float) (i * i % 7) - 2.5f;

    for (int index = 0; index < length; ++index)
        for (const float fraction : { 0.0f, 0.25f, 0.999f })
            for (const int count : { 1, 3, 4, 12, 13, 30 })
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

#include "engine/RoomModeEqualizer.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace arv;

namespace
{
constexpr double fs = 48000.0;
constexpr int blockSize = 256;

// x position of a section's centre on the snapshot axis of a 500 Hz snapshot: 191 * i / 7.
int axisPointBelow (int section) { return (int) std::floor (191.0 * section / 7.0); }

/** A snapshot whose left curve is `db` around one section's centre and 0 dB elsewhere. */
RoomResponseSnapshot bumpAt (int section, float db)
{
    RoomResponseSnapshot s;
    s.maxFrequencyHz = 500.0f;
    s.valid = { true, false, false };
    const auto k = (size_t) axisPointBelow (section);
    s.curveDb[0][k] = db;
    s.curveDb[0][std::min (k + 1, (size_t) numRoomResponsePoints - 1)] = db;
    return s;
}

RoomResponseSnapshot flat (float db)
{
    RoomResponseSnapshot s;
    s.maxFrequencyHz = 500.0f;
    s.valid = { true, true, true };
    for (auto& curve : s.curveDb)
        curve.fill (db);
    return s;
}

/** Steady-state gain in dB of a sine at f through the equaliser, both channels checked alike. */
double measuredGainDb (RoomModeEqualizer& eq, double f, double seconds = 1.0)
{
    const int total = (int) (seconds * fs);
    juce::AudioBuffer<float> block (2, blockSize);
    double inEnergy = 0.0, outEnergy = 0.0;

    for (int start = 0; start < total; start += blockSize)
    {
        for (int j = 0; j < blockSize; ++j)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * f * (start + j) / fs);
            block.setSample (0, j, x);
            block.setSample (1, j, x);
        }

        const bool measure = start >= total / 2; // after gains, amount and filter states have settled
        if (measure)
            for (int j = 0; j < blockSize; ++j)
                inEnergy += (double) block.getSample (0, j) * block.getSample (0, j);

        eq.process (block, 0, blockSize);

        if (measure)
            for (int j = 0; j < blockSize; ++j)
            {
                outEnergy += (double) block.getSample (0, j) * block.getSample (0, j);
                EXPECT_EQ (block.getSample (0, j), block.getSample (1, j));
            }
    }

    return 10.0 * std::log10 (outEnergy / inEnergy);
}

void runBlocks (RoomModeEqualizer& eq, int blocks)
{
    juce::AudioBuffer<float> block (2, blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        block.clear();
        eq.process (block, 0, blockSize);
    }
}
} // namespace

TEST (RoomModeEqualizer, CentreFrequenciesSpanTwentyToFiveHundredHertz)
{
    const float expected[] = { 20.0f, 31.68f, 50.17f, 79.46f, 125.85f, 199.32f, 315.69f, 500.0f };
    for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
        EXPECT_NEAR (RoomModeEqualizer::centreFrequency (i), expected[i], 0.01f) << i;
}

TEST (RoomModeEqualizer, SingleTargetIsAppliedInProportionToTheAmount)
{
    struct Case
    {
        int section;
        float targetDb;
        float amount;
        double expectedDb;
    };
    const Case cases[] = {
        { 2, 6.0f, 3.0f, 6.0 },   // full modelled response at 50.17 Hz
        { 2, 6.0f, 1.5f, 3.0 },   // half of it
        { 5, -9.0f, 3.0f, -9.0 }, // a cut at 199.32 Hz
        { 0, 4.0f, 0.9f, 1.2 },   // default settings: 30 % of the response at 20 Hz
    };

    for (const auto& c : cases)
    {
        RoomModeEqualizer eq;
        eq.setMaxFrequency (500.0f);
        eq.prepare (fs);
        eq.setResponse (bumpAt (c.section, c.targetDb));
        EXPECT_NEAR (eq.getTargetDb (c.section), c.targetDb, 1e-5f);
        eq.setAmount (c.amount);
        EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (c.section)), c.expectedDb, 0.1)
            << "section " << c.section << " amount " << c.amount;
    }
}

TEST (RoomModeEqualizer, TargetIsTheMeanOfTheValidCurves)
{
    RoomResponseSnapshot s;
    s.maxFrequencyHz = 500.0f;
    s.valid = { true, false, true };
    const auto k = (size_t) axisPointBelow (3);
    s.curveDb[0][k] = s.curveDb[0][k + 1] = 6.0f;
    s.curveDb[1][k] = s.curveDb[1][k + 1] = 100.0f; // invalid centre: ignored
    s.curveDb[2][k] = s.curveDb[2][k + 1] = 2.0f;

    RoomModeEqualizer eq;
    eq.setResponse (s);
    EXPECT_NEAR (eq.getTargetDb (3), 4.0f, 1e-5f);
    EXPECT_EQ (eq.getTargetDb (2), 0.0f);
}

TEST (RoomModeEqualizer, NoValidCurveLeavesTheFilterTransparent)
{
    RoomModeEqualizer eq;
    eq.prepare (fs);
    eq.setResponse (bumpAt (2, 6.0f));

    auto none = flat (10.0f);
    none.valid = { false, false, false };
    eq.setResponse (none);
    for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
        EXPECT_EQ (eq.getTargetDb (i), 0.0f);

    eq.setAmount (3.0f);
    juce::AudioBuffer<float> block (2, blockSize);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int b = 0; b < 20; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < blockSize; ++j)
                block.setSample (ch, j, noise (rng));
        juce::AudioBuffer<float> input (block);
        eq.process (block, 0, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < blockSize; ++j)
                ASSERT_NEAR (block.getSample (ch, j), input.getSample (ch, j), 1e-6f);
    }
}

TEST (RoomModeEqualizer, AmountZeroLeavesTheBufferBitIdentical)
{
    RoomModeEqualizer eq;
    eq.prepare (fs);
    eq.setResponse (flat (6.0f));
    eq.setAmount (3.0f);
    runBlocks (eq, 20);

    // Fade out: once the smoothed amount has decayed the equaliser must not touch a single bit.
    eq.setAmount (0.0f);
    runBlocks (eq, 200); // 1.07 s, far beyond the 20 ms glide down to 0.00001

    juce::AudioBuffer<float> block (2, blockSize);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < blockSize; ++j)
            block.setSample (ch, j, noise (rng));
    juce::AudioBuffer<float> input (block);

    eq.process (block, 0, blockSize);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (block.getReadPointer (ch), input.getReadPointer (ch), sizeof (float) * blockSize), 0);
    for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
        EXPECT_EQ (eq.getSmoothedGainDb (i), 0.0f);
}

TEST (RoomModeEqualizer, OnlySectionsAtOrBelowTheMaximumFrequencyMove)
{
    RoomModeEqualizer eq;
    eq.setMaxFrequency (100.0f);
    eq.prepare (fs); // the smoothed maximum frequency starts at its target
    eq.setResponse (flat (6.0f));
    eq.setAmount (3.0f);
    runBlocks (eq, 100);

    for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
    {
        if (RoomModeEqualizer::centreFrequency (i) <= 100.0f)
            EXPECT_NEAR (eq.getSmoothedGainDb (i), 6.0f, 0.01f) << i;
        else
            EXPECT_EQ (eq.getSmoothedGainDb (i), 0.0f) << i;
    }

    // Lowering the limit further lets the sections above it glide back to 0 dB.
    eq.setMaxFrequency (40.0f);
    runBlocks (eq, 100);
    EXPECT_NEAR (eq.getSmoothedGainDb (1), 6.0f, 0.01f);
    EXPECT_NEAR (eq.getSmoothedGainDb (2), 0.0f, 0.01f);
    EXPECT_NEAR (eq.getSmoothedGainDb (3), 0.0f, 0.01f);
}

TEST (RoomModeEqualizer, SectionGainsAreLimited)
{
    struct Case
    {
        float targetDb;
        double expectedDb;
    };
    for (const auto& c : { Case { 40.0f, RoomModeEqualizer::maxSectionGainDb }, Case { -60.0f, RoomModeEqualizer::minSectionGainDb } })
    {
        RoomModeEqualizer eq;
        eq.setMaxFrequency (500.0f);
        eq.prepare (fs);
        eq.setResponse (bumpAt (4, c.targetDb));
        eq.setAmount (3.0f);
        EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (4)), c.expectedDb, 0.1) << c.targetDb;
    }
}

TEST (RoomModeEqualizer, BroadResponsesAddUpAcrossOverlappingSections)
{
    // Eight sections of Q 0.707 spaced 0.66 octave apart overlap strongly, so a response that is
    // +3 dB everywhere is applied as far more than +3 dB in the middle of the range. The figures
    // below are what the filter design really gives (measured once with sines, 48 kHz).
    RoomModeEqualizer eq;
    eq.setMaxFrequency (500.0f);
    eq.prepare (fs);
    eq.setResponse (flat (3.0f));
    eq.setAmount (3.0f);

    struct Point
    {
        double hz;
        double expectedDb;
    };
    const Point points[] = { { 20.0, 6.61 }, { 79.46, 9.91 }, { 199.32, 9.59 }, { 500.0, 6.62 }, { 2000.0, 0.62 } };
    for (const auto& p : points)
        EXPECT_NEAR (measuredGainDb (eq, p.hz), p.expectedDb, 0.05) << p.hz << " Hz";
}

TEST (RoomModeEqualizer, NonFiniteValuesNeverReachTheOutput)
{
    RoomModeEqualizer eq;
    eq.setMaxFrequency (500.0f);
    eq.prepare (fs);
    eq.setResponse (bumpAt (2, 6.0f));

    // A NaN target keeps the section's previous target; NaN settings keep the previous ones.
    auto broken = bumpAt (2, std::numeric_limits<float>::quiet_NaN());
    eq.setResponse (broken);
    EXPECT_NEAR (eq.getTargetDb (2), 6.0f, 1e-5f);
    eq.setAmount (3.0f);
    eq.setAmount (std::numeric_limits<float>::quiet_NaN());
    eq.setMaxFrequency (std::numeric_limits<float>::quiet_NaN());

    // A NaN and an infinity in the input: every output sample stays finite, and the next block
    // is filtered normally again instead of staying silent.
    juce::AudioBuffer<float> block (2, blockSize);
    for (int b = 0; b < 40; ++b)
    {
        for (int j = 0; j < blockSize; ++j)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * 50.17 * (b * blockSize + j) / fs);
            block.setSample (0, j, x);
            block.setSample (1, j, x);
        }
        if (b == 20)
        {
            block.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
            block.setSample (1, 10, std::numeric_limits<float>::infinity());
        }

        eq.process (block, 0, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < blockSize; ++j)
                ASSERT_TRUE (std::isfinite (block.getSample (ch, j))) << "block " << b << " sample " << j;
    }

    EXPECT_NEAR (measuredGainDb (eq, 50.17), 6.0, 0.1);
}

TEST (RoomModeEqualizer, ProcessesOnlyTheGivenRange)
{
    RoomModeEqualizer eq;
    eq.prepare (fs);
    eq.setResponse (flat (6.0f));
    eq.setAmount (3.0f);

    juce::AudioBuffer<float> block (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < 64; ++j)
            block.setSample (ch, j, 1.0f);

    eq.process (block, 32, 1000); // cut to samples 32..63
    for (int ch = 0; ch < 2; ++ch)
    {
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ (block.getSample (ch, j), 1.0f);
        EXPECT_NE (block.getSample (ch, 32), 1.0f);
    }

    juce::AudioBuffer<float> mono (1, 64);
    mono.clear();
    eq.process (mono, 0, 64); // fewer than two channels: nothing to do, no crash
}

TEST (RoomModeEqualizer, ProcessDoesNotAllocate)
{
    RoomModeEqualizer eq;
    eq.prepare (fs);
    eq.setResponse (flat (4.0f));
    eq.setAmount (2.0f);
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    block.setSample (0, 0, 1.0f);

    arv::test::AllocationCounter counter;
    for (int b = 0; b < 8; ++b)
    {
        eq.setAmount (b < 4 ? 2.0f : 0.0f);
        eq.setMaxFrequency (200.0f);
        eq.process (block, 0, blockSize);
    }
    EXPECT_EQ (counter.count(), 0);
}

TEST (RoomModeEqualizer, SampleRatesBelowOneKilohertzCountAsOneKilohertz)
{
    // One block of 10 samples at 1000 Hz is half of the 20 ms time constant: e = 1 - exp (-0.5).
    RoomModeEqualizer eq;
    eq.prepare (500.0);
    eq.setResponse (flat (6.0f));
    eq.setAmount (3.0f);
    juce::AudioBuffer<float> block (2, 10);
    block.clear();
    eq.process (block, 0, 10);

    const auto e = 1.0 - std::exp (-0.5);
    EXPECT_NEAR (eq.getSmoothedGainDb (0), 3.0 * e / 3.0 * 6.0 * e, 1e-4);
}

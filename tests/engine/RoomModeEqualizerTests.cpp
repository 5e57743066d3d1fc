#include "engine/Double2.h"
#include "engine/EightLaneSupport.h"
#include "engine/RoomModeEqualizer.h"
#include "engine/RoomModeSectionPipeline.h"
#include "support/AllocationCounter.h"
#include "support/SignalDifference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace arv;

namespace
{
constexpr double equaliserRate = 48000.0;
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
    const int total = (int) (seconds * equaliserRate);
    juce::AudioBuffer<float> block (2, blockSize);
    double inEnergy = 0.0, outEnergy = 0.0;

    for (int start = 0; start < total; start += blockSize)
    {
        for (int j = 0; j < blockSize; ++j)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * f * (start + j) / equaliserRate);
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
        eq.prepare (equaliserRate);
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
    eq.prepare (equaliserRate);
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
    eq.prepare (equaliserRate);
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

TEST (RoomModeEqualizer, LowSectionsAddNoRoundingNoiseAtAnyRate)
{
    // The same noise twice, once changed in its last bits (2e-7 of each sample), through a response with every section
    // moving: the two outputs may differ by about as much as the inputs do. Sections a few thousandths from the unit
    // circle that filtered in single precision gave differences of 4e-4 at 48 kHz and 3e-3 at 192 kHz instead.
    const auto render = [] (double rate, float change)
    {
        RoomModeEqualizer eq;
        eq.prepare (rate);
        RoomResponseSnapshot s;
        s.maxFrequencyHz = 500.0f;
        s.valid = { true, true, true };
        for (auto& curve : s.curveDb)
            for (size_t i = 0; i < curve.size(); ++i)
                curve[i] = 6.0f * std::sin (0.2f * (float) i);
        eq.setResponse (s);
        eq.setAmount (3.0f);
        eq.setMaxFrequency (500.0f);

        std::mt19937 rng (11);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f), bits (-0.5f, 0.5f);
        std::vector<float> out;
        juce::AudioBuffer<float> block (2, blockSize);
        for (int b = 0; b < (int) (2.0 * rate) / blockSize; ++b)
        {
            for (int j = 0; j < blockSize; ++j)
            {
                const auto x = noise (rng) * (1.0f + change * bits (rng));
                block.setSample (0, j, x);
                block.setSample (1, j, x);
            }
            eq.process (block, 0, blockSize);
            out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + blockSize);
        }
        return out;
    };

    for (const double rate : { 48000.0, 192000.0 })
    {
        const auto reference = render (rate, 0.0f);
        const auto changed = render (rate, 2.0e-7f);
        EXPECT_LT (arv::test::SignalDifference().add (reference, changed, reference.size() / 2).ratio(), 1.0e-6) << rate << " Hz";
    }
}

TEST (RoomModeEqualizer, AboveTheMaximumFrequencyTheResponseStaysFlat)
{
    // A flat +3 dB response applied only up to a maximum frequency: the centres at or below it get +3 dB, and from
    // the first centre above it upward the sections' skirts must cancel out to within 0.5 dB of flat.
    for (const float maxHz : { 100.0f, 300.0f })
    {
        RoomModeEqualizer eq;
        eq.setMaxFrequency (maxHz);
        eq.prepare (equaliserRate); // the smoothed maximum frequency starts at its target
        eq.setResponse (flat (3.0f));
        eq.setAmount (3.0f);

        double firstAbove = 0.0;
        for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
        {
            const auto f = RoomModeEqualizer::centreFrequency (i);
            if (f <= maxHz)
                EXPECT_NEAR (measuredGainDb (eq, f), 3.0, 0.5) << maxHz << " Hz limit, centre " << f;
            else if (firstAbove == 0.0)
                firstAbove = f;
        }

        for (double f = firstAbove; f < 20000.0; f *= std::pow (2.0, 1.0 / 3.0))
            EXPECT_NEAR (measuredGainDb (eq, f), 0.0, 0.5) << maxHz << " Hz limit, at " << f << " Hz";
    }

    // Lowering the limit lets the centres above it glide back to flat.
    RoomModeEqualizer eq;
    eq.setMaxFrequency (100.0f);
    eq.prepare (equaliserRate);
    eq.setResponse (flat (3.0f));
    eq.setAmount (3.0f);
    runBlocks (eq, 100);
    eq.setMaxFrequency (40.0f);
    runBlocks (eq, 100);
    EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (1)), 3.0, 0.5);
    EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (2)), 0.0, 0.5);
    EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (3)), 0.0, 0.5);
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
        eq.prepare (equaliserRate);
        eq.setResponse (bumpAt (4, c.targetDb));
        eq.setAmount (3.0f);
        EXPECT_NEAR (measuredGainDb (eq, RoomModeEqualizer::centreFrequency (4)), c.expectedDb, 0.1) << c.targetDb;
    }
}

TEST (RoomModeEqualizer, BroadResponsesAreAppliedAtTheirOwnLevel)
{
    // Eight sections of Q 0.707 spaced 0.66 octave apart overlap strongly; a response that is flat across the
    // range must still come out at its own level, at every centre and between them, not as the sum of the
    // overlapping sections.
    for (const float level : { 3.0f, -6.0f, 9.0f })
    {
        RoomModeEqualizer eq;
        eq.setMaxFrequency (500.0f);
        eq.prepare (equaliserRate);
        eq.setResponse (flat (level));
        eq.setAmount (3.0f);

        for (int i = 0; i < RoomModeEqualizer::numSections; ++i)
        {
            const auto f = RoomModeEqualizer::centreFrequency (i);
            EXPECT_NEAR (measuredGainDb (eq, f), level, 0.5) << level << " dB at the centre " << f << " Hz";
            if (i + 1 < RoomModeEqualizer::numSections)
            {
                const auto between = std::sqrt ((double) f * RoomModeEqualizer::centreFrequency (i + 1));
                EXPECT_NEAR (measuredGainDb (eq, between), level, 1.0) << level << " dB between centres, " << between << " Hz";
            }
        }
    }
}

TEST (RoomModeEqualizer, NonFiniteValuesNeverReachTheOutput)
{
    RoomModeEqualizer eq;
    eq.setMaxFrequency (500.0f);
    eq.prepare (equaliserRate);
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
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * 50.17 * (b * blockSize + j) / equaliserRate);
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
    eq.prepare (equaliserRate);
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
    eq.prepare (equaliserRate);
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
    EXPECT_EQ (counter.lockCount(), 0);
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

    // The amount has moved to 3 e, so the wanted response is 6 e at every centre; section 0 has moved by e toward
    // its solved gain for that response at 1000 Hz.
    const auto e = 1.0 - std::exp (-0.5);
    RoomModeEqualizer reference;
    reference.prepare (1000.0);
    std::array<float, RoomModeEqualizer::numSections> wanted;
    for (int i = 0; i < RoomModeEqualizer::numSections; ++i) // the default maximum frequency, 300 Hz
        wanted[(size_t) i] = RoomModeEqualizer::centreFrequency (i) <= 300.0f ? (float) (3.0 * e / 3.0 * 6.0) : 0.0f;
    EXPECT_NEAR (eq.getSmoothedGainDb (0), e * reference.solveSectionGains (wanted)[0], 1e-4);

    // Exactly as at 1000 Hz, sample for sample.
    RoomModeEqualizer atOneKilohertz;
    atOneKilohertz.prepare (1000.0);
    atOneKilohertz.setResponse (flat (6.0f));
    atOneKilohertz.setAmount (3.0f);
    juce::AudioBuffer<float> a (2, 10), b (2, 10);
    b.clear();
    atOneKilohertz.process (b, 0, 10); // the same first block as above
    for (int k = 0; k < 5; ++k)
    {
        for (auto* buffer : { &a, &b })
            for (int ch = 0; ch < 2; ++ch)
                for (int j = 0; j < 10; ++j)
                    buffer->setSample (ch, j, (float) std::sin (0.3 * (10 * k + j)));
        eq.process (a, 0, 10);
        atOneKilohertz.process (b, 0, 10);
        for (int j = 0; j < 10; ++j)
            ASSERT_EQ (a.getSample (0, j), b.getSample (0, j));
    }
}

TEST (RoomModeEqualizer, SectionsRunAlikeInPairsAndInFours)
{
    // The sections' pipeline in pairs of doubles and, where the processor runs the eight-lane kernels, in fours: the
    // same values to the last bit, for blocks shorter than the pipeline and longer, with states carried from block to
    // block, and a non-finite input stopped in both alike.
    if (! processorRunsEightLanes())
        GTEST_SKIP() << "this processor does not run the eight-lane kernels";

    std::mt19937 rng (5);
    std::uniform_real_distribution<double> coefficient (-0.9, 0.9);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    SectionLanes pairs;
    for (int lane = 0; lane < SectionLanes::count; ++lane)
    {
        pairs.b0[lane] = 1.0 + 0.1 * coefficient (rng);
        pairs.b1[lane] = coefficient (rng);
        pairs.b2[lane] = 0.5 * coefficient (rng);
        pairs.a1[lane] = coefficient (rng);
        pairs.a2[lane] = 0.5 * coefficient (rng);
        pairs.s1[lane] = 0.01 * coefficient (rng);
        pairs.s2[lane] = 0.01 * coefficient (rng);
    }
    auto fours = pairs;

    for (const int n : { 1, 3, 7, 8, 64, 5, 300 })
    {
        std::vector<float> left ((size_t) n), right ((size_t) n);
        for (int j = 0; j < n; ++j)
        {
            left[(size_t) j] = sample (rng);
            right[(size_t) j] = sample (rng);
        }
        if (n == 64)
            left[10] = std::numeric_limits<float>::infinity();
        auto leftFours = left, rightFours = right;

        runSectionPipeline<Double2> (pairs, left.data(), right.data(), n);
        runSectionPipelineEightLanes (fours, leftFours.data(), rightFours.data(), n);
        for (int j = 0; j < n; ++j)
        {
            ASSERT_EQ (leftFours[(size_t) j], left[(size_t) j]) << "block of " << n << ", sample " << j;
            ASSERT_EQ (rightFours[(size_t) j], right[(size_t) j]) << "block of " << n << ", sample " << j;
        }
        for (int lane = 0; lane < SectionLanes::count; ++lane)
        {
            ASSERT_EQ (std::memcmp (&fours.s1[lane], &pairs.s1[lane], sizeof (double)), 0) << "block of " << n << ", lane " << lane;
            ASSERT_EQ (std::memcmp (&fours.s2[lane], &pairs.s2[lane], sizeof (double)), 0) << "block of " << n << ", lane " << lane;
        }
    }
}

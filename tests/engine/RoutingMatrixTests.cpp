/*
 * Exercises RoutingMatrix as an audio processor. Inputs pass through per-route gain, polarity and
 * delay plus a per-speaker alignment delay, and are summed into speaker feeds that trail by
 * feedLagSamples. Changes to gain, delay, solo and mute glide over a ramp. render drives process
 * in blocks as a host would and copies the feeds out, so the tests set routes, call prepare and
 * then render. They pin down clamping and ignored indices, the exact ramp shape, delay timing and
 * the delay line's wraparound, block-size and null-input handling, the absence of allocation,
 * non-finite samples, and the treble kept by short fractional delays.
 */
#include "engine/RoutingMatrix.h"
#include "support/AllocationCounter.h"
#include "support/BadSamples.h"
#include "support/BandLevels.h"
#include "support/RelativeDelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

using namespace arv;

namespace
{
using Signals = std::vector<std::vector<float>>;

/** Runs whole signals through the matrix in blocks; returns the feeds of the first numFeeds speakers. */
Signals render (RoutingMatrix& matrix, const Signals& inputs, int numFeeds, int blockSize, float inputGain = 1.0f)
{
    // An empty input set gives zero length and empty feeds without ever calling process.
    const auto length = inputs.empty() ? 0 : (int) inputs[0].size();
    Signals feeds ((size_t) numFeeds, std::vector<float> ((size_t) length, 0.0f));
    // Re-aimed at each block's start so process sees only that block. The last block is shorter
    // when length is not a multiple of blockSize; e.g. 600 samples in blocks of 256 gives 256, 256
    // and 88.
    std::vector<const float*> pointers (inputs.size());

    for (int start = 0; start < length; start += blockSize)
    {
        const auto n = std::min (blockSize, length - start);
        for (size_t i = 0; i < inputs.size(); ++i)
            pointers[i] = inputs[i].data() + start;
        matrix.process (pointers.data(), (int) inputs.size(), n, inputGain);

        // Copies out only the first numFeeds speakers. Feeds past the matrix's speaker count can
        // still be read and checked for silence, as the first test does with 64.
        for (int s = 0; s < numFeeds; ++s)
            for (int j = 0; j < n; ++j)
                feeds[(size_t) s][(size_t) (start + j)] = matrix.getSpeakerFeeds().getSample (s, j);
    }
    return feeds;
}

Signals silence (int numInputs, int length) { return Signals ((size_t) numInputs, std::vector<float> ((size_t) length, 0.0f)); }

Signals constant (int numInputs, int length, float value)
{
    return Signals ((size_t) numInputs, std::vector<float> ((size_t) length, value));
}

RouteInfo route (float gainDb, float delaySeconds = 0.0f, bool inverted = false, bool active = true)
{
    RouteInfo r;
    r.active = active;
    r.gainDb = gainDb;
    r.delaySeconds = delaySeconds;
    r.polarityInverted = inverted;
    return r;
}

// Converts decibels to linear amplitude, 10^(dB/20); -6.02 dB gives about 0.5.
float dbToGain (float db) { return std::pow (10.0f, db * 0.05f); }

// Every feed runs this far behind its routes' delays.
constexpr int lag = RoutingMatrix::feedLagSamples;

/** A signal `samples` later, silent before, as long as it was. */
std::vector<float> laggedBy (const std::vector<float>& x, int samples)
{
    // Samples before `samples` stay zero, matching a feed that has nothing to output during its
    // lag.
    std::vector<float> y (x.size(), 0.0f);
    for (size_t j = (size_t) samples; j < x.size(); ++j)
        y[j] = x[j - (size_t) samples];
    return y;
}
} // namespace

TEST (RoutingMatrix, DefaultRoutingPassesTheFirstTwoInputsBitExact)
{
    auto matrix = std::make_unique<RoutingMatrix>();
    // The default is 16 inputs and 2 speakers, with only the diagonal routes 0 -> 0 and 1 -> 1 at
    // 0 dB.
    EXPECT_EQ (matrix->getInputCount(), 16);
    EXPECT_EQ (matrix->getSpeakerCount(), 2);
    EXPECT_TRUE (matrix->getRoute (0, 0).active);
    EXPECT_TRUE (matrix->getRoute (1, 1).active);
    EXPECT_FALSE (matrix->getRoute (1, 0).active);
    EXPECT_FALSE (matrix->getRoute (2, 2).active);

    matrix->prepare (48000.0, 256);

    Signals inputs (16, std::vector<float> (600));
    for (size_t i = 0; i < inputs.size(); ++i)
        for (size_t j = 0; j < inputs[i].size(); ++j)
            inputs[i][j] = std::sin (0.37f * (float) j + (float) i) * (0.1f + 0.05f * (float) i);

    // Sample for sample, the feeds' lag behind.
    const auto feeds = render (*matrix, inputs, 64, 256);
    // EXPECT_EQ on whole vectors demands bit-exact equality, so a 0 dB route with no delay changes
    // no bit of any sample.
    EXPECT_EQ (feeds[0], laggedBy (inputs[0], lag));
    EXPECT_EQ (feeds[1], laggedBy (inputs[1], lag));
    for (size_t s = 2; s < feeds.size(); ++s)
        EXPECT_EQ (feeds[s], std::vector<float> (600, 0.0f)) << "speaker " << s;
}

TEST (RoutingMatrix, SettersClampAndIgnoreOutOfRangeIndices)
{
    RoutingMatrix matrix;

    struct Case
    {
        RouteInfo in;
        float gainDb, delaySeconds;
    };
    // Gain clamps to -60..12 dB and delay to 0..0.5 s: -80 dB is stored as -60, 0.7 s as 0.5 and
    // -1 s as 0.
    const std::vector<Case> cases {
        { route (-80.0f), -60.0f, 0.0f },    { route (20.0f), 12.0f, 0.0f },         { route (0.0f, 0.7f), 0.0f, 0.5f },
        { route (0.0f, -1.0f), 0.0f, 0.0f }, { route (-3.5f, 0.25f), -3.5f, 0.25f },
    };
    for (const auto& c : cases)
    {
        matrix.setRoute (5, 7, c.in);
        const auto stored = matrix.getRoute (5, 7);
        EXPECT_EQ (stored.gainDb, c.gainDb);
        EXPECT_EQ (stored.delaySeconds, c.delaySeconds);
    }

    // linearGain is derived: 0 when inactive whatever the gain, signed by polarity.
    matrix.setRoute (3, 3, route (6.0f, 0.0f, false, false));
    EXPECT_EQ (matrix.getRoute (3, 3).linearGain, 0.0f);
    EXPECT_EQ (matrix.getRoute (3, 3).gainDb, 6.0f);
    matrix.setRoute (3, 3, route (-6.0f, 0.0f, true));
    // -6 dB is 10^(-0.3), about 0.501187, negated by the inverted polarity.
    EXPECT_NEAR (matrix.getRoute (3, 3).linearGain, -0.501187f, 1e-5f);

    // Out of range: ignored on writing, zero on reading.
    matrix.setRoute (64, 0, route (3.0f));
    matrix.setRoute (0, -1, route (3.0f));
    EXPECT_FALSE (RoutingMatrix::isValidRoute (64, 0));
    EXPECT_FALSE (matrix.getRoute (-1, 0).active);
    EXPECT_EQ (matrix.getRoute (0, 64).linearGain, 0.0f);
    // Route (0, 0) keeps its default 0 dB because the write to speaker -1 was dropped rather than
    // landing on a neighbouring slot.
    EXPECT_EQ (matrix.getRoute (0, 0).gainDb, 0.0f);

    // The alignment delay clamps to 0..0.06 s, so 0.1 s is stored as 0.06.
    matrix.setAlignmentDelay (4, 0.1f);
    EXPECT_EQ (matrix.getAlignmentDelay (4), 0.06f);
    matrix.setAlignmentDelay (4, -1.0f);
    EXPECT_EQ (matrix.getAlignmentDelay (4), 0.0f);

    matrix.setSpeakerSolo (64, true);
    matrix.setSpeakerMute (-1, true);
    EXPECT_FALSE (matrix.getSpeakerState (64).solo);

    // Inputs clamp to at most 64 and speakers to at least 0. setInputCount then changes the inputs
    // alone.
    matrix.setChannelCounts (100, -3);
    EXPECT_EQ (matrix.getInputCount(), 64);
    EXPECT_EQ (matrix.getSpeakerCount(), 0);
    matrix.setChannelCounts (6, 8);
    matrix.setInputCount (3);
    EXPECT_EQ (matrix.getInputCount(), 3);
    EXPECT_EQ (matrix.getSpeakerCount(), 8);

    // 70 inputs clamp to 64. Route (3, 3), set active above, is off afterwards, so routes from
    // before do not survive default routing.
    matrix.applyDefaultRouting (70, 3, true);
    EXPECT_EQ (matrix.getInputCount(), 64);
    EXPECT_EQ (matrix.getSpeakerCount(), 3);
    EXPECT_TRUE (matrix.getRoute (2, 2).active);
    EXPECT_FALSE (matrix.getRoute (3, 3).active);
}

TEST (RoutingMatrix, NonFiniteSettingsKeepThePreviousValue)
{
    RoutingMatrix matrix;
    matrix.setRoute (0, 0, route (-6.0f, 0.1f));
    matrix.setAlignmentDelay (0, 0.02f);

    // NaN gain and infinite delay leave the stored -6 dB and 0.1 s, yet polarity is still taken
    // from the new settings.
    matrix.setRoute (0, 0, route (std::nanf (""), std::numeric_limits<float>::infinity(), true));
    const auto stored = matrix.getRoute (0, 0);
    EXPECT_EQ (stored.gainDb, -6.0f);
    EXPECT_EQ (stored.delaySeconds, 0.1f);
    EXPECT_TRUE (stored.polarityInverted);

    matrix.setRoute (0, 0, route (-std::numeric_limits<float>::infinity(), std::nanf ("")));
    EXPECT_EQ (matrix.getRoute (0, 0).gainDb, -6.0f);

    matrix.setAlignmentDelay (0, std::nanf (""));
    EXPECT_EQ (matrix.getAlignmentDelay (0), 0.02f);

    matrix.prepare (48000.0, 64);
    // 9000 samples cover the 0.1 s route delay plus the 0.02 s alignment (5760 samples at 48 kHz)
    // and the lag, so the last sample shows the settled -6 dB gain.
    const auto feeds = render (matrix, constant (2, 9000, 1.0f), 2, 64);
    for (auto v : feeds[0])
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_NEAR (feeds[0].back(), dbToGain (-6.0f), 1e-6f);
}

TEST (RoutingMatrix, InactiveInvertedAndSummedRoutes)
{
    RoutingMatrix matrix;
    matrix.setChannelCounts (3, 3);
    matrix.clearRoutes();
    matrix.setRoute (0, 0, route (-6.0206f, 0.0f, true));     // inverted half
    matrix.setRoute (1, 1, route (0.0f, 0.0f, false, false)); // inactive
    matrix.setRoute (0, 2, route (0.0f));                     // two inputs summed
    matrix.setRoute (2, 2, route (-6.0206f));
    matrix.prepare (48000.0, 128);

    Signals inputs { std::vector<float> (300), std::vector<float> (300), std::vector<float> (300) };
    for (size_t j = 0; j < 300; ++j)
    {
        inputs[0][j] = std::sin (0.1f * (float) j);
        inputs[1][j] = 1.0f;
        inputs[2][j] = std::cos (0.05f * (float) j);
    }

    // Input gain 2 scales every route. The inverted -6.0206 dB route (about 0.5) gives -1 times
    // input 0, and speaker 2 sums 2 times input 0 with 1 times input 2.
    const auto feeds = render (matrix, inputs, 3, 128, 2.0f);
    // Checked from the lag on with no allowance for a ramp, so settings made before prepare apply
    // at once.
    for (size_t j = lag; j < 300; ++j)
    {
        EXPECT_NEAR (feeds[0][j], -inputs[0][j - lag], 1e-5f);
        EXPECT_EQ (feeds[1][j], 0.0f);
        EXPECT_NEAR (feeds[2][j], 2.0f * inputs[0][j - lag] + inputs[2][j - lag], 1e-5f);
    }
}

TEST (RoutingMatrix, GainRampReachesItsTargetAfterExactlyTheRampLengthInEqualSteps)
{
    // The ramp lasts 20 ms: 960 samples at 48 kHz and 882 at 44.1 kHz.
    for (const auto& [rate, expectedLength] : std::vector<std::pair<double, int>> { { 48000.0, 960 }, { 44100.0, 882 } })
    {
        RoutingMatrix matrix;
        matrix.prepare (rate, 100);
        ASSERT_EQ (matrix.getRampLength(), expectedLength);
        // Settles the default 0 dB route so the ramp starts from gain 1. With a constant input,
        // the lag does not show in the values.
        render (matrix, constant (1, 200, 1.0f), 1, 100);

        matrix.setRoute (0, 0, route (-6.02f));
        const auto target = dbToGain (-6.02f);
        const auto out = render (matrix, constant (1, 2 * expectedLength, 1.0f), 1, 100)[0];

        // The gain moves by one equal step per sample; e.g. at 48 kHz the step is about (0.5 - 1)
        // / 960, roughly -0.00052.
        const auto step = (target - 1.0f) / (float) expectedLength;
        for (int k = 0; k < expectedLength - 1; ++k)
        {
            const auto previous = k == 0 ? 1.0f : out[(size_t) k - 1];
            ASSERT_NEAR (out[(size_t) k] - previous, step, 2e-6f) << "sample " << k << " at " << rate;
            ASSERT_NE (out[(size_t) k], target);
        }
        // Sample length - 1 must equal the target exactly rather than approach it by accumulated
        // steps, and the gain holds there afterwards.
        EXPECT_EQ (out[(size_t) expectedLength - 1], target) << rate;
        EXPECT_EQ (out.back(), target) << rate;
    }
}

TEST (RoutingMatrix, AChangeDuringARampStartsAFullRampFromTheCurrentValue)
{
    RoutingMatrix matrix;
    matrix.prepare (48000.0, 100);
    matrix.setRoute (0, 0, route (-12.0f));
    auto out = render (matrix, constant (1, 500, 1.0f), 1, 100)[0];
    // 500 of the 960 ramp samples have passed, so the gain lies between 1 and the -12 dB target.
    const auto midway = out.back();
    ASSERT_LT (midway, 1.0f);
    ASSERT_GT (midway, dbToGain (-12.0f));

    matrix.setRoute (0, 0, route (6.0f));
    out = render (matrix, constant (1, 1000, 1.0f), 1, 100)[0];
    const auto target = dbToGain (6.0f);
    // The new ramp starts from the midway value and takes a full 960 steps toward +6 dB, not just
    // the 460 samples left of the old ramp.
    EXPECT_NEAR (out[0] - midway, (target - midway) / 960.0f, 1e-6f);
    EXPECT_LT (out[958], target);
    EXPECT_EQ (out[959], target);
}

TEST (RoutingMatrix, SoloAndMuteDecideWhichSpeakersSound)
{
    struct Case
    {
        std::vector<int> solo, mute;
        std::vector<bool> audible;
    };
    // A speaker sounds when it is not muted and either nothing is soloed or it is soloed; e.g.
    // solo {1, 2} with mute {2} leaves only speaker 1.
    const std::vector<Case> cases {
        { {}, {}, { true, true, true, true } },
        { { 3 }, {}, { false, false, false, true } },
        { {}, { 1 }, { true, false, true, true } },
        { { 1 }, { 1 }, { false, false, false, false } }, // mute wins over solo
        { { 1, 2 }, { 2 }, { false, true, false, false } },
    };

    for (const auto& c : cases)
    {
        RoutingMatrix matrix;
        matrix.applyDefaultRouting (4, 4, true);
        matrix.prepare (48000.0, 128);
        for (auto s : c.solo)
            matrix.setSpeakerSolo (s, true);
        for (auto s : c.mute)
            matrix.setSpeakerMute (s, true);

        const auto feeds = render (matrix, constant (4, 1200, 1.0f), 4, 128);
        for (size_t s = 0; s < 4; ++s)
        {
            EXPECT_EQ (feeds[s].back(), c.audible[s] ? 1.0f : 0.0f) << "speaker " << s;
            // Solo and mute set after prepare fade over the same 960-sample ramp, so sample 959
            // already holds the final value.
            EXPECT_EQ (feeds[s][959], feeds[s].back()) << "speaker " << s;
            if (! c.audible[s])
            {
                EXPECT_GT (feeds[s][lag], 0.9f) << "a speaker fades rather than cuts, speaker " << s;
            }
        }
    }

    // Clearing brings everything back.
    RoutingMatrix matrix;
    matrix.setSpeakerSolo (0, true);
    matrix.setSpeakerMute (1, true);
    matrix.clearSoloMute();
    EXPECT_FALSE (matrix.getSpeakerState (0).solo);
    EXPECT_FALSE (matrix.getSpeakerState (1).mute);
}

TEST (RoutingMatrix, MuteBeforePrepareIsSilentFromTheFirstSample)
{
    RoutingMatrix matrix;
    // A mute set before prepare applies from the first sample with no fade, while the unmuted
    // speaker reaches 1 at the lag.
    matrix.setSpeakerMute (1, true);
    matrix.prepare (48000.0, 64);
    const auto feeds = render (matrix, constant (2, 64, 1.0f), 2, 64);
    EXPECT_EQ (feeds[0][lag], 1.0f);
    EXPECT_EQ (feeds[1], std::vector<float> (64, 0.0f));
}

TEST (RoutingMatrix, ImpulseArrivesAfterRouteAndAlignmentDelay)
{
    struct Case
    {
        float routeDelay, alignment;
        int expectedSample;
    };
    // Route and alignment delays add. At 48 kHz, 0.01 s is 480 samples, adding 0.005 s gives 720,
    // and 0.5 + 0.06 s gives 26880; each impulse then arrives the lag later.
    for (const auto& c : std::vector<Case> { { 0.01f, 0.0f, 480 }, { 0.01f, 0.005f, 720 }, { 0.0f, 0.06f, 2880 }, { 0.5f, 0.06f, 26880 } })
    {
        RoutingMatrix matrix;
        matrix.setRoute (0, 0, route (0.0f, c.routeDelay));
        matrix.setAlignmentDelay (0, c.alignment);
        matrix.prepare (48000.0, 512);

        auto inputs = silence (1, c.expectedSample + 600);
        inputs[0][0] = 1.0f;
        const auto out = render (matrix, inputs, 1, 512)[0];
        for (size_t j = 0; j < out.size(); ++j)
            ASSERT_NEAR (out[j], j == (size_t) (c.expectedSample + lag) ? 1.0f : 0.0f, 1e-6f) << "sample " << j;
    }
}

TEST (RoutingMatrix, DelayChangeGlidesTheReadPositionOverTheRamp)
{
    RoutingMatrix matrix;
    matrix.prepare (48000.0, 128);

    // On a ramp signal the read gives the ramp's value at the read point: output = x(n - delay - lag).
    Signals inputs { std::vector<float> (4000) };
    for (size_t j = 0; j < inputs[0].size(); ++j)
        inputs[0][j] = 0.001f * (float) j;

    const Signals head { std::vector<float> (inputs[0].begin(), inputs[0].begin() + 1024) };
    const Signals tail { std::vector<float> (inputs[0].begin() + 1024, inputs[0].end()) };
    // The first 1024 samples run at zero delay, so the line already holds past signal when the
    // delay changes.
    render (matrix, head, 1, 128);

    matrix.setRoute (0, 0, route (0.0f, 0.01f));
    const auto out = render (matrix, tail, 1, 128)[0];
    for (size_t k = 0; k < out.size(); ++k)
    {
        // The 480-sample target is reached in 960 samples at 0.5 sample per sample, starting at
        // the first: k = 0 reads 0.5 sample back and k = 959 reaches 480.
        const auto delaySamples = std::min ((float) (k + 1) * 0.5f, 480.0f);
        ASSERT_NEAR (out[k], 0.001f * ((float) (1024 + k) - delaySamples - (float) lag), 2e-4f) << "sample " << k;
    }
}

TEST (RoutingMatrix, GlidesAndSteadyRoutesCarryOnAcrossTheEndOfTheLine)
{
    struct Case
    {
        const char* what;
        int samplesBeforeWrap;
        float presetDelay, newDelay, newGainDb;
    };
    std::vector<Case> cases {
        { "delay glide across the end", 50, 0.0f, 0.01f, -6.0f },
        { "gain glide across the end", 300, 0.0100104f, 0.0100104f, -6.0f },
    };
    // Fractional delays whose block reads end one sample either side of the line's end.
    for (int samplesBeforeWrap = 1178 - lag; samplesBeforeWrap <= 1188 - lag; ++samplesBeforeWrap)
        cases.push_back ({ "steady delay across the end", samplesBeforeWrap, 0.0f, 0.0100104f, 0.0f });

    for (const auto& c : cases)
    {
        RoutingMatrix matrix;
        matrix.setRoute (0, 0, route (0.0f, c.presetDelay));
        matrix.prepare (48000.0, 128);
        const auto lineLength = matrix.getDelayLineLength();
        // After head samples, the write position sits samplesBeforeWrap short of the line's end,
        // so the wrap falls that far into the second render. In the first two cases this happens
        // while the ramp is still running.
        const auto head = lineLength - c.samplesBeforeWrap;

        // On a ramp signal the read gives the ramp's value at the read point: output = gain * x(n - delay - lag).
        Signals inputs { std::vector<float> ((size_t) head + 3000) };
        for (size_t j = 0; j < inputs[0].size(); ++j)
            inputs[0][j] = 0.001f * (float) j;
        render (matrix, { std::vector<float> (inputs[0].begin(), inputs[0].begin() + head) }, 1, 128);

        matrix.setRoute (0, 0, route (c.newGainDb, c.newDelay));
        const auto out = render (matrix, { std::vector<float> (inputs[0].begin() + head, inputs[0].end()) }, 1, 128)[0];

        const auto startDelay = c.presetDelay * 48000.0f, endDelay = c.newDelay * 48000.0f;
        const auto targetGain = dbToGain (c.newGainDb);
        auto gain = 1.0f, delay = startDelay;
        // Models the ramp as the gain-ramp test shows it: 959 equal steps of gain and delay, then
        // both at their targets from sample 959 on.
        for (size_t k = 0; k < out.size(); ++k)
        {
            if (k < 959)
            {
                gain += (targetGain - 1.0f) / 960.0f;
                delay += (endDelay - startDelay) / 960.0f;
            }
            else
            {
                gain = targetGain;
                delay = endDelay;
            }
            ASSERT_NEAR (out[k], gain * 0.001f * ((float) (head + (int) k) - delay - (float) lag), 5e-5f)
                << c.what << " " << c.samplesBeforeWrap << ", sample " << k;
        }
    }
}

TEST (RoutingMatrix, ReadPositionJustBelowTheLineEndWrapsIntoTheLine)
{
    // A delay of a tiny fraction of a sample, read from a block that starts the lag past the line's start, puts the
    // read position a hair below the line length, which rounds to the length itself; on the last input that would
    // read past the storage.
    for (auto delaySeconds : { 1.0e-9f, 1.0e-20f })
    {
        RoutingMatrix matrix;
        // All 64 inputs are present so that the single route reads from input 63's line.
        matrix.setChannelCounts (64, 1);
        matrix.clearRoutes();
        matrix.setRoute (63, 0, route (0.0f, delaySeconds));
        matrix.prepare (48000.0, 512);
        const auto length = matrix.getDelayLineLength();

        auto inputs = silence (64, 2 * length + 10);
        inputs[63][0] = 1.0f;
        inputs[63][(size_t) length] = 0.5f; // the write position is back at 0 here
        Signals head, tail;
        for (const auto& in : inputs)
        {
            // The first lag samples go through in one block of exactly lag samples, so the next
            // block starts the lag past the line's start.
            head.emplace_back (in.begin(), in.begin() + lag);
            tail.emplace_back (in.begin() + lag, in.end());
        }
        auto out = render (matrix, head, 1, lag)[0];
        const auto rest = render (matrix, tail, 1, 512)[0];
        out.insert (out.end(), rest.begin(), rest.end());

        // The impulse at sample 0 arrives after the lag, and the one written when the position
        // returns to 0 arrives one line length later. The samples after the two impulses are
        // checked through their sum.
        EXPECT_NEAR (out[lag], 1.0f, 1e-3f) << delaySeconds;
        EXPECT_NEAR (out[(size_t) length + lag], 0.5f, 1e-3f) << delaySeconds;
        EXPECT_NEAR (out[lag + 1] + out[(size_t) length + lag + 1], 0.0f, 1e-3f) << delaySeconds;
    }
}

TEST (RoutingMatrix, BlocksAreLimitedToThePreparedSizeAndNothingSoundsBeforePrepare)
{
    // An unprepared matrix leaves a zero-length feed buffer, whatever the call.
    RoutingMatrix unprepared;
    const std::vector<float> ones (64, 1.0f);
    const float* onesPointers[] = { ones.data(), ones.data() };
    unprepared.process (onesPointers, 2, 64, 1.0f);
    EXPECT_EQ (unprepared.getSpeakerFeeds().getNumSamples(), 0);

    RoutingMatrix matrix;
    matrix.setRoute (0, 0, route (0.0f, 64.0f / 48000.0f));
    matrix.prepare (48000.0, 64);

    // Only 64 of these 128 samples are consumed, so the impulse comes out at the start of the next block, the lag in.
    std::vector<float> input (128, 0.0f);
    input[0] = 1.0f;
    const float* pointers[] = { input.data() };
    matrix.process (pointers, 1, 128, 1.0f);
    // The feed buffer holds only the prepared 64 samples, even though 128 were passed.
    EXPECT_EQ (matrix.getSpeakerFeeds().getNumSamples(), 64);

    std::vector<float> zeros (64, 0.0f);
    pointers[0] = zeros.data();
    matrix.process (pointers, 1, 64, 1.0f);
    EXPECT_NEAR (matrix.getSpeakerFeeds().getSample (0, lag), 1.0f, 1e-6f);

    // Null inputs are silent; a null input array renders silence.
    const float* nullInputs[] = { nullptr, nullptr };
    matrix.process (nullInputs, 2, 64, 1.0f);
    matrix.process (nullptr, 2, 64, 1.0f);
    // Both calls must render silence. The impulse has already passed, so any nonzero sample would
    // have come from the null inputs.
    for (int j = 0; j < 64; ++j)
        EXPECT_EQ (matrix.getSpeakerFeeds().getSample (0, j), 0.0f);
}

TEST (RoutingMatrix, ProcessAllocatesNothing)
{
    RoutingMatrix matrix;
    matrix.applyDefaultRouting (16, 16, true);
    for (int s = 0; s < 16; ++s)
        for (int i = 0; i < 16; ++i)
            matrix.setRoute (i, s, route (-6.0f, 0.001f * (float) (i + s)));
    matrix.prepare (48000.0, 128);

    auto inputs = constant (16, 128, 0.25f);
    std::vector<const float*> pointers;
    for (auto& in : inputs)
        pointers.push_back (in.data());

    // The solo and the new route, set after prepare, start gain and delay ramps, so the counted
    // blocks include ramp processing as well as steady state.
    matrix.setSpeakerSolo (3, true);
    matrix.setRoute (2, 2, route (3.0f, 0.2f, true));

    arv::test::AllocationCounter counter;
    // 20 blocks of 128 samples span 2560 samples, enough for the 960-sample ramps to finish, so
    // both ramping and settled blocks are counted.
    for (int block = 0; block < 20; ++block)
        matrix.process (pointers.data(), 16, 128, 1.0f);
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (RoutingMatrix, ANonFiniteInputSampleEntersTheDelayLineAsSilence)
{
    // Whatever a route reads from the line later must be finite, so the bad sample is stored as silence.
    for (const auto bad : arv::test::badSamples)
    {
        RoutingMatrix matrix;
        matrix.prepare (48000.0, 128);
        matrix.setRoute (0, 0, route (0.0f, 0.01f));
        auto inputs = constant (1, 48000, 0.25f);
        // With the 0.01 s route delay (480 samples), sample 1000 leaves at 1480 plus the lag,
        // between samples of the constant 0.25.
        inputs[0][1000] = bad;

        const auto feeds = render (matrix, inputs, 1, 128);
        for (size_t j = 0; j < feeds[0].size(); ++j)
            ASSERT_TRUE (std::isfinite (feeds[0][j])) << bad << " at sample " << j;
        EXPECT_EQ (feeds[0][1480 + lag], 0.0f) << "the bad sample arrives as silence, 10 ms later";
        // The final sample shows that the line carries on at 0.25 once the bad sample has passed.
        EXPECT_FLOAT_EQ (feeds[0][47999], 0.25f);
    }
}

TEST (RoutingMatrix, ShortAlignmentAndRouteDelaysKeepTheTrebleAndMoveTheFeedByThemselves)
{
    // An alignment or route delay of a quarter to three and three quarter samples, at the rates and in the calls hosts
    // use: every third octave from 1 to 16 kHz within 0.5 dB of the same feed undelayed, and the feed later by the
    // delay to within 0.05 sample. A fraction read closer to the newest sample than the kernel reaches loses treble:
    // half a sample, read there between its two neighbours alone, took 7.6 dB from the 16 kHz third octave at 44.1 kHz
    // and 1.3 dB at 96 kHz; two and a half samples, read through six taps, 0.9 dB.
    struct Host
    {
        double rate;
        int announced, call;
    };
    // Each host has a rate, the block size announced to prepare and the size of each process call;
    // e.g. 48 kHz announces 512 but calls with 37, and 96 kHz calls one sample at a time.
    const Host hosts[] { { 44100.0, 16384, 16384 }, { 48000.0, 512, 37 }, { 96000.0, 128, 1 } };
    const std::vector<double> centres { 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000 };
    constexpr int length = 256; // the feed is the kernel's few taps, a few samples in

    // Renders an impulse on the first of two inputs, with the delay put either into speaker 0's
    // alignment or into route 0 -> 0. A zero delay gives the reference feed.
    const auto feedFor = [&] (const Host& host, bool alignment, double delaySamples)
    {
        RoutingMatrix matrix;
        const auto seconds = (float) (delaySamples / host.rate);
        if (alignment)
            matrix.setAlignmentDelay (0, seconds);
        else
            matrix.setRoute (0, 0, route (0.0f, seconds));
        matrix.prepare (host.rate, host.announced);
        auto inputs = silence (2, length);
        inputs[0][0] = 1.0f;
        return render (matrix, inputs, 1, host.call)[0];
    };

    std::cout << "\n  Feed of a delayed route: the worst third octave from 1 to 16 kHz against the feed undelayed (dB), and "
                 "the delay it moved the feed by, less the delay asked for (samples)\n        ";
    for (const auto& host : hosts)
        std::cout << std::setw (15) << host.rate / 1000.0 << " kHz" << std::setw (19) << "";
    std::cout << "\n   delay";
    for (size_t h = 0; h < std::size (hosts); ++h)
        std::cout << std::setw (19) << "alignment" << std::setw (19) << "route";
    std::cout << "\n";

    // One row per quarter-sample delay. Each row holds one pair of band error and delay error for
    // each host and delay kind, in the loop order below, which is also the printed column order.
    std::vector<std::vector<std::pair<double, double>>> rows;
    for (const auto& host : hosts)
        for (const bool alignment : { true, false })
        {
            SCOPED_TRACE (testing::Message() << host.rate << " Hz, calls of " << host.call << ", " << (alignment ? "alignment" : "route"));
            const auto undelayed = feedFor (host, alignment, 0.0);
            const arv::test::BandLevels reference (undelayed, host.rate);
            for (int quarter = 1; quarter <= 15; ++quarter)
            {
                const auto delay = 0.25 * quarter;
                const auto feed = feedFor (host, alignment, delay);
                const arv::test::BandLevels levels (feed, host.rate);
                double worst = 0.0;
                for (const auto centre : centres)
                {
                    const auto db = arv::test::BandLevels::decibels (levels.thirdOctave (centre)) -
                                    arv::test::BandLevels::decibels (reference.thirdOctave (centre));
                    EXPECT_NEAR (db, 0.0, 0.5) << delay << " samples, " << centre << " Hz";
                    // Keeps the signed band difference of largest size, so the table shows whether
                    // treble was lost or gained.
                    worst = std::abs (db) > std::abs (worst) ? db : worst;
                }
                const auto moved = arv::test::relativeDelaySamples (feed, undelayed, host.rate);
                EXPECT_NEAR (moved, delay, 0.05) << delay << " samples";
                // Rows are created during the first host and delay-kind pass; later passes append
                // to them.
                if ((size_t) quarter > rows.size())
                    rows.emplace_back();
                rows[(size_t) quarter - 1].emplace_back (worst, moved - delay);
            }
        }

    // Prints the worst band error in dB to two decimals and the delay error in samples to three,
    // then restores the default float format at each line's end.
    for (size_t r = 0; r < rows.size(); ++r)
    {
        std::cout << std::fixed << std::setprecision (2) << std::setw (8) << 0.25 * (double) (r + 1);
        for (const auto& [worst, error] : rows[r])
            std::cout << std::setw (9) << worst << " dB" << std::setw (7) << std::setprecision (3) << error << std::setprecision (2);
        std::cout << std::defaultfloat << "\n";
    }
}

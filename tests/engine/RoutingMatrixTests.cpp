#include "engine/RoutingMatrix.h"
#include "support/AllocationCounter.h"
#include "support/BadSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace arv;

namespace
{
using Signals = std::vector<std::vector<float>>;

/** Runs whole signals through the matrix in blocks; returns the feeds of the first numFeeds speakers. */
Signals render (RoutingMatrix& matrix, const Signals& inputs, int numFeeds, int blockSize, float inputGain = 1.0f)
{
    const auto length = inputs.empty() ? 0 : (int) inputs[0].size();
    Signals feeds ((size_t) numFeeds, std::vector<float> ((size_t) length, 0.0f));
    std::vector<const float*> pointers (inputs.size());

    for (int start = 0; start < length; start += blockSize)
    {
        const auto n = std::min (blockSize, length - start);
        for (size_t i = 0; i < inputs.size(); ++i)
            pointers[i] = inputs[i].data() + start;
        matrix.process (pointers.data(), (int) inputs.size(), n, inputGain);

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

float dbToGain (float db) { return std::pow (10.0f, db * 0.05f); }
} // namespace

TEST (RoutingMatrix, DefaultRoutingPassesTheFirstTwoInputsBitExact)
{
    auto matrix = std::make_unique<RoutingMatrix>();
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

    const auto feeds = render (*matrix, inputs, 64, 256);
    EXPECT_EQ (feeds[0], inputs[0]);
    EXPECT_EQ (feeds[1], inputs[1]);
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
    EXPECT_NEAR (matrix.getRoute (3, 3).linearGain, -0.501187f, 1e-5f);

    // Out of range: ignored on writing, zero on reading.
    matrix.setRoute (64, 0, route (3.0f));
    matrix.setRoute (0, -1, route (3.0f));
    EXPECT_FALSE (RoutingMatrix::isValidRoute (64, 0));
    EXPECT_FALSE (matrix.getRoute (-1, 0).active);
    EXPECT_EQ (matrix.getRoute (0, 64).linearGain, 0.0f);
    EXPECT_EQ (matrix.getRoute (0, 0).gainDb, 0.0f);

    matrix.setAlignmentDelay (4, 0.1f);
    EXPECT_EQ (matrix.getAlignmentDelay (4), 0.06f);
    matrix.setAlignmentDelay (4, -1.0f);
    EXPECT_EQ (matrix.getAlignmentDelay (4), 0.0f);

    matrix.setSpeakerSolo (64, true);
    matrix.setSpeakerMute (-1, true);
    EXPECT_FALSE (matrix.getSpeakerState (64).solo);

    matrix.setChannelCounts (100, -3);
    EXPECT_EQ (matrix.getInputCount(), 64);
    EXPECT_EQ (matrix.getSpeakerCount(), 0);
    matrix.setChannelCounts (6, 8);
    matrix.setInputCount (3);
    EXPECT_EQ (matrix.getInputCount(), 3);
    EXPECT_EQ (matrix.getSpeakerCount(), 8);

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

    const auto feeds = render (matrix, inputs, 3, 128, 2.0f);
    for (size_t j = 0; j < 300; ++j)
    {
        EXPECT_NEAR (feeds[0][j], -inputs[0][j], 1e-5f);
        EXPECT_EQ (feeds[1][j], 0.0f);
        EXPECT_NEAR (feeds[2][j], 2.0f * inputs[0][j] + inputs[2][j], 1e-5f);
    }
}

TEST (RoutingMatrix, GainRampReachesItsTargetAfterExactlyTheRampLengthInEqualSteps)
{
    for (const auto& [rate, expectedLength] : std::vector<std::pair<double, int>> { { 48000.0, 960 }, { 44100.0, 882 } })
    {
        RoutingMatrix matrix;
        matrix.prepare (rate, 100);
        ASSERT_EQ (matrix.getRampLength(), expectedLength);
        render (matrix, constant (1, 200, 1.0f), 1, 100);

        matrix.setRoute (0, 0, route (-6.02f));
        const auto target = dbToGain (-6.02f);
        const auto out = render (matrix, constant (1, 2 * expectedLength, 1.0f), 1, 100)[0];

        const auto step = (target - 1.0f) / (float) expectedLength;
        for (int k = 0; k < expectedLength - 1; ++k)
        {
            const auto previous = k == 0 ? 1.0f : out[(size_t) k - 1];
            ASSERT_NEAR (out[(size_t) k] - previous, step, 2e-6f) << "sample " << k << " at " << rate;
            ASSERT_NE (out[(size_t) k], target);
        }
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
    const auto midway = out.back();
    ASSERT_LT (midway, 1.0f);
    ASSERT_GT (midway, dbToGain (-12.0f));

    matrix.setRoute (0, 0, route (6.0f));
    out = render (matrix, constant (1, 1000, 1.0f), 1, 100)[0];
    const auto target = dbToGain (6.0f);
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
            EXPECT_EQ (feeds[s][959], feeds[s].back()) << "speaker " << s;
            if (! c.audible[s])
            {
                EXPECT_GT (feeds[s][0], 0.9f) << "a speaker fades rather than cuts, speaker " << s;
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
    matrix.setSpeakerMute (1, true);
    matrix.prepare (48000.0, 64);
    const auto feeds = render (matrix, constant (2, 64, 1.0f), 2, 64);
    EXPECT_EQ (feeds[0].front(), 1.0f);
    EXPECT_EQ (feeds[1], std::vector<float> (64, 0.0f));
}

TEST (RoutingMatrix, ImpulseArrivesAfterRouteAndAlignmentDelay)
{
    struct Case
    {
        float routeDelay, alignment;
        int expectedSample;
    };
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
            ASSERT_NEAR (out[j], j == (size_t) c.expectedSample ? 1.0f : 0.0f, 1e-6f) << "sample " << j;
    }
}

TEST (RoutingMatrix, DelayChangeGlidesTheReadPositionOverTheRamp)
{
    RoutingMatrix matrix;
    matrix.prepare (48000.0, 128);

    // A ramp signal makes the linear interpolation exact: output = x(n - delay).
    Signals inputs { std::vector<float> (4000) };
    for (size_t j = 0; j < inputs[0].size(); ++j)
        inputs[0][j] = 0.001f * (float) j;

    const Signals head { std::vector<float> (inputs[0].begin(), inputs[0].begin() + 1024) };
    const Signals tail { std::vector<float> (inputs[0].begin() + 1024, inputs[0].end()) };
    render (matrix, head, 1, 128);

    matrix.setRoute (0, 0, route (0.0f, 0.01f));
    const auto out = render (matrix, tail, 1, 128)[0];
    for (size_t k = 0; k < out.size(); ++k)
    {
        const auto delaySamples = std::min ((float) (k + 1) * 0.5f, 480.0f);
        ASSERT_NEAR (out[k], 0.001f * ((float) (1024 + k) - delaySamples), 2e-4f) << "sample " << k;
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
    for (int samplesBeforeWrap = 1178; samplesBeforeWrap <= 1188; ++samplesBeforeWrap)
        cases.push_back ({ "steady delay across the end", samplesBeforeWrap, 0.0f, 0.0100104f, 0.0f });

    for (const auto& c : cases)
    {
        RoutingMatrix matrix;
        matrix.setRoute (0, 0, route (0.0f, c.presetDelay));
        matrix.prepare (48000.0, 128);
        const auto lineLength = matrix.getDelayLineLength();
        const auto head = lineLength - c.samplesBeforeWrap;

        // A ramp signal makes the linear interpolation exact: output = gain * x(n - delay).
        Signals inputs { std::vector<float> ((size_t) head + 3000) };
        for (size_t j = 0; j < inputs[0].size(); ++j)
            inputs[0][j] = 0.001f * (float) j;
        render (matrix, { std::vector<float> (inputs[0].begin(), inputs[0].begin() + head) }, 1, 128);

        matrix.setRoute (0, 0, route (c.newGainDb, c.newDelay));
        const auto out = render (matrix, { std::vector<float> (inputs[0].begin() + head, inputs[0].end()) }, 1, 128)[0];

        const auto startDelay = c.presetDelay * 48000.0f, endDelay = c.newDelay * 48000.0f;
        const auto targetGain = dbToGain (c.newGainDb);
        auto gain = 1.0f, delay = startDelay;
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
            ASSERT_NEAR (out[k], gain * 0.001f * ((float) (head + (int) k) - delay), 5e-5f)
                << c.what << " " << c.samplesBeforeWrap << ", sample " << k;
        }
    }
}

TEST (RoutingMatrix, ReadPositionJustBelowTheLineEndWrapsIntoTheLine)
{
    // A delay of a tiny fraction of a sample puts the read position a hair below the line length,
    // which rounds to the length itself; on the last input that would read past the storage.
    for (auto delaySeconds : { 1.0e-9f, 1.0e-20f })
    {
        RoutingMatrix matrix;
        matrix.setChannelCounts (64, 1);
        matrix.clearRoutes();
        matrix.setRoute (63, 0, route (0.0f, delaySeconds));
        matrix.prepare (48000.0, 512);
        const auto length = matrix.getDelayLineLength();

        auto inputs = silence (64, 2 * length + 10);
        inputs[63][0] = 1.0f;
        inputs[63][(size_t) length] = 0.5f; // the write position is back at 0 here
        const auto out = render (matrix, inputs, 1, 512)[0];

        EXPECT_NEAR (out[0], 1.0f, 1e-3f) << delaySeconds;
        EXPECT_NEAR (out[(size_t) length], 0.5f, 1e-3f) << delaySeconds;
        EXPECT_NEAR (out[1] + out[(size_t) length + 1], 0.0f, 1e-3f) << delaySeconds;
    }
}

TEST (RoutingMatrix, BlocksAreLimitedToThePreparedSizeAndNothingSoundsBeforePrepare)
{
    RoutingMatrix unprepared;
    const std::vector<float> ones (64, 1.0f);
    const float* onesPointers[] = { ones.data(), ones.data() };
    unprepared.process (onesPointers, 2, 64, 1.0f);
    EXPECT_EQ (unprepared.getSpeakerFeeds().getNumSamples(), 0);

    RoutingMatrix matrix;
    matrix.setRoute (0, 0, route (0.0f, 64.0f / 48000.0f));
    matrix.prepare (48000.0, 64);

    // Only 64 of these 128 samples are consumed, so the impulse comes out at the start of the next block.
    std::vector<float> input (128, 0.0f);
    input[0] = 1.0f;
    const float* pointers[] = { input.data() };
    matrix.process (pointers, 1, 128, 1.0f);
    EXPECT_EQ (matrix.getSpeakerFeeds().getNumSamples(), 64);

    std::vector<float> zeros (64, 0.0f);
    pointers[0] = zeros.data();
    matrix.process (pointers, 1, 64, 1.0f);
    EXPECT_NEAR (matrix.getSpeakerFeeds().getSample (0, 0), 1.0f, 1e-6f);

    // Null inputs are silent; a null input array renders silence.
    const float* nullInputs[] = { nullptr, nullptr };
    matrix.process (nullInputs, 2, 64, 1.0f);
    matrix.process (nullptr, 2, 64, 1.0f);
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

    matrix.setSpeakerSolo (3, true);
    matrix.setRoute (2, 2, route (3.0f, 0.2f, true));

    arv::test::AllocationCounter counter;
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
        inputs[0][1000] = bad;

        const auto feeds = render (matrix, inputs, 1, 128);
        for (size_t j = 0; j < feeds[0].size(); ++j)
            ASSERT_TRUE (std::isfinite (feeds[0][j])) << bad << " at sample " << j;
        EXPECT_EQ (feeds[0][1480], 0.0f) << "the bad sample arrives as silence, 10 ms later";
        EXPECT_FLOAT_EQ (feeds[0][47999], 0.25f);
    }
}

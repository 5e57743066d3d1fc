#include "engine/FractionalDelay.h"
#include "engine/HrirFilterSet.h"
#include "support/InterauralCues.h"
#include "support/SyntheticHrtf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr float degToRad = 3.1415927f / 180.0f;

NearestDirectionList listOfAngles (std::initializer_list<double> angles)
{
    NearestDirectionList list;
    resetNearestList (list);
    int i = 0;
    for (double a : angles)
    {
        list[(size_t) i].measurementIndex = i;
        list[(size_t) i].distance = a;
        ++i;
    }
    return list;
}

/** Measurement i has its impulse at tap i in both ears, so an interpolated response shows the weights tap by tap. */
std::shared_ptr<HrtfDataset> tapPerMeasurement (const std::vector<std::pair<float, float>>& directionsDeg, int irLength)
{
    std::vector<SyntheticMeasurement> ms;
    for (size_t i = 0; i < directionsDeg.size(); ++i)
    {
        SyntheticMeasurement m;
        m.azimuthDeg = directionsDeg[i].first;
        m.elevationDeg = directionsDeg[i].second;
        m.leftTap = m.rightTap = static_cast<int> (i);
        m.delayLeftSeconds = 0.001f * static_cast<float> (i);
        m.delayRightSeconds = 0.002f * static_cast<float> (i);
        ms.push_back (m);
    }
    return makeSyntheticHrtf (ms, irLength);
}

double magnitudeAt (const std::vector<float>& x, double frequency, double sampleRate)
{
    std::complex<double> sum;
    for (size_t n = 0; n < x.size(); ++n)
        sum += (double) x[n] * std::polar (1.0, -2.0 * 3.141592653589793 * frequency * (double) n / sampleRate);
    return std::abs (sum);
}
} // namespace

TEST (NeighbourWeights, FollowTheBlendRules)
{
    struct Case
    {
        const char* what;
        NearestDirectionList list;
        int available;
        float spacing;
        std::vector<float> expected;
    };

    const Case cases[] = {
        { "one neighbour only", listOfAngles ({ 0.3 }), 1, 0.0f, { 1.0f } },
        { "exact hit without ring spacing", listOfAngles ({ 0.0, 0.1, 0.2, 0.3 }), 4, 0.0f, { 1.0f } },
        { "two neighbours by inverse angle", listOfAngles ({ 0.1, 0.3 }), 2, 0.0f, { 0.75f, 0.25f } },
        { "three neighbours by inverse angle", listOfAngles ({ 0.1, 0.2, 0.4 }), 3, 0.0f, { 4.0f / 7.0f, 2.0f / 7.0f, 1.0f / 7.0f } },
        { "four: the farthest gets nothing", listOfAngles ({ 0.1, 0.2, 0.3, 0.4 }), 4, 0.0f, { 0.8901099f, 0.0989011f, 0.0109890f, 0.0f } },
        { "every nearer one as far as the farthest", listOfAngles ({ 0.5, 0.5, 0.5, 0.5 }), 4, 0.0f, { 1.0f } },
        { "all at the same point", listOfAngles ({ 0.0, 0.0, 0.0, 0.0 }), 4, 0.01f, { 1.0f } },
    };

    for (const auto& c : cases)
    {
        const auto w = computeNeighbourWeights (c.list, c.available, c.spacing);
        ASSERT_EQ (w.count, (int) c.expected.size() == 1 ? 1 : c.available) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR (w.weights[i], c.expected[i], 2.0e-6f) << c.what << ", neighbour " << i;
        for (size_t i = c.expected.size(); i < w.weights.size(); ++i)
            EXPECT_EQ (w.weights[i], 0.0f) << c.what;
    }
}

TEST (NeighbourWeights, RingSpacingKeepsAnExactHitBlended)
{
    // On a dense ring a source exactly on one measurement still takes some of its neighbours, so the response moves
    // smoothly as the head turns through the measured angles.
    const auto w = computeNeighbourWeights (listOfAngles ({ 0.0, 0.0175, 0.0175, 0.035, 0.035, 0.0525 }), 6, 0.0175f);
    EXPECT_GT (w.weights[0], w.weights[1]);
    EXPECT_GT (w.weights[1], 0.0f);
    EXPECT_EQ (w.weights[5], 0.0f);
    EXPECT_NEAR (std::accumulate (w.weights.begin(), w.weights.end(), 0.0f), 1.0f, 1.0e-6f);
}

TEST (InterpolateHrir, ExactHitReturnsTheMeasurementUnchanged)
{
    auto d = tapPerMeasurement ({ { 0, 0 }, { 30, 0 }, { 60, 0 }, { 90, 0 }, { -30, 0 }, { 0, 30 } }, 8);
    const auto pair = interpolateHrir (*d, 30.0f * degToRad, 0.0f);
    const auto& m = d->measurements[1];
    ASSERT_EQ (pair.left.size(), 8u);
    for (size_t n = 0; n < 8; ++n)
    {
        EXPECT_FLOAT_EQ (pair.left[n], m.irLeft[n]) << n;
        EXPECT_FLOAT_EQ (pair.right[n], m.irRight[n]) << n;
    }
    EXPECT_FLOAT_EQ (pair.delayLeft, m.delayLeft);
    EXPECT_FLOAT_EQ (pair.delayRight, m.delayRight);
}

TEST (InterpolateHrir, TwoNeighboursBlendByInverseAngle)
{
    auto d = tapPerMeasurement ({ { 0, 0 }, { 10, 0 }, { 40, 0 } }, 4);
    d->neighbourCount = 2;

    const auto pair = interpolateHrir (*d, 2.5f * degToRad, 0.0f);
    EXPECT_NEAR (pair.left[0], 0.75f, 1.0e-5f);
    EXPECT_NEAR (pair.left[1], 0.25f, 1.0e-5f);
    EXPECT_EQ (pair.left[2], 0.0f);
    EXPECT_NEAR (pair.right[1], 0.25f, 1.0e-5f);
    EXPECT_NEAR (pair.delayLeft, 0.25f * 0.001f, 1.0e-8f);
    EXPECT_NEAR (pair.delayRight, 0.25f * 0.002f, 1.0e-8f);
}

TEST (InterpolateHrir, FarthestOfEightNeighboursContributesNothing)
{
    // Eight directions 45 degrees apart: the default eight neighbours are the whole set, the opposite one last.
    std::vector<std::pair<float, float>> ring;
    for (int i = 0; i < 8; ++i)
        ring.push_back ({ -180.0f + 45.0f * (float) i, 0.0f });
    auto d = tapPerMeasurement (ring, 8);
    ASSERT_EQ (d->neighbourCount, 8);

    const auto pair = interpolateHrir (*d, 10.0f * degToRad, 0.0f);
    EXPECT_EQ (pair.left[0], 0.0f) << "measurement at -180 degrees is the farthest";
    EXPECT_GT (pair.left[4], pair.left[5]) << "0 degrees is nearer than 45";
    EXPECT_GT (pair.left[5], pair.left[3]) << "45 degrees is nearer than -45";
    EXPECT_NEAR (std::accumulate (pair.left.begin(), pair.left.end(), 0.0f), 1.0f, 1.0e-5f);
}

TEST (NearFieldEarWeights, NearerEarLouderWithinLimits)
{
    EXPECT_FLOAT_EQ (nearFieldEarWeights (makeHeadFrameSource (-90.0f, 0.0f, 1.0f)).left, 1.0f);
    EXPECT_FLOAT_EQ (nearFieldEarWeights (makeHeadFrameSource (-90.0f, 0.0f, 1.0f)).right, 1.0f);
    EXPECT_FLOAT_EQ (nearFieldEarWeights (makeHeadFrameSource (45.0f, 0.0f, 3.0f)).left, 1.0f);

    auto near = makeHeadFrameSource (-90.0f, 0.0f, 0.1f);
    near.sizeM = 0.12f;
    const auto w = nearFieldEarWeights (near);
    // Left ear 1.25 cm away: (0.12 + 0.1) / (0.0125 + 0.12) = 1.66, held at 1.42; right ear 18.75 cm away: 0.22 / 0.3075.
    EXPECT_NEAR (w.left, 1.42f, 1.0e-5f);
    EXPECT_NEAR (w.right, 0.22f / 0.3075f, 1.0e-5f);

    // Halfway into the near field the weights move only part of the way.
    auto mid = makeHeadFrameSource (-90.0f, 0.0f, 0.59f);
    const auto wm = nearFieldEarWeights (mid);
    EXPECT_GT (wm.left, 1.0f);
    EXPECT_LT (wm.left, 1.42f);
    EXPECT_LT (wm.right, 1.0f);
    EXPECT_GT (wm.right, 0.7f);

    auto broken = near;
    broken.position.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ (nearFieldEarWeights (broken).left, 1.0f);
    EXPECT_EQ (nearFieldEarWeights (broken).right, 1.0f);
}

TEST (MakeDelayedImpulse, ShiftsWholeSamplesExactly)
{
    const std::vector<float> ir { 1.0f, 0.5f, -0.25f };
    const double fs = 48000.0;

    const auto three = makeDelayedImpulse (ir, static_cast<float> (3.0 / fs), fs);
    ASSERT_EQ (three.getNumSamples(), 6);
    const float expectedThree[] = { 0.0f, 0.0f, 0.0f, 1.0f, 0.5f, -0.25f };
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ (three.getSample (0, n), expectedThree[n]) << n;

    for (float odd : { -0.001f, std::numeric_limits<float>::quiet_NaN() })
    {
        const auto none = makeDelayedImpulse (ir, odd, fs);
        ASSERT_EQ (none.getNumSamples(), 3);
        EXPECT_EQ (none.getSample (0, 0), 1.0f);
    }
}

TEST (MakeDelayedImpulse, AFractionOfASampleKeepsTheTrebleAndTheDelay)
{
    // Split linearly over two taps, half a sample at 44.1 kHz took 6.3 dB from 16 kHz and 18 dB from 20 kHz. A unit
    // impulse behind each delay: flat within 0.1 dB to 20 kHz, and each frequency delayed by the delay asked for.
    const double fs = 44100.0;
    for (const double delay : { 20.5, 20.25, 30.9, 17.02 })
    {
        const auto impulse = makeDelayedImpulse ({ 1.0f }, static_cast<float> (delay / fs), fs);
        EXPECT_EQ (impulse.getNumSamples(), 1 + (int) delay + FractionalDelay::buildReach) << delay;
        const std::vector<float> x (impulse.getReadPointer (0), impulse.getReadPointer (0) + impulse.getNumSamples());

        for (double hz = 0.0; hz <= 20000.0; hz += 500.0)
        {
            std::complex<double> h;
            for (size_t n = 0; n < x.size(); ++n)
                h += (double) x[n] * std::polar (1.0, -2.0 * 3.141592653589793 * hz * (double) n / fs);
            ASSERT_NEAR (20.0 * std::log10 (std::abs (h)), 0.0, 0.1) << delay << " samples, " << hz << " Hz";
            if (hz > 0.0)
            {
                // The phase turned back by the delay asked for: what is left is within a hundredth of a sample.
                const auto residual = std::arg (h * std::polar (1.0, 2.0 * 3.141592653589793 * hz * delay / fs));
                ASSERT_NEAR (residual / (2.0 * 3.141592653589793 * hz / fs), 0.0, 0.01) << delay << " samples, " << hz << " Hz";
            }
        }
    }
}

TEST (InterauralHighPass, KeepsTheMidAndCutsLowSideFrequencies)
{
    const double fs = 48000.0;
    HrirPair pair;
    pair.left.assign (4800, 0.0f);
    pair.right.assign (4800, 0.0f);
    pair.left[0] = 1.0f; // all side and mid: (L - R) / 2 = (L + R) / 2 = 0.5

    pair.highPassInterauralDifference (fs);

    std::vector<float> side (pair.left.size());
    std::vector<float> mid (pair.left.size());
    for (size_t n = 0; n < pair.left.size(); ++n)
    {
        mid[n] = (pair.left[n] + pair.right[n]) * 0.5f;
        side[n] = (pair.left[n] - pair.right[n]) * 0.5f;
    }

    // Two Butterworth sections at 180 Hz: -6 dB at the corner, about -44 dB at 50 Hz, flat at 2 kHz. The mid only
    // changes phase: its level stays at every frequency.
    EXPECT_NEAR (magnitudeAt (side, 180.0, fs), 0.5 * 0.5, 0.01);
    EXPECT_LT (magnitudeAt (side, 50.0, fs), 0.5 * 0.008);
    EXPECT_NEAR (magnitudeAt (side, 2000.0, fs), 0.5, 0.01);
    for (double hz : { 20.0, 50.0, 180.0, 700.0, 2000.0, 12000.0 })
        EXPECT_NEAR (magnitudeAt (mid, hz, fs), 0.5, 0.005) << hz << " Hz";

    // A short response (128 taps at 48 kHz) keeps its low frequencies too: the phase turn needs room to ring out.
    HrirPair shortPair;
    shortPair.left.assign (128, 0.0f);
    shortPair.left[0] = 1.0f;
    shortPair.right = shortPair.left;
    shortPair.highPassInterauralDifference (fs);
    for (double hz : { 20.0, 50.0, 100.0, 180.0, 1000.0 })
        EXPECT_NEAR (magnitudeAt (shortPair.left, hz, fs), 1.0, 0.01) << hz << " Hz";

    HrirPair uneven;
    uneven.left = { 1.0f, 0.0f };
    uneven.right = { 0.0f };
    uneven.highPassInterauralDifference (fs);
    EXPECT_EQ (uneven.left[0], 1.0f);
    EXPECT_EQ (uneven.right[0], 0.0f);
}

TEST (InterauralHighPass, KeepsTheInterauralDelayAndLevelDifference)
{
    // One ear's response is the other's, later and softer: the cues a head gives a source off to one side. After the
    // low-cut both must read as before, since the cut is meant to act below 180 Hz only.
    const double fs = 48000.0;
    struct Case
    {
        float delaySamples, rightGain;
    };
    const Case cases[] = { { 36.0f, 0.14f }, { 24.5f, 0.3f }, { 12.25f, 0.5f }, { 0.0f, 0.7f }, { -30.0f, 2.5f } };

    for (const auto& c : cases)
    {
        std::vector<float> click (1024, 0.0f);
        click[0] = 1.0f;
        click[1] = -0.4f; // a little colour, so the response is not a bare impulse
        const auto leftOnset = std::max (0.0f, -c.delaySamples) + 40.0f;
        const auto rightOnset = leftOnset + c.delaySamples;
        const auto left = makeDelayedImpulse (click, leftOnset / (float) fs, fs);
        const auto right = makeDelayedImpulse (click, rightOnset / (float) fs, fs);

        HrirPair pair;
        const int length = std::max (left.getNumSamples(), right.getNumSamples());
        pair.left.assign (left.getReadPointer (0), left.getReadPointer (0) + left.getNumSamples());
        pair.right.assign (right.getReadPointer (0), right.getReadPointer (0) + right.getNumSamples());
        pair.left.resize ((size_t) length, 0.0f);
        pair.right.resize ((size_t) length, 0.0f);
        for (auto& x : pair.right)
            x *= c.rightGain;

        const auto expected = measureInterauralCues (pair.left, pair.right, fs);
        ASSERT_NEAR (expected.delayMicroseconds, 1.0e6 * c.delaySamples / fs, 10.0) << "the fixture itself";

        pair.highPassInterauralDifference (fs);
        const auto kept = measureInterauralCues (pair.left, pair.right, fs);
        EXPECT_NEAR (kept.delayMicroseconds, expected.delayMicroseconds, 5.0) << c.delaySamples << " samples";
        EXPECT_NEAR (kept.levelDb, expected.levelDb, 0.2) << c.delaySamples << " samples";
    }
}

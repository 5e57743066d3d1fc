#include "tracking/HeadPoseConditioner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace arv;

namespace
{
HeadPoseAngles rawPose (double t, float yaw, float pitch = 0.0f, float roll = 0.0f, float confidence = 0.9f)
{
    HeadPoseAngles p;
    p.yaw = yaw;
    p.pitch = pitch;
    p.roll = roll;
    p.timestamp = t;
    p.confidence = confidence;
    p.valid = true;
    return p;
}

HeadPoseAngles rawWithOffset (double t, float x, float y = 0.0f, float z = 0.0f)
{
    auto p = rawPose (t, 0.0f);
    p.x = x;
    p.y = y;
    p.z = z;
    p.hasTranslation = true;
    return p;
}

HeadPoseAngles invalidAt (double t)
{
    HeadPoseAngles p;
    p.timestamp = t;
    return p;
}

void expectZeroPose (const HeadPoseAngles& p)
{
    EXPECT_EQ (p.yaw, 0.0f);
    EXPECT_EQ (p.pitch, 0.0f);
    EXPECT_EQ (p.roll, 0.0f);
    EXPECT_EQ (p.x, 0.0f);
    EXPECT_EQ (p.y, 0.0f);
    EXPECT_EQ (p.z, 0.0f);
}
} // namespace

TEST (HeadPoseConditioner, FirstValidPoseBecomesTheCentre)
{
    HeadPoseConditioner c;
    auto raw = rawWithOffset (3.0, 0.1f, -0.6f, 0.05f);
    raw.yaw = 0.4f;
    raw.pitch = -0.2f;
    raw.roll = 0.1f;
    raw.confidence = 0.7f;

    const auto out = c.process (raw);
    expectZeroPose (out);
    EXPECT_TRUE (out.valid);
    EXPECT_TRUE (out.hasTranslation);
    EXPECT_EQ (out.confidence, 0.7f);
    EXPECT_EQ (out.timestamp, 3.0);

    // A pose without an offset starts centred too, and reports no offset yet.
    HeadPoseConditioner d;
    const auto angleOnly = d.process (rawPose (1.0, 0.3f, 0.1f, 0.2f));
    expectZeroPose (angleOnly);
    EXPECT_FALSE (angleOnly.hasTranslation);
}

TEST (HeadPoseConditioner, RelativeAnglesWrapAcrossTheHalfTurn)
{
    HeadPoseConditioner c;
    c.setReference (rawPose (0.0, -3.1f));

    // The filters restart at the first pose after a reference, so the relative angle shows as is.
    const auto out = c.process (rawPose (0.0, 3.1f));
    EXPECT_NEAR (out.yaw, -0.0831857f, 1.0e-6f);

    // The angle filter steps the short way round: from 3.1 to -3.1 it passes pi, not zero.
    OneEuroState state;
    c.oneEuroAngleStep (state, 3.1f, 0.0);
    const auto next = c.oneEuroAngleStep (state, -3.1f, 1.0 / 30.0);
    EXPECT_GT (std::abs (next), 3.1f);
}

TEST (HeadPoseConditioner, SmoothDeadZoneRamp)
{
    struct Case
    {
        float v, d, out;
    };
    const Case cases[] {
        { 0.002f, 0.003f, 0.0f },   { 0.003f, 0.003f, 0.0f }, { 0.0045f, 0.003f, 0.00225f }, { -0.0045f, 0.003f, -0.00225f },
        { 0.006f, 0.003f, 0.006f }, { 0.02f, 0.003f, 0.02f }, { 0.001f, 0.0f, 0.001f },      { -0.001f, -1.0f, -0.001f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (HeadPoseConditioner::smoothDeadZone (c.v, c.d), c.out, 1.0e-9f) << c.v << " in " << c.d;

    // Continuous and monotonic through the ramp.
    float previous = 0.0f;
    for (int i = 0; i <= 100; ++i)
    {
        const auto v = 0.003f + 0.003f * (float) i / 100.0f;
        const auto out = HeadPoseConditioner::smoothDeadZone (v, 0.003f);
        EXPECT_GE (out, previous);
        previous = out;
    }
    EXPECT_NEAR (previous, 0.006f, 1.0e-9f);
}

TEST (HeadPoseConditioner, OffsetsPassTheDeadZone)
{
    struct Case
    {
        float x, out;
    };
    for (const auto& k : { Case { 0.002f, 0.0f }, Case { 0.0045f, 0.00225f }, Case { 0.006f, 0.006f }, Case { -0.05f, -0.05f } })
    {
        HeadPoseConditioner c;
        c.setReference (rawWithOffset (0.0, 0.0f));
        const auto out = c.process (rawWithOffset (0.0, k.x, k.x, -k.x));
        EXPECT_NEAR (out.x, k.out, 1.0e-7f) << k.x;
        EXPECT_NEAR (out.y, k.out, 1.0e-7f) << k.x;
        EXPECT_NEAR (out.z, -k.out, 1.0e-7f) << k.x;
    }
}

TEST (HeadPoseConditioner, OneAngleStepAtThirtyFramesPerSecond)
{
    HeadPoseConditioner c;
    c.process (rawPose (0.0, 0.0f));
    const auto out = c.process (rawPose (1.0 / 30.0, 0.1f));
    EXPECT_NEAR (out.yaw, 0.0538835f, 1.0e-6f);
    EXPECT_TRUE (out.valid);
}

TEST (HeadPoseConditioner, FilterCalmsJitterAndFollowsAHeldTurn)
{
    HeadPoseConditioner c;
    c.process (rawPose (0.0, 0.0f));

    // +-10 mrad of detector jitter at 30 fps comes out at about a third.
    float largest = 0.0f;
    for (int i = 1; i <= 60; ++i)
    {
        const auto out = c.process (rawPose (i / 30.0, (i % 2 == 0 ? 0.01f : -0.01f)));
        if (i > 10)
            largest = std::max (largest, std::abs (out.yaw));
    }
    EXPECT_LT (largest, 0.004f);
    EXPECT_GT (largest, 0.0f);

    // A turn to 0.15 rad that is then held is followed to within 0.1 mrad in a second.
    HeadPoseAngles out;
    for (int i = 61; i <= 90; ++i)
        out = c.process (rawPose (i / 30.0, 0.15f));
    EXPECT_NEAR (out.yaw, 0.15f, 1.0e-4f);
}

TEST (HeadPoseConditioner, FastJumpsWaitForConfirmation)
{
    struct Step
    {
        double t;
        float yaw;
        float x;
        bool held;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };

    // All cases start from an accepted pose at t = 0 with yaw 0 and offset 0.
    const Case cases[] {
        { "0.3 rad in 20 ms is held, a close second frame confirms it", { { 0.02, 0.3f, 0.0f, true }, { 0.03, 0.4f, 0.0f, false } } },
        { "a second frame far from the candidate replaces it and is held too",
          { { 0.02, 0.3f, 0.0f, true }, { 0.03, -0.4f, 0.0f, true }, { 0.035, -0.45f, 0.0f, false } } },
        { "large but slow is no jump", { { 0.04, 0.3f, 0.0f, false } } },
        { "fast but small is no jump", { { 0.005, 0.2f, 0.0f, false } } },
        { "no jump test after half a second", { { 0.6, 0.3f, 0.0f, false } } },
        { "a 10 cm move in 20 ms is held, a close second frame confirms it", { { 0.02, 0.0f, 0.1f, true }, { 0.03, 0.0f, 0.13f, false } } },
        { "an offset second frame too far from the candidate is held", { { 0.02, 0.0f, 0.1f, true }, { 0.03, 0.0f, 0.15f, true } } },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        HeadPoseConditioner c;
        auto first = rawWithOffset (0.0, 0.0f);
        first.confidence = 0.8f;
        c.process (first);

        auto expectedHeldConfidence = 0.8f;
        for (const auto& s : k.steps)
        {
            auto raw = rawWithOffset (s.t, s.x);
            raw.yaw = s.yaw;
            raw.confidence = 0.8f;
            const auto out = c.process (raw);

            EXPECT_TRUE (out.valid) << "at " << s.t;
            EXPECT_EQ (out.timestamp, s.t);
            if (s.held)
            {
                // The last accepted output, still valid, with a falling confidence.
                expectedHeldConfidence *= 0.92f;
                EXPECT_EQ (out.yaw, 0.0f) << "at " << s.t;
                EXPECT_EQ (out.x, 0.0f) << "at " << s.t;
                EXPECT_FLOAT_EQ (out.confidence, expectedHeldConfidence) << "at " << s.t;
            }
            else
            {
                EXPECT_EQ (out.confidence, 0.8f) << "at " << s.t;
                EXPECT_GT (std::abs (out.yaw) + out.x, 0.0f) << "at " << s.t;
                EXPECT_EQ (out.yaw < 0.0f, s.yaw < 0.0f) << "at " << s.t;
            }
        }
    }
}

TEST (HeadPoseConditioner, LostFaceHoldsThenDecaysToTheCentre)
{
    HeadPoseConditioner c;
    c.process (rawPose (0.0, 0.0f, 0.0f, 0.0f, 0.8f));
    const auto last = c.process (rawPose (0.6, 0.2f, -0.1f, 0.05f, 0.8f));
    ASSERT_GT (last.yaw, 0.0f);

    // Within 0.25 s of the last accepted pose: the same pose, confidence 0.92 and 0.8464 of it.
    const auto h1 = c.process (invalidAt (0.65));
    const auto h2 = c.holdOrDecayPose (0.70);
    EXPECT_TRUE (h1.valid && h2.valid);
    EXPECT_FLOAT_EQ (h1.confidence, 0.8f * 0.92f);
    EXPECT_FLOAT_EQ (h2.confidence, 0.8f * 0.8464f);
    EXPECT_EQ (h2.yaw, last.yaw);
    EXPECT_EQ (h2.pitch, last.pitch);
    EXPECT_EQ (h2.timestamp, 0.70);

    // After that: invalid, confidence 0, shrinking by exp(-4 dt / 0.75) with dt from the previous
    // output, at most 0.1 s per step.
    struct Step
    {
        double t, dt;
    };
    auto expectedYaw = last.yaw;
    for (const auto& s : { Step { 0.90, 0.20 }, Step { 0.95, 0.05 }, Step { 2.0, 0.1 }, Step { 2.0, 0.0 } })
    {
        const auto out = c.holdOrDecayPose (s.t);
        const auto factor = (float) std::exp (-4.0 * std::min (s.dt, 0.1) / 0.75);
        expectedYaw *= factor;
        EXPECT_FALSE (out.valid) << s.t;
        EXPECT_EQ (out.confidence, 0.0f) << s.t;
        EXPECT_NEAR (out.yaw, expectedYaw, 1.0e-7f) << s.t;
        EXPECT_NEAR (out.pitch / out.yaw, last.pitch / last.yaw, 1.0e-5f) << s.t;
    }

    // Half a second later everything is back near the centre.
    HeadPoseAngles out;
    for (int i = 1; i <= 10; ++i)
        out = c.holdOrDecayPose (2.0 + 0.05 * i);
    EXPECT_LT (std::abs (out.yaw), last.yaw * 0.08f);
}

TEST (HeadPoseConditioner, NothingAcceptedYetDecaysTheZeroPose)
{
    HeadPoseConditioner c;
    const auto out = c.process (invalidAt (5.0));
    expectZeroPose (out);
    EXPECT_FALSE (out.valid);
    EXPECT_EQ (out.confidence, 0.0f);
    EXPECT_EQ (out.timestamp, 5.0);

    // An invalid frame is no reference: the next valid pose still becomes the centre.
    expectZeroPose (c.process (rawPose (5.1, 0.7f)));
}

TEST (HeadPoseConditioner, FrameGapsAreClampedForTheFilters)
{
    // Same input steps, different gaps: a gap below 1/240 s filters like 1/240 s, a gap above
    // 0.1 s like 0.1 s.
    const auto run = [] (double gap)
    {
        HeadPoseConditioner c;
        c.process (rawWithOffset (0.0, 0.0f));
        auto raw = rawWithOffset (gap, 0.02f);
        raw.yaw = 0.1f;
        return c.process (raw);
    };

    struct Case
    {
        double gap, sameAs, differsFrom;
    };
    for (const auto& k : { Case { 0.001, 1.0 / 240.0, 0.01 }, Case { 0.3, 0.1, 0.05 } })
    {
        const auto a = run (k.gap);
        const auto b = run (k.sameAs);
        const auto other = run (k.differsFrom);
        EXPECT_EQ (a.yaw, b.yaw) << k.gap;
        EXPECT_EQ (a.x, b.x) << k.gap;
        EXPECT_NE (a.yaw, other.yaw) << k.gap;
        EXPECT_NE (a.x, other.x) << k.gap;
    }

    // A repeated or backward timestamp still filters with the shortest step, and stays finite.
    const auto repeated = run (0.0);
    EXPECT_EQ (repeated.yaw, run (1.0 / 240.0).yaw);
    EXPECT_TRUE (std::isfinite (run (-1.0).yaw));
}

TEST (HeadPoseConditioner, OffsetReferenceIsTakenFromTheFirstPoseThatHasOne)
{
    HeadPoseConditioner c;
    c.process (rawPose (0.0, 0.1f));
    const auto firstOffset = c.process (rawWithOffset (1.0, 0.5f, -0.6f, 0.1f));
    EXPECT_TRUE (firstOffset.hasTranslation);
    EXPECT_EQ (firstOffset.x, 0.0f);
    EXPECT_EQ (firstOffset.y, 0.0f);
    EXPECT_EQ (firstOffset.z, 0.0f);

    // Only the offset reference was taken: the angles stay relative to the first pose.
    EXPECT_LT (firstOffset.yaw, -0.05f);

    // Moving 5 cm right shows up as +x and settles there.
    HeadPoseAngles out;
    for (int i = 1; i <= 60; ++i)
        out = c.process (rawWithOffset (1.0 + i / 30.0, 0.55f, -0.6f, 0.1f));
    EXPECT_NEAR (out.x, 0.05f, 1.0e-4f);
    EXPECT_NEAR (out.y, 0.0f, 1.0e-6f);
}

TEST (HeadPoseConditioner, PosesWithoutAnOffsetKeepTheLastOne)
{
    HeadPoseConditioner c;
    c.setReference (rawWithOffset (0.0, 0.0f));
    c.process (rawWithOffset (0.0, 0.03f, 0.0055f));

    // The landmark path gives no offset: the last accepted one stays, and one inside the
    // dead-zone ramp (0.003..0.006 m) passes the ramp again each time, so it shrinks.
    float previousY = 1.0f;
    for (int i = 1; i <= 20; ++i)
    {
        const auto out = c.process (rawPose (i / 30.0, 0.0f));
        EXPECT_TRUE (out.hasTranslation);
        EXPECT_NEAR (out.x, 0.03f, 1.0e-6f);
        EXPECT_LT (out.y, previousY);
        EXPECT_GE (out.y, 0.0f);
        previousY = out.y;
    }
    EXPECT_LT (previousY, 0.003f);
}

TEST (HeadPoseConditioner, RecentreAndResetStartAfresh)
{
    HeadPoseConditioner c;
    c.process (rawWithOffset (0.0, 0.1f));
    for (int i = 1; i <= 10; ++i)
    {
        auto raw = rawWithOffset (i / 30.0, 0.12f);
        raw.yaw = 0.1f;
        c.process (raw);
    }

    // A recentre makes the current head the centre at once.
    auto here = rawWithOffset (0.5, 0.12f);
    here.yaw = 0.1f;
    c.setReference (here);
    const auto recentred = c.process (here);
    expectZeroPose (recentred);
    EXPECT_TRUE (recentred.valid);

    // After a reset the next pose is the centre, whatever came before.
    c.reset();
    const auto invalid = c.holdOrDecayPose (0.6);
    expectZeroPose (invalid);
    EXPECT_FALSE (invalid.valid);
    auto far = rawWithOffset (0.7, -0.3f);
    far.yaw = -1.0f;
    expectZeroPose (c.process (far));
}

TEST (HeadPoseConditioner, OneEuroAlphaMatchesAOnePoleLowPass)
{
    EXPECT_EQ (HeadPoseConditioner::oneEuroAlpha (5.0f, 0.0), 1.0f);
    EXPECT_EQ (HeadPoseConditioner::oneEuroAlpha (5.0f, -1.0), 1.0f);

    // tau = 1 / (2 pi fc): alpha = dt / (dt + tau).
    const auto tau = 1.0 / (2.0 * 3.141592653589793 * 3.0);
    EXPECT_NEAR (HeadPoseConditioner::oneEuroAlpha (3.0f, 1.0 / 30.0), (1.0 / 30.0) / (1.0 / 30.0 + tau), 1.0e-7);

    // A zero or negative cutoff is held at 1 mHz instead of dividing by zero.
    const auto floor = HeadPoseConditioner::oneEuroAlpha (0.001f, 0.1);
    EXPECT_FLOAT_EQ (HeadPoseConditioner::oneEuroAlpha (0.0f, 0.1), floor);
    EXPECT_FLOAT_EQ (HeadPoseConditioner::oneEuroAlpha (-4.0f, 0.1), floor);
    EXPECT_GT (floor, 0.0f);
}

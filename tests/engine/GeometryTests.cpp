/*
 * Exercises the geometry helpers: room boxes built from width, depth and height, box validity,
 * normalising vectors and quaternions, axis-angle rotation and quaternion products, turning
 * head-pose angles into a listener pose, and limiting a move along a ray to a room box. Two local
 * helpers compare a box's six bounds and a vector's three components, so each test states its
 * expectations as plain numbers.
 */
#include "engine/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace arv;

namespace
{
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
constexpr float pinf = std::numeric_limits<float>::infinity();

// Compares the bounds in the order minX, minY, minZ, maxX, maxY, maxZ with a few-ULP float match;
// the index in the message names the bound that differed.
void expectBox (const RoomBox& b, std::array<float, 6> wanted)
{
    const std::array<float, 6> got { b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ };
    for (size_t i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ (got[i], wanted[i]) << "value " << i;
}

// Uses an absolute tolerance per component; passing 0 demands exact equality, as the pose and
// tiny-vector tests do.
void expectVec (const Vec3& v, float x, float y, float z, float tol = 1.0e-5f)
{
    EXPECT_NEAR (v.x, x, tol);
    EXPECT_NEAR (v.y, y, tol);
    EXPECT_NEAR (v.z, z, tol);
}
} // namespace

TEST (RoomBox, ClampsFiniteDimensionsAndFallsBackForNonFinite)
{
    // The box is centred on zero in x and y with its floor at z = 0: width 1 comes out 2 wide,
    // depth 20 comes out 10 deep, and a NaN height gives 3.5.
    expectBox (makeRoomBox (1.0f, 20.0f, qnan), { -1.0f, -5.0f, 0.0f, 1.0f, 5.0f, 3.5f });
    // An infinite width gives the same 5.3 m as the all-fallback case below, while the finite
    // depth and height pass through.
    expectBox (makeRoomBox (pinf, 4.0f, 3.0f), { -2.65f, -2.0f, 0.0f, 2.65f, 2.0f, 3.0f });
    // With every input non-finite, the fallback room is 5.3 by 7.5 by 3.5.
    expectBox (makeRoomBox (-pinf, qnan, pinf), { -2.65f, -3.75f, 0.0f, 2.65f, 3.75f, 3.5f });
}

TEST (RoomBox, ValidityNeedsFiniteValuesAndPositiveExtent)
{
    EXPECT_TRUE (isValidRoomBox (makeRoomBox (5.3f, 7.0f, 3.8f)));
    // Zero height fails even though every value is finite and x and y have positive extent.
    EXPECT_FALSE (isValidRoomBox (RoomBox { -1, -1, 0, 1, 1, 0 }));
    EXPECT_FALSE (isValidRoomBox (RoomBox { -1, -1, 0, 1, 1, qnan }));
    EXPECT_FALSE (isValidRoomBox (RoomBox { -pinf, -1, 0, 1, 1, 2 }));
    EXPECT_FALSE (isValidRoomBox (RoomBox { 1, -1, 0, -1, 1, 2 }));
}

TEST (Vectors, NormalisingTinyValuesGivesNeutralResults)
{
    // A length near 1e-9 yields exactly the zero vector.
    expectVec (Vec3 { 1.0e-9f, 0, 0 }.normalised(), 0, 0, 0, 0);
    expectVec (Vec3 { 3, 0, 4 }.normalised(), 0.6f, 0, 0.8f);

    // An all-zero quaternion normalises to the identity, w = 1.
    const auto q = Quaternion { 0, 0, 0, 0 }.normalised();
    EXPECT_EQ (q.w, 1.0f);
    EXPECT_EQ (q.x, 0.0f);
    EXPECT_EQ (q.y, 0.0f);
    EXPECT_EQ (q.z, 0.0f);
}

TEST (Quaternions, AxisAngleRotatesRightHanded)
{
    // A quarter turn about +z takes +x to +y.
    const auto q = Quaternion::fromAxisAngle ({ 0, 0, 2 }, 1.5707964f);
    // A length-2 axis still gives the quarter turn, so the axis length does not scale the
    // rotation.
    expectVec (q.rotate ({ 1, 0, 0 }), 0, 1, 0);

    // A zero axis keeps w = cos(angle / 2) and no vector part.
    const auto z = Quaternion::fromAxisAngle ({ 0, 0, 0 }, 1.0f);
    EXPECT_FLOAT_EQ (z.w, std::cos (0.5f));
    EXPECT_EQ (z.x, 0.0f);

    // rotate() normalises: a scaled quaternion rotates the same way.
    const Quaternion scaled { q.w * 3, q.x * 3, q.y * 3, q.z * 3 };
    expectVec (scaled.rotate ({ 1, 0, 0 }), 0, 1, 0);
}

TEST (Quaternions, ProductComposesRotations)
{
    const auto a = Quaternion::fromAxisAngle ({ 0, 0, 1 }, 0.7f);
    const auto b = Quaternion::fromAxisAngle ({ 1, 0, 0 }, -0.4f);
    const Vec3 v { 0.3f, -1.2f, 0.5f };
    // multiply(a, b) applied to v matches rotating by b first and then by a.
    const auto composed = Quaternion::multiply (a, b).rotate (v);
    const auto stepwise = a.rotate (b.rotate (v));
    expectVec (composed, stepwise.x, stepwise.y, stepwise.z);
}

TEST (ListenerPoseFromHead, ZeroPoseIsTheDefaultListener)
{
    HeadPoseAngles pose;
    pose.valid = true;
    pose.confidence = 0.7f;
    pose.timestamp = 12.5;
    const auto l = listenerPoseFromHeadPose (pose);
    // The zero pose places the listener exactly at (0, 0.9, 1.2) with identity orientation, and
    // confidence, timestamp and valid pass through unchanged.
    expectVec (l.position, 0.0f, 0.9f, 1.2f, 0);
    EXPECT_FLOAT_EQ (l.orientation.w, 1.0f);
    EXPECT_FLOAT_EQ (l.confidence, 0.7f);
    EXPECT_DOUBLE_EQ (l.timestampSeconds, 12.5);
    EXPECT_TRUE (l.valid);
}

TEST (ListenerPoseFromHead, OffsetIsClampedToTheDefaultRoom)
{
    HeadPoseAngles pose;
    pose.x = 5.0f;
    pose.y = -10.0f;
    pose.z = -3.0f;
    const auto l = listenerPoseFromHeadPose (pose);
    // Each coordinate lands on a bound of the default room: ±2.65 in x, ±3.75 in y, floor 0 in z.
    expectVec (l.position, 2.65f, -3.75f, 0.0f, 0);
}

TEST (ListenerPoseFromHead, RotationOrderIsYawThenPitchThenRoll)
{
    HeadPoseAngles pose;
    pose.yaw = 0.3f;
    pose.pitch = -0.2f;
    pose.roll = 0.1f;
    const auto l = listenerPoseFromHeadPose (pose);

    const Vec3 v { 0.2f, 1.0f, -0.4f };
    // Roll about y acts on the vector first, then pitch about x, then yaw about z with its sign
    // negated, so a positive yaw turns the opposite way to a positive angle about +z.
    const auto expected =
        Quaternion::fromAxisAngle ({ 0, 0, 1 }, -0.3f)
            .rotate (Quaternion::fromAxisAngle ({ 1, 0, 0 }, -0.2f).rotate (Quaternion::fromAxisAngle ({ 0, 1, 0 }, 0.1f).rotate (v)));
    const auto got = l.orientation.rotate (v);
    expectVec (got, expected.x, expected.y, expected.z);
}

TEST (ClampAlongRay, StopsAtTheFirstFaceAhead)
{
    const auto box = makeRoomBox (4.0f, 6.0f, 3.0f); // x -2..2, y -3..3, z 0..3
    // Moving +x from the centre, the +x face at 2 stops a 10 m move, while a 0.5 m move stays
    // inside and is taken whole.
    expectVec (clampAlongRayToRoomBox ({ 0, 0, 1 }, { 1, 0, 0 }, 10.0f, box), 2, 0, 1);
    expectVec (clampAlongRayToRoomBox ({ 0, 0, 1 }, { 1, 0, 0 }, 0.5f, box), 0.5f, 0, 1);
    // A non-unit direction measures t in multiples of itself.
    expectVec (clampAlongRayToRoomBox ({ 0, 0, 1 }, { 0, 2, 0 }, 1.0f, box), 0, 2, 1);
    // Negative distances do not move the point.
    expectVec (clampAlongRayToRoomBox ({ 0, 0, 1 }, { 0, 1, 0 }, -3.0f, box), 0, 0, 1);
}

TEST (ClampAlongRay, ZeroDirectionAndOutsidePoints)
{
    const auto box = makeRoomBox (4.0f, 6.0f, 3.0f);
    // A zero direction does not move the point but still pulls it into the box component by
    // component.
    expectVec (clampAlongRayToRoomBox ({ 5, -7, 4 }, { 0, 0, 0 }, 2.0f, box), 2, -3, 3);

    // Outside beyond +x moving further out: the +x face lies behind (h < 0) and does not stop the move.
    expectVec (clampAlongRayToRoomBox ({ 3, 0, 1 }, { 1, 0, 0 }, 1.0f, box), 2, 0, 1);
    // Outside beyond -x moving in: the first face ahead is 5 m away, so the full metre is taken.
    expectVec (clampAlongRayToRoomBox ({ -3, 0, 1 }, { 1, 0, 0 }, 1.0f, box), -2, 0, 1);
}

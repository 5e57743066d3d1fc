#include "engine/Geometry.h"
#include "support/SyntheticFace.h"
#include "tracking/HeadPoseSolver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace arv;
using arv::test::SyntheticFaceParams;

// A head that turns right, looks up or tilts right must turn, raise or tilt the listener the
// same way, whichever solver produced the pose. Each case first checks what the camera and the
// landmarker see, so the expectation rests on the picture, not on the helper's angle names.

namespace
{
struct Motion
{
    const char* name;
    double yaw, pitch, roll;
};

const Motion motions[] {
    { "turned right", 0.35, 0.0, 0.0 },
    { "turned left", -0.35, 0.0, 0.0 },
    { "looking up", 0.0, 0.25, 0.0 },
    { "looking down", 0.0, -0.25, 0.0 },
    { "tilted right", 0.0, 0.0, 0.3 },
    { "tilted left", 0.0, 0.0, -0.3 },
    { "turned right, up and tilted right", 0.3, 0.2, 0.25 },
    { "turned left, down and tilted left", -0.3, -0.2, -0.25 },
};

int sign (double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

// The nose tip's image offset from the midpoint of the outer eye corners.
Vec3 noseFromEyes (const std::vector<FaceLandmark>& lm)
{
    const auto& nose = lm[FaceMeshIndex::noseTip];
    const auto& r = lm[FaceMeshIndex::rightEyeOuter];
    const auto& l = lm[FaceMeshIndex::leftEyeOuter];
    return { nose.x - (r.x + l.x) * 0.5f, nose.y - (r.y + l.y) * 0.5f, 0.0f };
}
} // namespace

TEST (HeadPoseSolverSigns, HeadMotionMovesTheListenerTheSameWayFromEitherPath)
{
    const auto frontal = test::makeSyntheticFace ({}).landmarks;

    for (const auto& m : motions)
    {
        SCOPED_TRACE (m.name);
        SyntheticFaceParams p;
        p.yaw = m.yaw;
        p.pitch = m.pitch;
        p.roll = m.roll;
        const auto face = test::makeSyntheticFace (p);

        const double angles[3] = { m.yaw, m.pitch, m.roll };
        const auto moving = (m.yaw != 0.0) + (m.pitch != 0.0) + (m.roll != 0.0);

        // What the camera sees (non-mirrored: the subject's right is the image's left). Turning
        // right moves the nose tip toward the image's left of the eyes' midpoint; looking up moves
        // it toward the image top; tilting right lowers the subject's right eye (image left).
        const auto nose = noseFromEyes (face.landmarks);
        const auto& rightEye = face.landmarks[FaceMeshIndex::rightEyeOuter];
        const auto& leftEye = face.landmarks[FaceMeshIndex::leftEyeOuter];
        const int seenInImage[3] = { -sign (nose.x), -sign (nose.y - noseFromEyes (frontal).y), sign (rightEye.y - leftEye.y) };

        // What the landmarker reports: its face model looks along +z (toward the camera) with +y
        // up, in a space with x to the image's right and y up. Turning right swings the nose
        // toward -x, looking up toward +y, and tilting right leans the head's up axis toward -x.
        const auto& r = face.matrix;
        const int seenInMatrix[3] = { -sign (r[2]), sign (r[6]), -sign (r[1]) };

        for (int axis = 0; axis < 3; ++axis)
        {
            if (moving == 1 && angles[axis] != 0.0)
            {
                EXPECT_EQ (seenInImage[axis], sign (angles[axis])) << "axis " << axis;
                EXPECT_EQ (seenInMatrix[axis], sign (angles[axis])) << "axis " << axis;
            }
        }

        // Both solvers agree.
        const auto fromLandmarks =
            solveRawHeadPose (face.landmarks, makeAbsentFaceTransformMatrix(), p.imageWidth, p.imageHeight, 60.0f, 25.0f, 1.0);
        const auto fromMatrix = solveRawHeadPose (face.landmarks, face.matrix, p.imageWidth, p.imageHeight, 60.0f, 25.0f, 1.0);
        ASSERT_TRUE (fromLandmarks.valid);
        ASSERT_FALSE (fromLandmarks.hasTranslation);
        ASSERT_TRUE (fromMatrix.hasTranslation);
        EXPECT_NEAR (fromLandmarks.yaw, fromMatrix.yaw, 1.0e-4);
        EXPECT_NEAR (fromLandmarks.pitch, fromMatrix.pitch, 1.0e-4);
        EXPECT_NEAR (fromLandmarks.roll, fromMatrix.roll, 1.0e-4);

        // And the listener follows: the front (+y) turns toward +x on a right turn and toward +z
        // when looking up; the up axis (+z) leans toward +x on a right tilt.
        for (const auto* pose : { &fromLandmarks, &fromMatrix })
        {
            const auto listener = listenerPoseFromHeadPose (*pose);
            const auto front = listener.orientation.rotate ({ 0.0f, 1.0f, 0.0f });
            const auto up = listener.orientation.rotate ({ 0.0f, 0.0f, 1.0f });
            const float moved[3] = { front.x, front.z, up.x };

            for (int axis = 0; axis < 3; ++axis)
            {
                if (angles[axis] == 0.0)
                    continue;

                EXPECT_EQ (sign (moved[axis]), sign (angles[axis])) << "axis " << axis << ": " << moved[axis];

                // A single motion turns the listener by the head's own angle.
                if (moving == 1)
                {
                    EXPECT_NEAR (moved[axis], std::sin (angles[axis]), 1.0e-4) << "axis " << axis;
                }
            }
        }
    }
}

TEST (HeadPoseSolverSigns, HeadMovementMovesTheListenerTheSameWay)
{
    // The subject moves to their right (the image's left), up and toward the camera.
    SyntheticFaceParams rest;
    SyntheticFaceParams moved;
    moved.xCm = -6.0;
    moved.yCm = 4.0;
    moved.zCm = -50.0;

    const auto a = poseFromTransformMatrix (test::makeSyntheticFace (rest).matrix, 0.8f, 0.0);
    const auto b = poseFromTransformMatrix (test::makeSyntheticFace (moved).matrix, 0.8f, 0.0);
    ASSERT_TRUE (a && b);
    EXPECT_NEAR (b->x - a->x, 0.06f, 1.0e-6f);
    EXPECT_NEAR (b->y - a->y, 0.10f, 1.0e-6f);
    EXPECT_NEAR (b->z - a->z, 0.04f, 1.0e-6f);
}

namespace
{
enum class Axes
{
    room,
    head
};

/** One physical motion: a turn about the vertical (positive to the right), a raise about the ear axis (positive up)
    or a tilt about the line of sight (positive to the right), taken about the room's axis or the head's own. */
struct Step
{
    char kind; // 't' turn, 'r' raise, 'l' lean
    double radians;
    Axes about;
};

struct CombinedMotion
{
    const char* name;
    std::vector<Step> steps;
};

cv::Matx33d rotationAbout (char kind, double radians)
{
    // Right-handed room axes: x right, y front, z up. A right turn is negative about +z.
    const cv::Vec3d axis = kind == 't' ? cv::Vec3d (0, 0, -1) : (kind == 'r' ? cv::Vec3d (1, 0, 0) : cv::Vec3d (0, 1, 0));
    cv::Matx33d r;
    cv::Rodrigues (axis * radians, r);
    return r;
}

double degreesBetween (const Vec3& a, const cv::Vec3d& b)
{
    const cv::Vec3d u (a.x, a.y, a.z);
    return std::acos (std::clamp (u.dot (b) / (cv::norm (u) * cv::norm (b)), -1.0, 1.0)) * 180.0 / 3.141592653589793;
}
} // namespace

TEST (HeadPoseSolverSigns, CombinedMotionsPointTheListenerWhereTheHeadPoints)
{
    // Orientations reached by several motions in a row, about the room's axes or the head's own, in orders other
    // than the listener's own composition too. Whichever solver reads the face, the listener's front and up must be
    // the head's.
    const CombinedMotion motions[] {
        { "turned right, then tilted right", { { 't', 0.5, Axes::room }, { 'l', 0.3, Axes::head } } },
        { "turned right, up, tilted right", { { 't', 0.3, Axes::room }, { 'r', 0.2, Axes::head }, { 'l', 0.25, Axes::head } } },
        { "looking up, then turned left about the room's vertical", { { 'r', 0.3, Axes::room }, { 't', -0.5, Axes::room } } },
        { "tilted left, then looking down about the tilted ear axis", { { 'l', -0.3, Axes::room }, { 'r', -0.25, Axes::head } } },
        { "tilted right, then turned right about the tilted vertical", { { 'l', 0.35, Axes::room }, { 't', 0.45, Axes::head } } },
        { "turned left, down, tilted right", { { 't', -0.55, Axes::room }, { 'r', -0.3, Axes::head }, { 'l', 0.2, Axes::head } } },
    };

    for (const auto& m : motions)
    {
        SCOPED_TRACE (m.name);
        cv::Matx33d head = cv::Matx33d::eye();
        for (const auto& s : m.steps)
            head = s.about == Axes::room ? rotationAbout (s.kind, s.radians) * head : head * rotationAbout (s.kind, s.radians);

        SyntheticFaceParams p;
        p.headToRoom.emplace();
        std::copy (head.val, head.val + 9, p.headToRoom->begin());
        const auto face = test::makeSyntheticFace (p);

        const cv::Vec3d trueFront = head * cv::Vec3d (0, 1, 0);
        const cv::Vec3d trueUp = head * cv::Vec3d (0, 0, 1);

        const auto fromLandmarks = poseFromLandmarks (face.landmarks, p.imageWidth, p.imageHeight, 60.0f, 25.0f, 1.0);
        const auto fromMatrix = poseFromTransformMatrix (face.matrix, 0.8f, 1.0);
        ASSERT_TRUE (fromLandmarks.valid);
        ASSERT_TRUE (fromMatrix.has_value());

        for (const auto* pose : { &fromLandmarks, &*fromMatrix })
        {
            SCOPED_TRACE (pose == &fromLandmarks ? "landmark solve" : "matrix");
            const auto listener = listenerPoseFromHeadPose (*pose);
            EXPECT_LT (degreesBetween (listener.orientation.rotate ({ 0.0f, 1.0f, 0.0f }), trueFront), 0.1);
            EXPECT_LT (degreesBetween (listener.orientation.rotate ({ 0.0f, 0.0f, 1.0f }), trueUp), 0.1);
        }
    }
}

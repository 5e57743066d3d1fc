#include "support/SyntheticFace.h"
#include "tracking/HeadPoseSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace arv;
using arv::test::makeSyntheticFace;
using arv::test::SyntheticFaceParams;

namespace
{
constexpr float fov = 60.0f;
constexpr float maxErrorPx = 25.0f;
constexpr double poseTime = 12.5;

HeadPoseAngles solveLandmarks (const test::SyntheticFace& face, const SyntheticFaceParams& p, float limitPx = maxErrorPx)
{
    return poseFromLandmarks (face.landmarks, p.imageWidth, p.imageHeight, p.fieldOfViewDeg, limitPx, poseTime);
}

void expectRejected (const HeadPoseAngles& pose)
{
    EXPECT_FALSE (pose.valid);
    EXPECT_EQ (pose.confidence, 0.0f);
    EXPECT_EQ (pose.yaw, 0.0f);
    EXPECT_EQ (pose.pitch, 0.0f);
    EXPECT_EQ (pose.roll, 0.0f);
    EXPECT_FALSE (pose.hasTranslation);
    EXPECT_EQ (pose.timestamp, poseTime);
}

void expectAngles (const HeadPoseAngles& pose, const SyntheticFaceParams& p, double tolerance)
{
    EXPECT_NEAR (pose.yaw, p.yaw, tolerance);
    EXPECT_NEAR (pose.pitch, p.pitch, tolerance);
    EXPECT_NEAR (pose.roll, p.roll, tolerance);
}

// A 4K frame with the face close: the face spans about a thousand pixels, so an unfittable
// error of tens of pixels stays a small perturbation and its RMS survives the fit.
SyntheticFaceParams bigFace()
{
    SyntheticFaceParams p;
    p.imageWidth = 3840;
    p.imageHeight = 2160;
    p.zCm = -35.0;
    p.yaw = 0.1;
    p.pitch = -0.05;
    p.roll = 0.08;
    return p;
}

FaceTransformMatrix rowMajor (std::initializer_list<float> values)
{
    FaceTransformMatrix m {};
    std::copy (values.begin(), values.end(), m.begin());
    return m;
}
} // namespace

TEST (FaceLandmarks, AbsentMatrixIsAllNaN)
{
    for (auto v : makeAbsentFaceTransformMatrix())
        EXPECT_TRUE (std::isnan (v));
}

TEST (HeadPoseSolver, FocalLengthFollowsTheFieldOfView)
{
    EXPECT_NEAR (cameraFocalLengthPx (640, 60.0f), 554.2563, 1.0e-4);
    EXPECT_NEAR (cameraFocalLengthPx (1280, 90.0f), 640.0, 1.0e-9);
}

TEST (SyntheticFace, LooksLikeAFaceFromANonMirroredCamera)
{
    SyntheticFaceParams p;
    const auto face = makeSyntheticFace (p).landmarks;
    ASSERT_EQ (face.size(), 478u);

    // Straight ahead the nose tip sits at the image centre, the subject's right eye on the
    // image's left, the chin below the nose.
    EXPECT_NEAR (face[FaceMeshIndex::noseTip].x, 0.5f, 1.0e-6f);
    EXPECT_NEAR (face[FaceMeshIndex::noseTip].y, 0.5f, 1.0e-6f);
    EXPECT_LT (face[FaceMeshIndex::rightEyeOuter].x, face[FaceMeshIndex::leftEyeOuter].x);
    EXPECT_GT (face[FaceMeshIndex::chin].y, face[FaceMeshIndex::noseTip].y);
    EXPECT_LT (face[FaceMeshIndex::rightEyeOuter].x, face[FaceMeshIndex::rightEyeInner].x);
    EXPECT_LT (face[FaceMeshIndex::upperLipInner].y, face[FaceMeshIndex::lowerLipInner].y);

    // The nose points at the camera, so it is nearer (smaller z) than the outline.
    EXPECT_LT (face[FaceMeshIndex::noseTip].z, face[0].z);

    // The outline makes a face-sized box: at 60 cm with a 60-degree lens, 14 cm is about a fifth
    // of the frame width.
    float minX = 1, maxX = 0;
    for (const auto& lm : face)
    {
        minX = std::min (minX, lm.x);
        maxX = std::max (maxX, lm.x);
    }
    EXPECT_NEAR (maxX - minX, 140.0 * 554.2563 / 610.0 / 640.0, 0.01);

    // A frontal face without offset has an identity rotation and the given translation.
    const auto m = makeSyntheticFace (p).matrix;
    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -60, 0, 0, 0, 1 };
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR (m[i], identity[i], 1.0e-6f) << "element " << i;
}

TEST (HeadPoseSolver, BothPathsRecoverSyntheticPoses)
{
    struct Case
    {
        double yaw, pitch, roll, xCm, yCm, zCm;
        int width, height;
    };
    const Case cases[] {
        { 0.0, 0.0, 0.0, 0, 0, -60, 640, 480 },    { 0.4, 0.0, 0.0, 5, -3, -55, 640, 480 },    { 0.0, -0.3, 0.0, -8, 4, -70, 1280, 720 },
        { 0.0, 0.0, 0.35, 0, 0, -45, 1920, 1080 }, { -0.6, 0.25, -0.2, 10, 5, -60, 640, 480 }, { 0.3, 0.45, 0.5, -4, -6, -80, 1280, 960 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll);
        SyntheticFaceParams p;
        p.yaw = c.yaw;
        p.pitch = c.pitch;
        p.roll = c.roll;
        p.xCm = c.xCm;
        p.yCm = c.yCm;
        p.zCm = c.zCm;
        p.imageWidth = c.width;
        p.imageHeight = c.height;
        const auto face = makeSyntheticFace (p);

        const auto fromLandmarks = solveLandmarks (face, p);
        EXPECT_TRUE (fromLandmarks.valid);
        EXPECT_NEAR (fromLandmarks.confidence, 1.0f, 1.0e-4f);
        EXPECT_FALSE (fromLandmarks.hasTranslation);
        EXPECT_EQ (fromLandmarks.timestamp, poseTime);
        expectAngles (fromLandmarks, p, 1.0e-4);

        const auto fromMatrix = poseFromTransformMatrix (face.matrix, 0.7f, poseTime);
        ASSERT_TRUE (fromMatrix.has_value());
        expectAngles (*fromMatrix, p, 1.0e-4);
    }
}

TEST (HeadPoseSolver, PixelNoiseCostsLittleAccuracyAndConfidence)
{
    SyntheticFaceParams p;
    p.yaw = 0.2;
    p.pitch = 0.1;
    p.roll = -0.1;
    p.zCm = -50.0;
    p.pixelNoiseSigma = 0.5;

    for (unsigned seed = 1; seed <= 5; ++seed)
    {
        p.noiseSeed = seed;
        const auto pose = solveLandmarks (makeSyntheticFace (p), p);
        EXPECT_TRUE (pose.valid);
        EXPECT_GT (pose.confidence, 0.9f);
        expectAngles (pose, p, 0.08);
    }
}

TEST (HeadPoseSolver, ConfidenceFallsWithReprojectionErrorAndRejectsAboveTheLimit)
{
    struct Case
    {
        double rmsPx;
        float limitPx;
        bool rejected;
        float confidence;
    };
    const Case cases[] {
        { 12.0, 25.0f, false, 0.36788f }, // exp(-1)
        { 24.0, 25.0f, false, 0.13534f }, // exp(-2): reported, but below the validity threshold
        { 26.0, 25.0f, true, 0.0f },      { 26.0, 30.0f, false, 0.11456f }, { 30.0, 25.0f, true, 0.0f },
    };

    const auto p = bigFace();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "RMS " << c.rmsPx << " limit " << c.limitPx);
        auto face = makeSyntheticFace (p);
        test::addUnfittableError (face, p, c.rmsPx);
        const auto pose = solveLandmarks (face, p, c.limitPx);

        if (c.rejected)
        {
            expectRejected (pose);
            continue;
        }

        EXPECT_NEAR (pose.confidence, c.confidence, 2.0e-5f);
        EXPECT_EQ (pose.valid, pose.confidence >= 0.15f);
        expectAngles (pose, p, 1.0e-4);
    }
}

TEST (HeadPoseSolver, LeastLandmarkWeightScalesTheConfidence)
{
    struct Case
    {
        float weight;
        bool valid;
    };
    for (const auto& c : { Case { 1.0f, true }, Case { 0.9f, true }, Case { 0.3f, true }, Case { 0.1f, false } })
    {
        SyntheticFaceParams p;
        p.yaw = 0.2;
        p.weight = c.weight;
        const auto pose = solveLandmarks (makeSyntheticFace (p), p);
        EXPECT_NEAR (pose.confidence, c.weight, 1.0e-5f) << c.weight;
        EXPECT_EQ (pose.valid, c.valid) << c.weight;
    }

    // One weak landmark among the six is enough to lower the confidence; one elsewhere is not.
    SyntheticFaceParams p;
    auto face = makeSyntheticFace (p);
    face.landmarks[FaceMeshIndex::mouthLeft].weight = 0.4f;
    face.landmarks[FaceMeshIndex::leftEyeInner].weight = 0.01f;
    EXPECT_NEAR (solveLandmarks (face, p).confidence, 0.4f, 1.0e-5f);
}

TEST (HeadPoseSolver, LandmarkSolveRejectsUnusableInput)
{
    SyntheticFaceParams p;
    p.landmarkCount = 291; // indices 0..290: the left mouth corner is missing
    expectRejected (solveLandmarks (makeSyntheticFace (p), p));

    p.landmarkCount = 292;
    EXPECT_TRUE (solveLandmarks (makeSyntheticFace (p), p).valid);

    const auto face = makeSyntheticFace (p);
    expectRejected (poseFromLandmarks (face.landmarks, 0, 480, fov, maxErrorPx, poseTime));
    expectRejected (poseFromLandmarks (face.landmarks, 640, 0, fov, maxErrorPx, poseTime));
    expectRejected (poseFromLandmarks ({}, 640, 480, fov, maxErrorPx, poseTime));

    // A broken value from the landmarker library rejects the frame instead of reaching OpenCV.
    for (auto field : { &FaceLandmark::x, &FaceLandmark::y, &FaceLandmark::weight })
    {
        auto broken = face;
        broken.landmarks[FaceMeshIndex::chin].*field = std::numeric_limits<float>::quiet_NaN();
        expectRejected (solveLandmarks (broken, p));

        broken.landmarks[FaceMeshIndex::chin].*field = std::numeric_limits<float>::infinity();
        expectRejected (solveLandmarks (broken, p));
    }

    // All six points on one spot: no pose can explain it.
    auto collapsed = face;
    for (int i : { 1, 152, 33, 263, 61, 291 })
        collapsed.landmarks[(size_t) i] = { 0.5f, 0.5f, 0.0f, 1.0f };
    EXPECT_FALSE (solveLandmarks (collapsed, p).valid);
}

TEST (HeadPoseSolver, UnusableMatricesGiveNoPose)
{
    const auto usable = makeSyntheticFace ({}).matrix;
    ASSERT_TRUE (poseFromTransformMatrix (usable, 0.8f, poseTime).has_value());

    EXPECT_FALSE (poseFromTransformMatrix (makeAbsentFaceTransformMatrix(), 0.8f, poseTime).has_value());

    for (size_t i = 0; i < 16; i += 5)
    {
        auto m = usable;
        m[i] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_FALSE (poseFromTransformMatrix (m, 0.8f, poseTime).has_value()) << "NaN at " << i;
        m[i] = -std::numeric_limits<float>::infinity();
        EXPECT_FALSE (poseFromTransformMatrix (m, 0.8f, poseTime).has_value()) << "infinity at " << i;
    }

    // Even the unused bottom row must be finite: a NaN there means the matrix is garbage.
    auto bottom = usable;
    bottom[14] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE (poseFromTransformMatrix (bottom, 0.8f, poseTime).has_value());

    for (int col = 0; col < 3; ++col)
    {
        auto m = usable;
        for (int row = 0; row < 3; ++row)
            m[(size_t) (4 * row + col)] = 0.0f;
        EXPECT_FALSE (poseFromTransformMatrix (m, 0.8f, poseTime).has_value()) << "zero column " << col;
    }
}

TEST (HeadPoseSolver, MatrixTranslationBecomesTheHeadOffset)
{
    SyntheticFaceParams p;
    p.xCm = 10.0;
    p.yCm = 5.0;
    p.zCm = -60.0;
    const auto pose = poseFromTransformMatrix (makeSyntheticFace (p).matrix, 0.8f, poseTime);
    ASSERT_TRUE (pose.has_value());

    // Image right is the subject's left, the camera's up is up, toward the camera is the front.
    EXPECT_TRUE (pose->hasTranslation);
    EXPECT_NEAR (pose->x, -0.10f, 1.0e-6f);
    EXPECT_NEAR (pose->y, -0.60f, 1.0e-6f);
    EXPECT_NEAR (pose->z, 0.05f, 1.0e-6f);
    EXPECT_EQ (pose->timestamp, poseTime);
}

TEST (HeadPoseSolver, MatrixRotationIsOrthonormalisedBeforeTheAngles)
{
    SyntheticFaceParams p;
    p.yaw = 0.3;
    p.pitch = -0.2;
    p.roll = 0.1;
    const auto clean = makeSyntheticFace (p).matrix;

    // The landmarker's matrix carries the face's scale; columns of any length give the same pose.
    auto scaled = clean;
    const float scales[3] = { 2.5f, 0.4f, 1.7f };
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            scaled[(size_t) (4 * row + col)] *= scales[col];

    const auto pose = poseFromTransformMatrix (scaled, 0.8f, poseTime);
    ASSERT_TRUE (pose.has_value());
    expectAngles (*pose, p, 1.0e-5);
}

TEST (HeadPoseSolver, ReflectionIsCorrectedToTheNearestRotation)
{
    // Columns e1, e2 and (0, 0.6, -0.8): a mirror image (determinant -0.8). The nearest proper
    // rotation keeps the x axis and turns the y-z plane by atan2(-0.6, 0.2) = -71.565 degrees
    // about the camera's x axis (the angle that maximises 0.2 cos - 0.6 sin).
    const auto m = rowMajor ({ 1, 0, 0, 0, 0, 1, 0.6f, 0, 0, 0, -0.8f, -60, 0, 0, 0, 1 });
    const auto pose = poseFromTransformMatrix (m, 0.8f, poseTime);
    ASSERT_TRUE (pose.has_value());

    const auto turn = std::atan2 (-0.6, 0.2);
    EXPECT_NEAR (pose->pitch, -turn, 1.0e-5); // a turn about the landmarker's x axis, read as pitch
    EXPECT_NEAR (pose->yaw, 0.0f, 1.0e-5f);
    EXPECT_NEAR (pose->roll, 0.0f, 1.0e-5f);
    EXPECT_TRUE (pose->valid);

    // A pure mirror has no single nearest rotation, but the result must still be a finite pose.
    const auto mirror = rowMajor ({ -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -60, 0, 0, 0, 1 });
    const auto mirrored = poseFromTransformMatrix (mirror, 0.8f, poseTime);
    ASSERT_TRUE (mirrored.has_value());
    EXPECT_TRUE (std::isfinite (mirrored->yaw) && std::isfinite (mirrored->pitch) && std::isfinite (mirrored->roll));
}

TEST (HeadPoseSolver, MatrixConfidenceIsClampedAndDecidesValidity)
{
    const auto m = makeSyntheticFace ({}).matrix;
    struct Case
    {
        float given, confidence;
        bool valid;
    };
    for (const auto& c : { Case { 1.5f, 1.0f, true }, Case { 0.15f, 0.15f, true }, Case { 0.1f, 0.1f, false }, Case { -2.0f, 0.0f, false },
                           Case { std::numeric_limits<float>::quiet_NaN(), 0.0f, false } })
    {
        const auto pose = poseFromTransformMatrix (m, c.given, poseTime);
        ASSERT_TRUE (pose.has_value());
        EXPECT_EQ (pose->confidence, c.confidence) << c.given;
        EXPECT_EQ (pose->valid, c.valid) << c.given;
    }
}

TEST (HeadPoseSolver, SelectionPrefersTheMatrixWithTheLandmarkConfidence)
{
    struct Case
    {
        const char* name;
        float weight;
        int landmarkCount;
        bool usableMatrix;
        bool expectMatrixPose;
        float confidence;
        bool valid;
    };
    const Case cases[] {
        { "landmarks rejected, matrix usable", 1.0f, 291, true, true, 0.8f, true },
        { "landmarks valid at 0.3", 0.3f, 478, true, true, 0.5f, true },
        { "landmarks valid at 0.9", 0.9f, 478, true, true, 0.9f, true },
        { "landmarks invalid at 0.1", 0.1f, 478, true, true, 0.8f, true },
        { "matrix unusable", 0.9f, 478, false, false, 0.9f, true },
        { "both unusable", 1.0f, 291, false, false, 0.0f, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SyntheticFaceParams p;
        p.yaw = -0.25;
        p.pitch = 0.15;
        p.xCm = 10.0;
        p.weight = c.weight;
        p.landmarkCount = c.landmarkCount;
        const auto face = makeSyntheticFace (p);
        const auto matrix = c.usableMatrix ? face.matrix : makeAbsentFaceTransformMatrix();

        const auto pose = solveRawHeadPose (face.landmarks, matrix, p.imageWidth, p.imageHeight, fov, maxErrorPx, poseTime);
        EXPECT_NEAR (pose.confidence, c.confidence, 1.0e-5f);
        EXPECT_EQ (pose.valid, c.valid);
        EXPECT_EQ (pose.hasTranslation, c.expectMatrixPose);
        EXPECT_EQ (pose.timestamp, poseTime);
        if (c.expectMatrixPose)
            EXPECT_NEAR (pose.x, -0.1f, 1.0e-6f);
        else
            EXPECT_EQ (pose.x, 0.0f);
        if (c.valid)
            expectAngles (pose, p, 1.0e-4);
    }
}

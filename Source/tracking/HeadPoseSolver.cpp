#include "HeadPoseSolver.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace arv
{
namespace
{
// Reprojection error (pixels) at which the landmark confidence has fallen to 1/e.
constexpr double confidenceErrorScalePx = 12.0;

// Below this the pose is still reported but marked unusable.
constexpr float minimumValidConfidence = 0.15f;

struct ModelPoint
{
    int landmark;
    double x, y, z; // millimetres, camera image frame: x right, y down, z away from the camera
};

// A frontal face seen by the camera: the subject's right eye (33) lies on the image's left.
constexpr std::array<ModelPoint, 6> faceModel { {
    { FaceMeshIndex::noseTip, 0.0, 0.0, -25.0 },
    { FaceMeshIndex::chin, 0.0, 65.0, 0.0 },
    { FaceMeshIndex::rightEyeOuter, -35.0, -28.0, 0.0 },
    { FaceMeshIndex::leftEyeOuter, 35.0, -28.0, 0.0 },
    { FaceMeshIndex::mouthRight, -24.0, 30.0, 0.0 },
    { FaceMeshIndex::mouthLeft, 24.0, 30.0, 0.0 },
} };

HeadPoseAngles rejectedPose (double poseTimeSeconds) noexcept
{
    HeadPoseAngles pose;
    pose.timestamp = poseTimeSeconds;
    return pose;
}

bool finiteInImage (const FaceLandmark& lm) noexcept { return std::isfinite (lm.x) && std::isfinite (lm.y) && std::isfinite (lm.weight); }

/** Yaw, pitch and roll in radians (listener signs) of a head-to-room rotation. */
struct ListenerAngles
{
    double yaw = 0.0, pitch = 0.0, roll = 0.0;
};

/**
    Splits a head-to-room rotation (room axes: x right, y front, z up) into the three turns the
    listener pose is built from, in its order: R = Rz(-yaw) * Rx(pitch) * Ry(roll), i.e. the head
    turns about the vertical, then raises its gaze about its own ear axis, then tilts about its own
    line of sight. Reading the angles in any other order gives a listener that points elsewhere as
    soon as two motions combine.
*/
ListenerAngles listenerAnglesFromRoomRotation (const cv::Matx33d& r) noexcept
{
    ListenerAngles angles;
    angles.pitch = std::asin (std::clamp (r (2, 1), -1.0, 1.0));
    angles.roll = std::atan2 (-r (2, 0), r (2, 2));
    angles.yaw = -std::atan2 (-r (0, 1), r (1, 1));
    return angles;
}

// Room axes expressed in the camera image frame (x right, y down, z away from the camera) for a
// subject facing a non-mirrored webcam: their right is the image's left, up is the image's -y and
// their front points back at the camera. The matrix is its own inverse.
// (Made where it is used, not held as a static: no OpenCV object may exist before tracking has
// loaded the library, see VisionObjectTally.)
cv::Matx33d roomFromCameraImage() noexcept { return { -1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, -1.0, 0.0 }; }

// The same for the landmarker's space (x to the image's right, y up, z toward the camera).
cv::Matx33d roomFromLandmarkerSpace() noexcept { return { -1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0 }; }
} // namespace

double cameraFocalLengthPx (int imageWidth, float fieldOfViewDeg) noexcept
{
    return (imageWidth * 0.5) / std::tan ((double) fieldOfViewDeg * 3.141592653589793 / 180.0 * 0.5);
}

HeadPoseAngles poseFromLandmarks (const std::vector<FaceLandmark>& landmarks, int imageWidth, int imageHeight, float fieldOfViewDeg,
                                  float maxReprojectionErrorPx, double poseTimeSeconds)
{
    const auto rejected = rejectedPose (poseTimeSeconds);

    if (imageWidth < 1 || imageHeight < 1 || landmarks.size() < (size_t) FaceMeshIndex::minimumForPoseSolve)
        return rejected;

    std::array<cv::Point3d, faceModel.size()> objectPoints;
    std::array<cv::Point2d, faceModel.size()> imagePoints;
    auto leastWeight = 1.0f;

    for (size_t i = 0; i < faceModel.size(); ++i)
    {
        const auto& lm = landmarks[(size_t) faceModel[i].landmark];

        // The landmarker is an outside library: a NaN here would poison the whole solve.
        if (! finiteInImage (lm))
            return rejected;

        objectPoints[i] = { faceModel[i].x, faceModel[i].y, faceModel[i].z };
        imagePoints[i] = { (double) ((float) imageWidth * lm.x), (double) ((float) imageHeight * lm.y) };
        leastWeight = std::min (leastWeight, lm.weight);
    }

    const auto f = cameraFocalLengthPx (imageWidth, fieldOfViewDeg);
    const cv::Matx33d camera (f, 0.0, imageWidth * 0.5, 0.0, f, imageHeight * 0.5, 0.0, 0.0, 1.0);
    const cv::Vec<double, 5> distortion (0.0, 0.0, 0.0, 0.0, 0.0);

    const cv::Mat objectMat ((int) objectPoints.size(), 1, CV_64FC3, objectPoints.data());
    const cv::Mat imageMat ((int) imagePoints.size(), 1, CV_64FC2, imagePoints.data());

    ListenerAngles angles;
    double rms = 0.0;

    try
    {
        cv::Vec3d rvec, tvec;
        if (! cv::solvePnP (objectMat, imageMat, camera, distortion, rvec, tvec, false, cv::SOLVEPNP_SQPNP))
            return rejected;

        cv::solvePnPRefineLM (objectMat, imageMat, camera, distortion, rvec, tvec,
                              cv::TermCriteria (cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 1.1920928955078125e-07));

        // The solve gives the face model's rotation in the camera image frame; seen in the room,
        // that is the head's rotation from looking straight ahead.
        cv::Matx33d rotation;
        cv::Rodrigues (rvec, rotation);
        angles = listenerAnglesFromRoomRotation (roomFromCameraImage() * rotation * roomFromCameraImage().t());

        std::array<cv::Point2d, faceModel.size()> projected;
        cv::Mat projectedMat ((int) projected.size(), 1, CV_64FC2, projected.data());
        cv::projectPoints (objectMat, rvec, tvec, camera, distortion, projectedMat);

        auto sum = 0.0;
        for (size_t i = 0; i < projected.size(); ++i)
        {
            const auto d = projected[i] - imagePoints[i];
            sum += d.x * d.x + d.y * d.y;
        }
        rms = std::sqrt (sum / (double) projected.size());
    }
    catch (const cv::Exception&)
    {
        // OpenCV reports degenerate input by throwing; to the tracker that is just a missed frame.
        return rejected;
    }

    if (! std::isfinite (rms) || rms > (double) maxReprojectionErrorPx)
        return rejected;

    auto pose = rejected;
    pose.confidence = std::clamp ((float) std::exp (rms / -confidenceErrorScalePx) * leastWeight, 0.0f, 1.0f);

    pose.yaw = (float) angles.yaw;
    pose.pitch = (float) angles.pitch;
    pose.roll = (float) angles.roll;
    pose.valid = pose.confidence >= minimumValidConfidence;
    return pose;
}

std::optional<HeadPoseAngles> poseFromTransformMatrix (const FaceTransformMatrix& m, float confidence, double poseTimeSeconds)
{
    for (auto v : m)
        if (! std::isfinite (v))
            return std::nullopt;

    cv::Matx33d r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r (row, col) = (double) m[(size_t) (4 * row + col)];

    for (int col = 0; col < 3; ++col)
    {
        const auto length = std::sqrt (r (0, col) * r (0, col) + r (1, col) * r (1, col) + r (2, col) * r (2, col));
        if (length < 1.0e-6)
            return std::nullopt;

        for (int row = 0; row < 3; ++row)
            r (row, col) /= length;
    }

    ListenerAngles angles;

    try
    {
        // The nearest rotation: a scaled or sheared matrix keeps its orientation, a mirrored one
        // loses the flip along its weakest axis.
        cv::Mat w, u, vt;
        cv::SVD::compute (cv::Mat (r), w, u, vt, 0);
        cv::Mat rotation = u * vt;
        if (cv::determinant (rotation) < 0.0)
        {
            u.col (2) *= -1.0;
            rotation = u * vt;
        }

        // The landmarker's face model looks along its +z with +y up, so its rotation seen in the
        // room is the head's rotation from looking straight ahead.
        angles = listenerAnglesFromRoomRotation (roomFromLandmarkerSpace() * cv::Matx33d (rotation) * roomFromLandmarkerSpace().t());
    }
    catch (const cv::Exception&)
    {
        return std::nullopt;
    }

    HeadPoseAngles pose;

    pose.yaw = (float) angles.yaw;
    pose.pitch = (float) angles.pitch;
    pose.roll = (float) angles.roll;

    // Centimetres to metres; the camera's right is the subject's left, its up axis is the room's
    // up and its depth axis (toward the camera) is the listener's front.
    pose.x = -m[3] * 0.01f;
    pose.y = m[11] * 0.01f;
    pose.z = m[7] * 0.01f;
    pose.hasTranslation = true;

    pose.confidence = std::isfinite (confidence) ? std::clamp (confidence, 0.0f, 1.0f) : 0.0f;
    pose.valid = pose.confidence >= minimumValidConfidence;
    pose.timestamp = poseTimeSeconds;
    return pose;
}

HeadPoseAngles solveRawHeadPose (const std::vector<FaceLandmark>& landmarks, const FaceTransformMatrix& matrix, int imageWidth,
                                 int imageHeight, float fieldOfViewDeg, float maxReprojectionErrorPx, double poseTimeSeconds)
{
    const auto landmarkPose =
        poseFromLandmarks (landmarks, imageWidth, imageHeight, fieldOfViewDeg, maxReprojectionErrorPx, poseTimeSeconds);
    const auto matrixConfidence = landmarkPose.valid ? std::max (landmarkPose.confidence, 0.5f) : 0.8f;

    if (const auto matrixPose = poseFromTransformMatrix (matrix, matrixConfidence, poseTimeSeconds))
        return *matrixPose;

    return landmarkPose;
}
} // namespace arv

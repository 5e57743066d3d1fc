#include "SyntheticFace.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <random>

namespace arv::test
{
namespace
{
constexpr double pi = 3.141592653589793;

// Millimetres in the camera image frame (x right, y down, z away from the camera) for a
// face looking straight at the camera. The six solver points are the solver's own model.
struct NamedPoint
{
    int index;
    cv::Point3d point;
};

const NamedPoint namedPoints[] {
    { FaceMeshIndex::noseTip, { 0.0, 0.0, -25.0 } },          { FaceMeshIndex::chin, { 0.0, 65.0, 0.0 } },
    { FaceMeshIndex::rightEyeOuter, { -35.0, -28.0, 0.0 } },  { FaceMeshIndex::leftEyeOuter, { 35.0, -28.0, 0.0 } },
    { FaceMeshIndex::mouthRight, { -24.0, 30.0, 0.0 } },      { FaceMeshIndex::mouthLeft, { 24.0, 30.0, 0.0 } },
    { FaceMeshIndex::rightEyeInner, { -12.0, -28.0, -2.0 } }, { FaceMeshIndex::leftEyeInner, { 12.0, -28.0, -2.0 } },
    { FaceMeshIndex::upperLipInner, { 0.0, 28.0, -4.0 } },    { FaceMeshIndex::lowerLipInner, { 0.0, 32.0, -4.0 } },
};

constexpr int solverPointCount = 6;

cv::Matx33d rotX (double a) { return { 1, 0, 0, 0, std::cos (a), -std::sin (a), 0, std::sin (a), std::cos (a) }; }
cv::Matx33d rotY (double a) { return { std::cos (a), 0, std::sin (a), 0, 1, 0, -std::sin (a), 0, std::cos (a) }; }
cv::Matx33d rotZ (double a) { return { std::cos (a), -std::sin (a), 0, std::sin (a), std::cos (a), 0, 0, 0, 1 }; }

// Head rotation in room axes (x right, y front, z up): turning right is a negative turn about
// +z, looking up a positive turn about the ear axis (+x), tilting right a positive turn about the
// line of sight (+y).
cv::Matx33d headToRoom (const SyntheticFaceParams& p)
{
    if (p.headToRoom)
        return cv::Matx33d (p.headToRoom->data());
    return rotZ (-p.yaw) * rotX (p.pitch) * rotY (p.roll);
}

// The same rotation in the camera image frame (x right, y down, z away from the camera), for a
// subject facing the camera: their right is the image's left, their up the image's -y, their
// front the camera's -z. The change of axes is its own inverse.
cv::Matx33d headRotation (const SyntheticFaceParams& p)
{
    const cv::Matx33d cameraFromRoom (-1, 0, 0, 0, 0, -1, 0, -1, 0);
    return cameraFromRoom * headToRoom (p) * cameraFromRoom.t();
}

// Model origin in the camera image frame, millimetres.
cv::Vec3d headPositionMm (const SyntheticFaceParams& p) { return { p.xCm * 10.0, -p.yCm * 10.0, -p.zCm * 10.0 }; }

double focalLength (const SyntheticFaceParams& p) { return (p.imageWidth * 0.5) / std::tan ((double) p.fieldOfViewDeg * pi / 180.0 * 0.5); }

cv::Matx33d cameraMatrix (const SyntheticFaceParams& p)
{
    const auto f = focalLength (p);
    return { f, 0, p.imageWidth * 0.5, 0, f, p.imageHeight * 0.5, 0, 0, 1 };
}

cv::Point3d modelPoint (int index, int landmarkCount)
{
    for (const auto& n : namedPoints)
        if (n.index == index)
            return n.point;

    // Everything else outlines the face: an oval from forehead to below the chin, set a
    // little behind the eye plane.
    const auto angle = 2.0 * pi * index / std::max (landmarkCount, 1);
    return { 70.0 * std::cos (angle), -12.5 + 77.5 * std::sin (angle), 10.0 };
}
} // namespace

SyntheticFace makeSyntheticFace (const SyntheticFaceParams& p)
{
    const auto rotation = headRotation (p);
    const auto position = headPositionMm (p);
    const auto f = focalLength (p);
    const auto width = (double) p.imageWidth;
    const auto height = (double) p.imageHeight;

    std::mt19937 random (p.noiseSeed);
    std::normal_distribution<double> noise (0.0, p.pixelNoiseSigma > 0.0 ? p.pixelNoiseSigma : 1.0);

    SyntheticFace face;
    face.landmarks.resize ((size_t) std::max (p.landmarkCount, 0));

    for (int i = 0; i < p.landmarkCount; ++i)
    {
        const auto model = modelPoint (i, p.landmarkCount);
        const auto c = rotation * cv::Vec3d (model.x, model.y, model.z) + position;

        auto u = f * c[0] / c[2] + width * 0.5;
        auto v = f * c[1] / c[2] + height * 0.5;
        if (p.pixelNoiseSigma > 0.0)
        {
            u += noise (random);
            v += noise (random);
        }

        auto& lm = face.landmarks[(size_t) i];
        lm.x = (float) (u / width);
        lm.y = (float) (v / height);
        // Like the landmarker's: depth relative to the head, on roughly the scale of x.
        lm.z = (float) ((c[2] - position[2]) * f / position[2] / width);
        lm.weight = p.weight;
    }

    // The landmarker's camera space flips y and z against the image frame; so does its face
    // model, so the rotation is conjugated by that flip.
    const cv::Matx33d flip (1, 0, 0, 0, -1, 0, 0, 0, -1);
    const auto r = flip * rotation * flip;
    face.matrix = { (float) r (0, 0),
                    (float) r (0, 1),
                    (float) r (0, 2),
                    (float) p.xCm,
                    (float) r (1, 0),
                    (float) r (1, 1),
                    (float) r (1, 2),
                    (float) p.yCm,
                    (float) r (2, 0),
                    (float) r (2, 1),
                    (float) r (2, 2),
                    (float) p.zCm,
                    0.0f,
                    0.0f,
                    0.0f,
                    1.0f };
    return face;
}

void addUnfittableError (SyntheticFace& face, const SyntheticFaceParams& p, double rmsPx)
{
    std::vector<cv::Point3d> objectPoints;
    for (int i = 0; i < solverPointCount; ++i)
        objectPoints.push_back (namedPoints[i].point);

    cv::Vec3d rvec;
    cv::Rodrigues (headRotation (p), rvec);
    const auto tvec = headPositionMm (p);

    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    cv::projectPoints (objectPoints, rvec, tvec, cameraMatrix (p), cv::noArray(), projected, jacobian);

    // Columns 0..5 are the derivatives by rotation and translation; the left singular vectors
    // beyond them span the image-point changes that no change of pose can produce.
    cv::Mat w, u, vt;
    cv::SVD::compute (jacobian.colRange (0, 6), w, u, vt, cv::SVD::FULL_UV);

    cv::Mat direction = cv::Mat::zeros (2 * solverPointCount, 1, CV_64F);
    for (int col = 6; col < 2 * solverPointCount; ++col)
        direction += u.col (col);
    direction /= cv::norm (direction);

    // RMS over the six points is |error| / sqrt(6).
    const auto scale = rmsPx * std::sqrt ((double) solverPointCount);
    for (int i = 0; i < solverPointCount; ++i)
    {
        auto& lm = face.landmarks[(size_t) namedPoints[i].index];
        lm.x = (float) ((lm.x * (double) p.imageWidth + scale * direction.at<double> (2 * i)) / p.imageWidth);
        lm.y = (float) ((lm.y * (double) p.imageHeight + scale * direction.at<double> (2 * i + 1)) / p.imageHeight);
    }
}
} // namespace arv::test

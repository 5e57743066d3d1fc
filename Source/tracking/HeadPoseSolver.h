#pragma once

#include "engine/HeadPoseAngles.h"
#include "tracking/FaceLandmarks.h"

#include <optional>
#include <vector>

namespace arv
{
/**
    Turns one frame's face-landmarker output into a raw head pose (before conditioning).

    Angles follow the listener's convention: yaw positive when the head turns to its right,
    pitch positive when it looks up, roll positive when it tilts to its right (top of the head
    toward the right shoulder). Both solvers read the head's rotation in the room and split it in
    the order the listener pose composes it again (yaw about the vertical, then pitch, then roll
    about the head's own axes), so combined motions come back as the same head orientation and the
    same head gives the same angles from either path.

    Everything here is pure and is called on the tracking thread.
*/

/** Focal length in pixels of a pinhole camera with this image width and horizontal field of view. */
double cameraFocalLengthPx (int imageWidth, float fieldOfViewDeg) noexcept;

/**
    Fits six landmarks (nose tip, chin, outer eye corners, mouth corners) to a small face model
    with a perspective-n-point solve. Orientation only; the confidence falls with the RMS
    reprojection error and with the least weight of the six landmarks. A rejected solve gives
    the invalid zero pose stamped with poseTimeSeconds.
*/
HeadPoseAngles poseFromLandmarks (const std::vector<FaceLandmark>& landmarks, int imageWidth, int imageHeight, float fieldOfViewDeg,
                                  float maxReprojectionErrorPx, double poseTimeSeconds);

/**
    Reads orientation and head offset from the landmarker's transformation matrix (row by row,
    translation in centimetres). Returns nothing when the matrix is unusable (a non-finite value
    or a degenerate rotation column).
*/
std::optional<HeadPoseAngles> poseFromTransformMatrix (const FaceTransformMatrix& matrix, float confidence, double poseTimeSeconds);

/**
    The raw pose of one frame: the landmark solve always runs and sets the confidence of the
    matrix solve (its confidence, at least 0.5, when valid; else 0.8); the matrix pose wins
    whenever the matrix is usable.
*/
HeadPoseAngles solveRawHeadPose (const std::vector<FaceLandmark>& landmarks, const FaceTransformMatrix& matrix, int imageWidth,
                                 int imageHeight, float fieldOfViewDeg, float maxReprojectionErrorPx, double poseTimeSeconds);
} // namespace arv

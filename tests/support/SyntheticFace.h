#pragma once

#include "tracking/FaceLandmarks.h"

#include <array>
#include <optional>
#include <vector>

namespace arv::test
{
/**
    What a synthetic face looks like to the camera.

    The head's orientation uses the listener's convention: yaw positive when the head turns to
    its own right, pitch positive when it looks up, roll positive when it tilts to its right
    (top of the head toward the right shoulder). The camera is a plain, non-mirrored webcam, so
    the subject's right side appears on the image's left.

    The three angles are composed as the listener pose composes them: in room axes (x right,
    y front, z up) the head's rotation is Rz(-yaw) * Rx(pitch) * Ry(roll), a turn about the
    vertical, then a raise about the head's own ear axis, then a tilt about its line of sight.
    A test that wants an orientation reached some other way gives the rotation itself.
*/
struct SyntheticFaceParams
{
    int imageWidth = 640;
    int imageHeight = 480;
    float fieldOfViewDeg = 60.0f; // horizontal; focal length (W/2) / tan(fov/2)

    double yaw = 0.0;   // radians
    double pitch = 0.0; // radians
    double roll = 0.0;  // radians

    /** When set, the head's rotation in room axes (row by row, head-to-room) and the three angles
        above are ignored. */
    std::optional<std::array<double, 9>> headToRoom;

    /** Where the face model's origin sits, in centimetres, in the landmarker's camera space:
        x to the image's right, y up, z toward the camera (a face in front of it has z < 0). */
    double xCm = 0.0;
    double yCm = 0.0;
    double zCm = -60.0;

    double pixelNoiseSigma = 0.0; // Gaussian noise on each pixel coordinate of every landmark
    unsigned noiseSeed = 1;

    float weight = 1.0f; // every landmark's weight (presence)
    int landmarkCount = FaceMeshIndex::fullMeshCount;
};

/** One frame of landmarker output for a synthetic face. */
struct SyntheticFace
{
    /** landmarkCount landmarks, normalised to the image (x right, y down, 0..1 inside it).
        The six landmarks the pose solve reads sit exactly at its face model's points; 13, 14,
        133 and 362 (lips and inner eye corners, read by the overlay) at plausible places; all
        other indices lie on an oval around the face, so the face box is face-sized. */
    std::vector<FaceLandmark> landmarks;

    /** The matching facial transformation matrix, row by row: rotation of the landmarker's face
        model (x right, y up, z out of the face) into its camera space, translation in cm. */
    FaceTransformMatrix matrix {};
};

SyntheticFace makeSyntheticFace (const SyntheticFaceParams& params);

/**
    Moves the six solver landmarks by an error pattern the pose fit cannot absorb: it is
    orthogonal to every small change of head rotation and position, so the best fit stays at
    the true pose and its RMS reprojection error is rmsPx (to first order; choose a large image
    so that the face spans many pixels and the remainder is negligible).
*/
void addUnfittableError (SyntheticFace& face, const SyntheticFaceParams& params, double rmsPx);

} // namespace arv::test

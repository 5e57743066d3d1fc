#pragma once

#include <array>
#include <limits>

namespace arv
{
/**
    One face landmark as the face landmarker delivers it: x and y normalised to the image
    (0..1 inside it, x to the right, y down), z as delivered (relative depth, same scale as x),
    and a weight 0..1 (the landmark's presence, else its visibility, else 1).
*/
struct FaceLandmark
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float weight = 1.0f;
};

/**
    The landmarker's 4 x 4 facial transformation matrix, row by row: element (r, c) at index
    4 r + c. The landmarker delivers it column-major; it is stored transposed so that
    m[4 r + c] reads naturally. Rotation in the upper-left 3 x 3, translation in centimetres
    in the last column. All 16 values are NaN when the frame carried no usable matrix.
*/
using FaceTransformMatrix = std::array<float, 16>;

/** The "no matrix" value: 16 NaN. */
inline FaceTransformMatrix makeAbsentFaceTransformMatrix() noexcept
{
    FaceTransformMatrix m;
    m.fill (std::numeric_limits<float>::quiet_NaN());
    return m;
}

/** Face-mesh landmark indices that head tracking relies on. */
namespace FaceMeshIndex
{
constexpr int noseTip = 1;
constexpr int upperLipInner = 13;
constexpr int lowerLipInner = 14;
constexpr int rightEyeOuter = 33; // the subject's right eye, on the image's left
constexpr int mouthRight = 61;
constexpr int rightEyeInner = 133;
constexpr int chin = 152;
constexpr int leftEyeOuter = 263;
constexpr int mouthLeft = 291;
constexpr int leftEyeInner = 362;

/** The landmark solve reads up to index 291. */
constexpr int minimumForPoseSolve = mouthLeft + 1;

/** The face overlay reads up to index 362. */
constexpr int minimumForOverlay = leftEyeInner + 1;

/** What the face landmarker's mesh delivers per face. */
constexpr int fullMeshCount = 478;
} // namespace FaceMeshIndex
} // namespace arv

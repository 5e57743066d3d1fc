/*
 * Declares the records and function-pointer types that cross the face-landmarker library boundary.
 * The create entry point takes an options record carrying the model bytes and writes back an
 * opaque landmarker handle. The detect-for-video entry point takes that handle, an image built
 * from packed pixel bytes and a timestamp, and fills a result record of per-face landmark arrays
 * and transformation matrices. Each entry point that can fail returns an int and writes error text
 * through a char** out-parameter, and ArvMpErrorFreeFn accepts such text back. The names in
 * arv::mp are the exported symbols looked up to bind the seven function pointers.
 */
#pragma once

// The C records and entry points of the face-landmarker library, laid out exactly as the library
// expects them on 64-bit platforms. This header is plain C++ (no JUCE) because the test stand-in
// library includes it as well; both sides of the boundary therefore share one definition, and the
// static_asserts below stop a compiler or platform difference from silently shifting a field.

#include <cstddef>
#include <cstdint>

// C language linkage here covers the function-pointer aliases as well, so their types match the
// library's C exports.
extern "C"
{
    // 56 bytes: the buffer pointer at 0, the count at 8 with 4 padding bytes up to 16 so the next
    // pointer stays 8-aligned, reserved1 at 32 with another 4 padding bytes, then two pointers at
    // 40 and 48.
    struct ArvMpBaseOptions
    {
        const char* modelAssetBuffer;        // the model bytes
        std::uint32_t modelAssetBufferCount; // byte count of the model
        const char* modelAssetPath;          // unused: the model is always passed as a buffer
        const void* reserved0;
        std::uint32_t reserved1;
        const void* reserved2;
        const void* reserved3;
    };

    // The embedded base record fills bytes 0 to 56. The two bools at 76 and 77 leave 2 padding
    // bytes, so the callback pointer starts 8-aligned at 80, for 88 bytes in all.
    struct ArvMpFaceLandmarkerOptions
    {
        ArvMpBaseOptions baseOptions;
        // Set from arv::mp::runningModeVideo.
        std::int32_t runningMode; // 2 = video
        std::int32_t numFaces;
        float minFaceDetectionConfidence;
        float minFacePresenceConfidence;
        float minTrackingConfidence;
        bool outputFaceBlendshapes;
        bool outputFacialTransformationMatrixes;
        void* resultCallback; // null: every call is synchronous
    };

    // 40 bytes: each bool flag takes one byte and is padded to the next float (12 to 16, 20 to
    // 24), and 4 more padding bytes after presence put the name pointer at 32.
    struct ArvMpNormalizedLandmark
    {
        float x;
        float y;
        float z;
        // The flag tells whether the float after it was delivered; hasPresence does the same for
        // presence.
        bool hasVisibility;
        float visibility;
        bool hasPresence;
        float presence;
        const char* name;
    };

    // A pointer to landmarksCount entries plus 4 trailing padding bytes, 16 in all.
    struct ArvMpNormalizedLandmarks
    {
        ArvMpNormalizedLandmark* landmarks;
        std::uint32_t landmarksCount;
    };

    // data holds rows times cols floats; the landmarker only copies a matrix whose rows and cols
    // are both 4.
    struct ArvMpMatrix
    {
        std::int32_t rows;
        std::int32_t cols;
        float* data; // column-major
    };

    // Each array pointer is followed by its count, and each 4-byte count is padded to 8, giving 48
    // bytes. faceBlendshapes stays an untyped pointer because its contents are never read here.
    struct ArvMpFaceLandmarkerResult
    {
        // faceLandmarksCount entries, one per detected face.
        ArvMpNormalizedLandmarks* faceLandmarks;
        std::uint32_t faceLandmarksCount;
        void* faceBlendshapes;
        std::uint32_t faceBlendshapesCount;
        ArvMpMatrix* facialTransformationMatrixes;
        std::uint32_t facialTransformationMatrixesCount;
    };

    using ArvMpFaceLandmarkerCreateFn = int (*) (ArvMpFaceLandmarkerOptions* options, void** landmarker, char** errorMessage);
    using ArvMpFaceLandmarkerDetectForVideoFn = int (*) (void* landmarker, void* image, const void* imageProcessingOptions,
                                                         std::int64_t timestampMs, ArvMpFaceLandmarkerResult* result, char** errorMessage);
    using ArvMpFaceLandmarkerCloseResultFn = void (*) (ArvMpFaceLandmarkerResult* result);
    using ArvMpFaceLandmarkerCloseFn = int (*) (void* landmarker, char** errorMessage);
    using ArvMpImageCreateFromUint8DataFn = int (*) (int format, int width, int height, const std::uint8_t* pixels, int byteCount,
                                                     void** image, char** errorMessage);
    using ArvMpImageFreeFn = void (*) (void* image);
    using ArvMpErrorFreeFn = void (*) (char* errorMessage);
}

namespace arv::mp
{
// Written into ArvMpFaceLandmarkerOptions::runningMode.
constexpr std::int32_t runningModeVideo = 2;
constexpr int imageFormatSrgb = 1; // three bytes per pixel, R G B, rows packed without gaps

// Exported symbol names, each bound to the MediaPipeApi field of the matching function-pointer
// type.
constexpr const char* createName = "MpFaceLandmarkerCreate";
constexpr const char* detectForVideoName = "MpFaceLandmarkerDetectForVideo";
constexpr const char* closeResultName = "MpFaceLandmarkerCloseResult";
constexpr const char* closeName = "MpFaceLandmarkerClose";
constexpr const char* imageCreateName = "MpImageCreateFromUint8Data";
constexpr const char* imageFreeName = "MpImageFree";
constexpr const char* errorFreeName = "MpErrorFree";
} // namespace arv::mp

// Every offset below assumes 8-byte pointers, so a 32-bit build stops here rather than misreading
// the library's records.
static_assert (sizeof (void*) == 8, "The face-landmarker records are laid out for 64-bit platforms");

static_assert (sizeof (ArvMpBaseOptions) == 56);
static_assert (offsetof (ArvMpBaseOptions, modelAssetBuffer) == 0);
static_assert (offsetof (ArvMpBaseOptions, modelAssetBufferCount) == 8);
static_assert (offsetof (ArvMpBaseOptions, modelAssetPath) == 16);
static_assert (offsetof (ArvMpBaseOptions, reserved0) == 24);
static_assert (offsetof (ArvMpBaseOptions, reserved1) == 32);
static_assert (offsetof (ArvMpBaseOptions, reserved2) == 40);
static_assert (offsetof (ArvMpBaseOptions, reserved3) == 48);

static_assert (sizeof (ArvMpFaceLandmarkerOptions) == 88);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, baseOptions) == 0);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, runningMode) == 56);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, numFaces) == 60);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, minFaceDetectionConfidence) == 64);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, minFacePresenceConfidence) == 68);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, minTrackingConfidence) == 72);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, outputFaceBlendshapes) == 76);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, outputFacialTransformationMatrixes) == 77);
static_assert (offsetof (ArvMpFaceLandmarkerOptions, resultCallback) == 80);
// The offsets of adjacent bools (76 and 77) and of each landmark flag assume one-byte bool.
static_assert (sizeof (bool) == 1);

static_assert (sizeof (ArvMpNormalizedLandmark) == 40);
static_assert (offsetof (ArvMpNormalizedLandmark, x) == 0);
static_assert (offsetof (ArvMpNormalizedLandmark, y) == 4);
static_assert (offsetof (ArvMpNormalizedLandmark, z) == 8);
static_assert (offsetof (ArvMpNormalizedLandmark, hasVisibility) == 12);
static_assert (offsetof (ArvMpNormalizedLandmark, visibility) == 16);
static_assert (offsetof (ArvMpNormalizedLandmark, hasPresence) == 20);
static_assert (offsetof (ArvMpNormalizedLandmark, presence) == 24);
static_assert (offsetof (ArvMpNormalizedLandmark, name) == 32);

static_assert (sizeof (ArvMpNormalizedLandmarks) == 16);
static_assert (offsetof (ArvMpNormalizedLandmarks, landmarks) == 0);
static_assert (offsetof (ArvMpNormalizedLandmarks, landmarksCount) == 8);

static_assert (sizeof (ArvMpMatrix) == 16);
static_assert (offsetof (ArvMpMatrix, rows) == 0);
static_assert (offsetof (ArvMpMatrix, cols) == 4);
static_assert (offsetof (ArvMpMatrix, data) == 8);

static_assert (sizeof (ArvMpFaceLandmarkerResult) == 48);
static_assert (offsetof (ArvMpFaceLandmarkerResult, faceLandmarks) == 0);
static_assert (offsetof (ArvMpFaceLandmarkerResult, faceLandmarksCount) == 8);
static_assert (offsetof (ArvMpFaceLandmarkerResult, faceBlendshapes) == 16);
static_assert (offsetof (ArvMpFaceLandmarkerResult, faceBlendshapesCount) == 24);
static_assert (offsetof (ArvMpFaceLandmarkerResult, facialTransformationMatrixes) == 32);
static_assert (offsetof (ArvMpFaceLandmarkerResult, facialTransformationMatrixesCount) == 40);

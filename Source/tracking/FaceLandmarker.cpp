/*
 * Loads a MediaPipe face-landmark shared library at run time, binds its C entry points into an api
 * table, reads the model into memory and creates a video-mode task from it. detect wraps an RGB
 * buffer in a library image, runs one detection, copies the first face's landmarks and its
 * transformation matrix, and frees what the library allocated. load must succeed before detect
 * does anything. close, which fail and the destructor also run, releases the task, the table and
 * the model bytes before unloading the library, because the release calls are code inside that
 * library.
 */
#include "FaceLandmarker.h"

#include "FaceLandmarkerLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace arv
{
namespace
{
const char* const incompleteExportsText = "MediaPipe C API exports are incomplete";
const char* const unreadableModelText = "Unable to read face_landmarker.task";
const char* const creationFailedText = "MediaPipe task creation failed";

// An empty path is refused before the file system is asked.
bool isUsableFile (const juce::File& file) { return file.getFullPathName().isNotEmpty() && file.existsAsFile(); }

// Null when the export is missing; in the chain in load, the first missing export stops the
// binding of the rest.
template <typename Fn> bool bind (void* library, const char* name, Fn& target)
{
    target = reinterpret_cast<Fn> (platform::findSharedLibrarySymbol (library, name));
    return target != nullptr;
}

bool isFinite (const FaceLandmark& l) noexcept
{
    return std::isfinite (l.x) && std::isfinite (l.y) && std::isfinite (l.z) && std::isfinite (l.weight);
}

// Presence is preferred over visibility; a landmark that reports neither counts fully.
float landmarkWeight (const ArvMpNormalizedLandmark& l) noexcept
{
    if (l.hasPresence)
        return l.presence;
    if (l.hasVisibility)
        return l.visibility;
    return 1.0f;
}
} // namespace

MediaPipeFaceLandmarker::~MediaPipeFaceLandmarker() { close(); }

// Closing here means a failed load leaves no library, table or model bytes behind; lastError
// survives because close never touches it.
bool MediaPipeFaceLandmarker::fail (const juce::String& message)
{
    lastError = message;
    close();
    return false;
}

// Null yields an empty string; the text is given back to the library only while an errorFree entry
// point is bound.
juce::String MediaPipeFaceLandmarker::takeErrorText (char* errorText)
{
    if (errorText == nullptr)
        return {};

    // The library owns the text; copy it before handing it back.
    auto text = juce::String::fromUTF8 (errorText);

    if (api != nullptr && api->errorFree != nullptr)
        api->errorFree (errorText);

    return text;
}

bool MediaPipeFaceLandmarker::load (const juce::File& libraryFile, const juce::File& modelFile)
{
    // A second load first drops everything the previous one opened.
    close();

    if (! isUsableFile (libraryFile) || ! isUsableFile (modelFile))
        return fail (missingFilesText);

    juce::String whyNot;
    library = platform::openSharedLibrary (libraryFile, whyNot);

    if (library == nullptr)
        return fail ("Unable to load " + platform::fileNameOfPath (libraryFile.getFullPathName()) + ": " + whyNot);

    api = std::make_unique<MediaPipeApi>();
    const bool bound = bind (library, mp::createName, api->create) && bind (library, mp::detectForVideoName, api->detectForVideo) &&
                       bind (library, mp::closeResultName, api->closeResult) && bind (library, mp::closeName, api->close) &&
                       bind (library, mp::imageCreateName, api->imageCreateFromUint8Data) &&
                       bind (library, mp::imageFreeName, api->imageFree) && bind (library, mp::errorFreeName, api->errorFree);

    if (! bound)
        return fail (incompleteExportsText);

    // The options record carries the byte count as 32 bits; a larger model cannot be passed.
    const auto modelSize = modelFile.getSize();

    // A 5 GB model exceeds 4294967295 and is refused; a read that returns fewer bytes than the
    // file's size is refused too.
    if (modelSize <= 0 || modelSize > (juce::int64) std::numeric_limits<std::uint32_t>::max() || ! modelFile.loadFileAsData (modelData) ||
        (juce::int64) modelData.getSize() != modelSize)
        return fail (unreadableModelText);

    ArvMpFaceLandmarkerOptions options;
    // Zeroing first leaves every field not set below at zero.
    std::memset (&options, 0, sizeof (options));
    options.baseOptions.modelAssetBuffer = static_cast<const char*> (modelData.getData());
    options.baseOptions.modelAssetBufferCount = (std::uint32_t) modelData.getSize();
    // Video mode takes a timestamp per frame; only one face is looked for.
    options.runningMode = mp::runningModeVideo;
    options.numFaces = 1;
    options.minFaceDetectionConfidence = 0.5f;
    options.minFacePresenceConfidence = 0.5f;
    options.minTrackingConfidence = 0.5f;
    options.outputFaceBlendshapes = false;
    options.outputFacialTransformationMatrixes = true;
    options.resultCallback = nullptr;

    void* created = nullptr;
    char* errorText = nullptr;
    const int status = api->create (&options, &created, &errorText);
    // Taken on success as well, so the library's text is always given back.
    const auto text = takeErrorText (errorText);

    if (status == 0 && created != nullptr)
    {
        handle = created;
        lastError.clear();
        return true;
    }

    if (created != nullptr)
    {
        // A handle that came with a failure status is still the library's to release.
        char* closeError = nullptr;
        api->close (created, &closeError);
        takeErrorText (closeError);
    }

    return fail (text.isNotEmpty() ? text : juce::String (creationFailedText));
}

bool MediaPipeFaceLandmarker::detect (const std::uint8_t* rgbPixels, int width, int height, std::int64_t timestampMs,
                                      std::vector<FaceLandmark>& landmarks, float* matrix16)
{
    landmarks.clear();

    if (matrix16 != nullptr)
        std::fill (matrix16, matrix16 + 16, std::numeric_limits<float>::quiet_NaN());

    if (handle == nullptr || api == nullptr || rgbPixels == nullptr || width <= 0 || height <= 0)
        return false;

    // The library takes the byte count as an int.
    const auto byteCount = (std::int64_t) width * (std::int64_t) height * 3;

    if (byteCount > std::numeric_limits<int>::max())
    {
        lastError = "MediaPipe image is too large";
        return false;
    }

    void* image = nullptr;
    char* errorText = nullptr;
    int status = api->imageCreateFromUint8Data (mp::imageFormatSrgb, width, height, rgbPixels, (int) byteCount, &image, &errorText);

    if (status == 0 && image != nullptr)
    {
        bool nonFiniteFace = false;
        // Zeroed so that counts and pointers the library leaves unset read as empty.
        ArvMpFaceLandmarkerResult result;
        std::memset (&result, 0, sizeof (result));
        status = api->detectForVideo (handle, image, nullptr, timestampMs, &result, &errorText);

        if (status == 0)
        {
            if (result.faceLandmarksCount > 0 && result.faceLandmarks != nullptr)
            {
                // Only the first face is used, matching numFaces = 1.
                const auto& face = result.faceLandmarks[0];

                if (face.landmarks != nullptr)
                {
                    landmarks.reserve (face.landmarksCount);

                    for (std::uint32_t i = 0; i < face.landmarksCount; ++i)
                    {
                        const auto& l = face.landmarks[i];
                        landmarks.push_back ({ l.x, l.y, l.z, landmarkWeight (l) });
                    }

                    // A face with a non-finite coordinate or weight would poison the solve and the overlay.
                    if (! std::all_of (landmarks.begin(), landmarks.end(), isFinite))
                    {
                        landmarks.clear();
                        nonFiniteFace = true;
                    }
                }
            }

            if (matrix16 != nullptr && result.facialTransformationMatrixesCount > 0 && result.facialTransformationMatrixes != nullptr)
            {
                const auto& m = result.facialTransformationMatrixes[0];

                // Column-major in the library; row by row for the solver.
                if (m.rows == 4 && m.cols == 4 && m.data != nullptr)
                    for (int r = 0; r < 4; ++r)
                        for (int c = 0; c < 4; ++c)
                            matrix16[4 * r + c] = m.data[4 * c + r];
            }

            // The result is released before the NaN reset below, which needs nothing from it.
            api->closeResult (&result);

            if (nonFiniteFace)
            {
                if (matrix16 != nullptr)
                    std::fill (matrix16, matrix16 + 16, std::numeric_limits<float>::quiet_NaN());

                // Any text the library gave wins, since it is recorded below.
                if (errorText == nullptr)
                    lastError = "MediaPipe returned non-finite landmarks";
            }
        }
    }
    else if (status == 0)
    {
        // An image creation that reports success without an image cannot be used.
        status = -1;
    }

    // Freed on every path, whether detection ran or failed.
    if (image != nullptr)
        api->imageFree (image);

    // Text that comes with a zero status is only recorded: the landmarks found are still returned.
    if (errorText != nullptr)
    {
        lastError = takeErrorText (errorText);

        if (status != 0)
        {
            landmarks.clear();
            return false;
        }
    }
    else if (status != 0)
    {
        lastError = "MediaPipe inference failed (status " + juce::String (status) + ")";
        landmarks.clear();
        return false;
    }

    // A run that finds no face returns false without setting lastError, which tells it apart from
    // a failure.
    return ! landmarks.empty();
}

void MediaPipeFaceLandmarker::close()
{
    if (handle != nullptr && api != nullptr && api->close != nullptr)
    {
        char* errorText = nullptr;
        api->close (handle, &errorText);
        takeErrorText (errorText);
    }

    // Cleared even when the close entry point was missing, so detect never sees a stale handle.
    handle = nullptr;
    api.reset();
    modelData.reset();

    if (library != nullptr)
    {
        platform::closeSharedLibrary (library);
        library = nullptr;
    }
}
} // namespace arv

#pragma once

#include "FaceLandmarkerRecords.h"
#include "FaceLandmarks.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace arv
{
/** The seven entry points of the face-landmarker library, bound by name. */
struct MediaPipeApi
{
    ArvMpFaceLandmarkerCreateFn create = nullptr;
    ArvMpFaceLandmarkerDetectForVideoFn detectForVideo = nullptr;
    ArvMpFaceLandmarkerCloseResultFn closeResult = nullptr;
    ArvMpFaceLandmarkerCloseFn close = nullptr;
    ArvMpImageCreateFromUint8DataFn imageCreateFromUint8Data = nullptr;
    ArvMpImageFreeFn imageFree = nullptr;
    ArvMpErrorFreeFn errorFree = nullptr;
};

/**
    Runs the face-landmarker library, loaded at run time, in video mode on camera frames.

    One object is used by one thread only (the tracking thread); it holds no locks.
*/
class MediaPipeFaceLandmarker
{
public:
    /** What load reports when the library or the model file is not there. */
    static constexpr const char* missingFilesText = "MediaPipe library or face model is missing";

    MediaPipeFaceLandmarker() = default;
    ~MediaPipeFaceLandmarker();

    MediaPipeFaceLandmarker (const MediaPipeFaceLandmarker&) = delete;
    MediaPipeFaceLandmarker& operator= (const MediaPipeFaceLandmarker&) = delete;

    /** Tracking thread. Binds the library and creates one landmarker from the model's bytes.
        On failure the object is closed and getLastError() tells why. */
    bool load (const juce::File& libraryFile, const juce::File& modelFile);

    /** Tracking thread. Detects the first face in packed RGB pixels; timestamps must strictly increase.
        The landmarks are cleared and the matrix (16 floats, row by row) set to NaN first; the matrix is
        filled only when the library returned a 4 x 4 one. Returns true when landmarks were found. */
    bool detect (const std::uint8_t* rgbPixels, int width, int height, std::int64_t timestampMs, std::vector<FaceLandmark>& landmarks,
                 float* matrix16 = nullptr);

    /** Tracking thread. Releases the landmarker, the model bytes and the library; the last error stays. */
    void close();

    bool hasHandle() const noexcept { return handle != nullptr; }
    const juce::String& getLastError() const noexcept { return lastError; }

private:
    bool fail (const juce::String& message);
    juce::String takeErrorText (char* errorText);

    std::unique_ptr<MediaPipeApi> api;
    void* library = nullptr;
    juce::MemoryBlock modelData;
    void* handle = nullptr;
    juce::String lastError;
};
} // namespace arv

#pragma once

#include "FaceLandmarks.h"
#include "HeadPoseConditioner.h"
#include "HeadPoseRecord.h"
#include "HeadTrackingTypes.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

// Only the tracking thread touches OpenCV: the header names the camera type without including it, so
// that the processor and the window do not compile OpenCV's headers.
namespace cv
{
class VideoCapture;
}

namespace arv
{
struct CaptureOutputs;

/**
    The webcam head tracker: a thread that loads the face-landmarker library and its model, opens a
    camera, runs the capture thread and, for every new frame, detects the face, solves and conditions
    the head pose and publishes it in publishedPose.

    Idle until start(); every start-up failure ends the thread with a status text.
*/
class HeadTrackingEngine : public juce::Thread
{
public:
    /** How a camera is opened by index (null: not openable). Tests give a fake camera here. */
    using CameraOpener = std::function<std::shared_ptr<cv::VideoCapture> (int index)>;

    /** Where each file is looked for after the folders beside the plug-in module. */
    struct ResourceFallbacks
    {
        juce::File visionLibrary;
        juce::File landmarkerLibrary;
        juce::File model;
    };

    HeadTrackingEngine();
    ~HeadTrackingEngine() override;

    /** Message thread. Starts tracking with a camera index (negative becomes 0); true at once when already running.
        After a stop that timed out it first waits for the ending thread, up to stopTimeoutMs; when that thread is
        still ending, it starts nothing and returns false (tracking stays off). */
    bool start (int cameraIndex);

    /** Message thread. Stops tracking and publishes an invalid zero pose. Safe when not running.
        The thread is never killed: when it does not end in time, it finishes the stop itself. */
    void stop();

    /** Any thread. The next valid pose becomes the new centre. */
    void requestRecenter() noexcept { recenterRequested.store (true); }

    /** Message thread. */
    HeadTrackingSnapshot getSnapshot() const;

    /** Any thread. */
    juce::String getStatusText() const;

    /** Message thread. The latest preview frame (may be invalid). */
    juce::Image getPreviewImage() const;

    /** Any thread. */
    void setStatusText (const juce::String& text);

    /** Tracking thread (and stop/start). */
    void setFaceOverlay (const FaceOverlay& overlay);

    /** Message thread, while stopped. Replaces how cameras are opened. */
    void setCameraOpener (CameraOpener opener);

    /** Message thread, while stopped. Replaces the last places each file is looked for. */
    void setResourceFallbacks (const ResourceFallbacks& fallbacks);

    /** The plug-in module file that contains this code. */
    static juce::File pluginModuleFile();

    /** Where files are looked for before the fallback: beside the module, its "Resources" folder, the "Resources"
        folder beside the module's folder. */
    static juce::Array<juce::File> moduleResourceFolders();

    /** The first existing of: the module's resource folders, in order, then the fallback; else an empty file. */
    static juce::File findResourceFile (const juce::String& fileName, const juce::File& fallback);

    /** The full paths of the folders a search with these fallbacks looks in, in order, each once. */
    static juce::StringArray searchedFolders (std::initializer_list<juce::File> fallbacks);

    /** Face box and markers from a face's landmarks (the reset value below 363 landmarks). */
    static FaceOverlay computeFaceOverlay (const std::vector<FaceLandmark>& landmarks);

    /** File names this platform looks for; the vision library name is empty where it is linked at build time. */
    static juce::String visionLibraryFileName();
    static juce::String landmarkerLibraryFileName();
    static juce::String modelFileName();

    //==============================================================================
    HeadPoseRecord publishedPose;                  // written by the tracking thread, and by stop after it ended
    std::atomic<bool> cameraRunning { false };     // camera open until the tracking thread shut it down
    std::atomic<bool> trackingEnabled { false };   // requested by the user
    std::atomic<bool> recenterRequested { false }; // consumed by the next valid pose
    std::atomic<std::int64_t> missedFrames { 0 };  // processed frames without a valid pose
    std::atomic<float> visionFps { 0.0f };         // publish rate (relaxed)
    std::atomic<float> processingMs { 0.0f };      // per-frame processing time (relaxed)

    /** How long stop waits for the tracking thread before leaving the reset to it, and how long a start right
        after such a stop waits for that thread to end (message thread). */
    int stopTimeoutMs = 5000;

    float fieldOfViewDeg = 60.0f;
    float maxReprojectionErrorPx = 25.0f;

private:
    void run() override;
    void runTracking();
    void resetAfterStop();

    HeadPoseConditioner conditioner;
    int cameraIndex = 0;

    // Frame counters and preview image are shared with the capture thread (see CaptureOutputs).
    std::shared_ptr<CaptureOutputs> captureOutputs;

    CameraOpener cameraOpener;
    ResourceFallbacks resourceFallbacks;

    juce::CriticalSection statusLock, overlayLock;
    FaceOverlay faceOverlay;
    juce::String statusText { "Tracking Off" };

    // A stop that timed out leaves the reset to the tracking thread as it ends (never both, never neither).
    std::mutex runEndMutex;
    bool runEnded = true;
    bool resetPendingOnThread = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeadTrackingEngine)
};

namespace platform
{
/** The module file containing this code, or an empty file when it cannot be told. */
juce::File moduleFileContainingThisCode();
} // namespace platform
} // namespace arv

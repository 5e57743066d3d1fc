#include "HeadTrackingEngine.h"

#include "CameraCapture.h"
#include "FaceLandmarker.h"
#include "FaceLandmarkerLibrary.h"
#include "HeadPoseSolver.h"
#include "VisionObjectTally.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace arv
{
namespace
{
// A capture thread stuck in a camera read is given this long before it is left to end on its own;
// well inside the 5000 ms that stop waits for the tracking thread.
constexpr int captureStopTimeoutMs = 2000;

// The frame wait is bounded so that an exit request is seen promptly.
constexpr auto frameWait = std::chrono::milliseconds (50);

bool existsAsFileOrFolder (const juce::File& f) { return f.getFullPathName().isNotEmpty() && f.exists(); }

HeadPoseAngles zeroPoseAt (double timestampSeconds)
{
    HeadPoseAngles pose;
    pose.timestamp = timestampSeconds;
    return pose;
}

float clamp01 (float v) { return juce::jlimit (0.0f, 1.0f, v); }

/**
    The OpenCV objects of one tracking run: made only once the run has its libraries, and gone
    before the computer-vision library is released (see VisionObjectTally).
*/
struct TrackingRunVision
{
    VisionObjectTally tally; // first: counted before the objects below are made, and after they are gone
    CameraCapture capture;
    cv::Mat frame, rgb;
};

/** An open camera with a one-frame buffer, or null when the opener fails, throws or hands back a closed one. */
std::shared_ptr<cv::VideoCapture> openTrackingCamera (const HeadTrackingEngine::CameraOpener& opener, int index)
{
    std::shared_ptr<cv::VideoCapture> camera;

    try
    {
        camera = opener != nullptr ? opener (index) : nullptr;

        if (camera != nullptr && ! camera->isOpened())
            camera.reset();
    }
    catch (const cv::Exception&)
    {
        camera.reset();
    }

    if (camera == nullptr)
        return nullptr;

    // Not every backend has the setting; the newest frame is still what the capture hands over.
    try
    {
        camera->set (cv::CAP_PROP_BUFFERSIZE, 1.0);
    }
    catch (const cv::Exception&)
    {
    }

    return camera;
}

enum class FrameWait
{
    frame,
    nothing,
    exit
};

/** Waits (bounded) for a frame newer than lastCounter and shares its pixels; counts the frames skipped on the way. */
FrameWait waitForNewFrame (CaptureThreadContext& context, const juce::Thread& thread, CaptureOutputs& outputs, std::uint64_t& lastCounter,
                           cv::Mat& frame)
{
    std::unique_lock<std::mutex> lock (context.frameMutex);
    const bool woke =
        context.frameReady.wait_for (lock, frameWait, [&] { return context.frameCounter != lastCounter || thread.threadShouldExit(); });

    if (thread.threadShouldExit())
        return FrameWait::exit;

    if (! woke || context.latestFrame.empty())
        return FrameWait::nothing;

    const auto counter = context.frameCounter;

    if (lastCounter != 0 && counter > lastCounter + 1)
        outputs.droppedFrames.fetch_add ((std::int64_t) (counter - lastCounter - 1));

    lastCounter = counter;
    frame = context.latestFrame; // shares the pixels
    return FrameWait::frame;
}

/** The frame as continuous RGB for the landmarker; false for a frame it cannot take. */
bool convertToRgb (const cv::Mat& frame, cv::Mat& rgb)
{
    if (frame.type() != CV_8UC3 || frame.cols <= 0 || frame.rows <= 0)
        return false;

    try
    {
        cv::cvtColor (frame, rgb, cv::COLOR_BGR2RGB);

        if (! rgb.isContinuous())
            rgb = rgb.clone();
    }
    catch (const cv::Exception&)
    {
        return false;
    }

    return true;
}

/** Strictly increasing detector timestamps, even for two frames within one millisecond. */
std::int64_t nextDetectorTimestampMs (std::int64_t& lastTimestampMs)
{
    auto timestampMs = (std::int64_t) juce::Time::getMillisecondCounterHiRes();

    if (timestampMs <= lastTimestampMs)
        timestampMs = lastTimestampMs + 1;

    lastTimestampMs = timestampMs;
    return timestampMs;
}

/** A running average for the status figures: the first value as it is, then a tenth of each new one. */
void addToRunningAverage (std::atomic<float>& average, float value)
{
    const auto previous = average.load (std::memory_order_relaxed);
    average.store (previous <= 0.0f ? value : 0.9f * previous + 0.1f * value, std::memory_order_relaxed);
}
} // namespace

HeadTrackingEngine::HeadTrackingEngine()
    : juce::Thread ("ARV camera and face tracking")
    , captureOutputs (std::make_shared<CaptureOutputs>())
    , cameraOpener (openCamera)
{
    conditioner.reset();

    const auto userFolder =
        juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Aurivale").getChildFile ("Tracking");

    if (visionLibraryFileName().isNotEmpty())
        resourceFallbacks.visionLibrary = userFolder.getChildFile (visionLibraryFileName());

    resourceFallbacks.landmarkerLibrary = userFolder.getChildFile (landmarkerLibraryFileName());
    resourceFallbacks.model = userFolder.getChildFile (modelFileName());
}

HeadTrackingEngine::~HeadTrackingEngine()
{
    stop();

    // A stop that timed out left the thread to end by itself; the members must outlive it.
    waitForThreadToExit (-1);
}

juce::String HeadTrackingEngine::modelFileName() { return "face_landmarker.task"; }

bool HeadTrackingEngine::start (int index)
{
    if (isThreadRunning())
    {
        if (trackingEnabled.load())
            return true;

        // A stop that timed out left the thread ending on its own: it would reset the status to "Tracking Off"
        // after this start and nothing would track. Starting waits for it, as long as a stop would.
        if (! waitForThreadToExit (stopTimeoutMs))
        {
            setStatusText ("Camera still closing: switch tracking on again");
            return false;
        }
    }

    trackingEnabled.store (true);
    cameraIndex = std::max (0, index);
    captureOutputs->capturedFrames.store (0);
    captureOutputs->droppedFrames.store (0);
    missedFrames.store (0);
    visionFps.store (0.0f, std::memory_order_relaxed);
    processingMs.store (0.0f, std::memory_order_relaxed);
    recenterRequested.store (true);

    {
        juce::Image old;
        {
            const juce::ScopedLock lock (captureOutputs->previewLock);
            std::swap (old, captureOutputs->previewImage);
        }
    }

    setFaceOverlay ({});
    setStatusText ("Starting camera...");

    {
        std::lock_guard<std::mutex> lock (runEndMutex);
        runEnded = false;
        resetPendingOnThread = false;
    }

    if (! startThread (juce::Thread::Priority::low))
    {
        {
            std::lock_guard<std::mutex> lock (runEndMutex);
            runEnded = true;
        }
        setStatusText ("Unable to start the tracking thread");
    }

    return true;
}

void HeadTrackingEngine::stop()
{
    trackingEnabled.store (false);
    signalThreadShouldExit();

    // Never stopThread: a killed tracking thread would leave its capture thread on a dead stack.
    if (! waitForThreadToExit (stopTimeoutMs))
    {
        std::lock_guard<std::mutex> lock (runEndMutex);

        if (! runEnded)
        {
            // The thread still uses the conditioner and the pose record; it resets them itself as it ends.
            resetPendingOnThread = true;
            return;
        }
    }

    resetAfterStop();
}

void HeadTrackingEngine::resetAfterStop()
{
    cameraRunning.store (false, std::memory_order_release);
    conditioner.reset();
    publishedPose.publish (zeroPoseAt (juce::Time::getMillisecondCounterHiRes() * 0.001));
    setFaceOverlay ({});
    setStatusText ("Tracking Off");
}

void HeadTrackingEngine::run()
{
    try
    {
        runTracking();
    }
    catch (...)
    {
        // Everything the run acquired is released as the exception leaves it; the user sees that tracking ended.
        setStatusText ("Tracking stopped by an unexpected error");
    }

    std::lock_guard<std::mutex> lock (runEndMutex);
    runEnded = true;

    if (resetPendingOnThread)
    {
        resetPendingOnThread = false;
        resetAfterStop();
    }
}

void HeadTrackingEngine::runTracking()
{
    // 1. Resources.
    const auto visionName = visionLibraryFileName();
    const auto visionFile = visionName.isNotEmpty() ? findResourceFile (visionName, resourceFallbacks.visionLibrary) : juce::File();
    const auto landmarkerFile = findResourceFile (landmarkerLibraryFileName(), resourceFallbacks.landmarkerLibrary);
    const auto modelFile = findResourceFile (modelFileName(), resourceFallbacks.model);

    // 2. The computer-vision library, where it is loaded at run time: before any of its code runs, so that its
    //    entry points bind to this file. The run's reference goes when the run ends; a capture thread left behind
    //    in a hung camera read holds one of its own until it has let go of its camera.
    std::shared_ptr<void> visionLibrary;

    if (visionName.isNotEmpty())
    {
        juce::String whyNot = "not found in " + searchedFolders ({ resourceFallbacks.visionLibrary }).joinIntoString (", ");
        void* handle = nullptr;

        if (visionFile.existsAsFile())
            handle = platform::openSharedLibrary (visionFile, whyNot);

        if (handle == nullptr)
        {
            setStatusText ("Unable to load " + visionName + ": " + whyNot);
            return;
        }

        visionLibrary.reset (handle, platform::closeSharedLibrary);
    }

    if (threadShouldExit())
        return;

    // 3. Face landmarker.
    MediaPipeFaceLandmarker landmarker;

    if (! landmarker.load (landmarkerFile, modelFile))
    {
        auto status = landmarker.getLastError();

        // Tell the user where the files go.
        if (status == MediaPipeFaceLandmarker::missingFilesText)
            status << "; " << landmarkerLibraryFileName() << " and " << modelFileName() << " are looked for in "
                   << searchedFolders ({ resourceFallbacks.landmarkerLibrary, resourceFallbacks.model }).joinIntoString (", ");

        setStatusText (status);
        landmarker.close();
        return;
    }

    if (threadShouldExit())
        return;

    // 4. Camera. No OpenCV object exists before this point.
    TrackingRunVision vision;
    auto camera = openTrackingCamera (cameraOpener, cameraIndex);

    if (camera == nullptr)
    {
        setStatusText ("Unable to open Camera " + juce::String (cameraIndex));
        return;
    }

    vision.capture.start (camera, captureOutputs, visionLibrary);
    const auto context = vision.capture.getContext();
    camera.reset(); // the capture owns it now

    conditioner.reset();
    cameraRunning.store (true, std::memory_order_release);
    setStatusText ("Tracking / Camera " + juce::String (cameraIndex));

    // 5. Frame loop.
    std::uint64_t lastCounter = 0;
    std::int64_t lastTimestampMs = -1;
    double lastPublishMs = 0.0;
    std::vector<FaceLandmark> landmarks;
    FaceTransformMatrix matrix = makeAbsentFaceTransformMatrix();
    auto& frame = vision.frame;
    auto& rgb = vision.rgb;

    while (! threadShouldExit())
    {
        const auto waited = waitForNewFrame (*context, *this, *captureOutputs, lastCounter, frame);

        if (waited == FrameWait::exit)
            break;

        if (waited == FrameWait::nothing)
            continue;

        const bool convertible = convertToRgb (frame, rgb);
        const auto timestampMs = nextDetectorTimestampMs (lastTimestampMs);
        const double poseTime = (double) timestampMs * 0.001;
        const double processingStart = juce::Time::getMillisecondCounterHiRes();

        bool found = false;

        if (convertible && landmarker.hasHandle() && ! rgb.empty())
            found = landmarker.detect (rgb.data, rgb.cols, rgb.rows, timestampMs, landmarks, matrix.data());
        else
            landmarks.clear();

        HeadPoseAngles output;

        if (! found || landmarks.empty())
        {
            missedFrames.fetch_add (1);
            output = conditioner.holdOrDecayPose (poseTime);
        }
        else
        {
            setFaceOverlay (computeFaceOverlay (landmarks));
            const auto raw = solveRawHeadPose (landmarks, matrix, rgb.cols, rgb.rows, fieldOfViewDeg, maxReprojectionErrorPx, poseTime);

            if (raw.valid)
            {
                if (recenterRequested.exchange (false))
                    conditioner.setReference (raw);
            }
            else
            {
                missedFrames.fetch_add (1);
            }

            output = conditioner.process (raw);
        }

        publishedPose.publish (output);

        const double now = juce::Time::getMillisecondCounterHiRes();
        addToRunningAverage (processingMs, (float) (now - processingStart));

        if (lastPublishMs > 0.0 && now > lastPublishMs)
            addToRunningAverage (visionFps, (float) (1000.0 / (now - lastPublishMs)));

        lastPublishMs = now;
    }

    // 6. Exit sequence: the capture thread first (it reads the camera), then the landmarker.
    frame.release();
    vision.capture.stop (captureStopTimeoutMs);
    landmarker.close();
    cameraRunning.store (false, std::memory_order_release);
}

HeadTrackingSnapshot HeadTrackingEngine::getSnapshot() const
{
    HeadTrackingSnapshot s;
    s.pose = publishedPose.read();

    {
        const juce::ScopedLock lock (overlayLock);
        s.overlay = faceOverlay;
    }

    s.poseSequence = publishedPose.currentSequence();
    s.capturedFrames = captureOutputs->capturedFrames.load();
    s.droppedFrames = captureOutputs->droppedFrames.load();
    s.missedFrames = missedFrames.load();
    s.visionFps = visionFps.load (std::memory_order_relaxed);
    s.processingMs = processingMs.load (std::memory_order_relaxed);
    s.trackingEnabled = trackingEnabled.load();
    s.cameraRunning = cameraRunning.load (std::memory_order_acquire);
    return s;
}

juce::String HeadTrackingEngine::getStatusText() const
{
    const juce::ScopedLock lock (statusLock);
    return statusText;
}

juce::Image HeadTrackingEngine::getPreviewImage() const
{
    const juce::ScopedLock lock (captureOutputs->previewLock);
    return captureOutputs->previewImage;
}

void HeadTrackingEngine::setStatusText (const juce::String& text)
{
    juce::String old (text);
    {
        const juce::ScopedLock lock (statusLock);
        std::swap (old, statusText);
    }
    // The old text is released here, outside the lock.
}

void HeadTrackingEngine::setFaceOverlay (const FaceOverlay& overlay)
{
    const juce::ScopedLock lock (overlayLock);
    faceOverlay = overlay;
}

void HeadTrackingEngine::setCameraOpener (CameraOpener opener)
{
    jassert (! isThreadRunning());
    cameraOpener = std::move (opener);
}

void HeadTrackingEngine::setResourceFallbacks (const ResourceFallbacks& fallbacks)
{
    jassert (! isThreadRunning());
    resourceFallbacks = fallbacks;
}

juce::File HeadTrackingEngine::pluginModuleFile()
{
    const auto module = platform::moduleFileContainingThisCode();

    if (module.getFullPathName().isNotEmpty())
        return module;

    return juce::File::getSpecialLocation (juce::File::currentApplicationFile);
}

juce::Array<juce::File> HeadTrackingEngine::moduleResourceFolders()
{
    const auto folder = pluginModuleFile().getParentDirectory();
    return { folder, folder.getChildFile ("Resources"), folder.getParentDirectory().getChildFile ("Resources") };
}

juce::File HeadTrackingEngine::findResourceFile (const juce::String& fileName, const juce::File& fallback)
{
    for (const auto& folder : moduleResourceFolders())
        if (const auto candidate = folder.getChildFile (fileName); existsAsFileOrFolder (candidate))
            return candidate;

    return existsAsFileOrFolder (fallback) ? fallback : juce::File();
}

juce::StringArray HeadTrackingEngine::searchedFolders (std::initializer_list<juce::File> fallbacks)
{
    juce::StringArray folders;

    for (const auto& folder : moduleResourceFolders())
        folders.addIfNotAlreadyThere (folder.getFullPathName());

    for (const auto& fallback : fallbacks)
        if (fallback.getFullPathName().isNotEmpty())
            folders.addIfNotAlreadyThere (fallback.getParentDirectory().getFullPathName());

    return folders;
}

FaceOverlay HeadTrackingEngine::computeFaceOverlay (const std::vector<FaceLandmark>& landmarks)
{
    FaceOverlay o;

    if ((int) landmarks.size() < FaceMeshIndex::minimumForOverlay)
        return o;

    float minX = 1.0f, minY = 1.0f, maxX = 0.0f, maxY = 0.0f;

    for (const auto& l : landmarks)
    {
        minX = std::min (minX, l.x);
        minY = std::min (minY, l.y);
        maxX = std::max (maxX, l.x);
        maxY = std::max (maxY, l.y);
    }

    const float rawWidth = std::max (maxX - minX, 0.0f);
    const float rawHeight = std::max (maxY - minY, 0.0f);

    o.faceCentreX = clamp01 ((maxX + minX) * 0.5f);
    o.faceCentreY = clamp01 ((maxY + minY) * 0.5f);
    o.faceWidth = std::min (rawWidth * 1.06f, 1.0f);
    o.faceHeight = std::min (rawHeight * 1.08f, 1.0f);

    const auto mean = [&] (int a, int b, bool useY)
    {
        const auto& la = landmarks[(size_t) a];
        const auto& lb = landmarks[(size_t) b];
        return useY ? (la.y + lb.y) * 0.5f : (la.x + lb.x) * 0.5f;
    };

    using namespace FaceMeshIndex;
    o.rightEyeX = clamp01 (mean (rightEyeInner, rightEyeOuter, false));
    o.rightEyeY = clamp01 (mean (rightEyeInner, rightEyeOuter, true));
    o.leftEyeX = clamp01 (mean (leftEyeInner, leftEyeOuter, false));
    o.leftEyeY = clamp01 (mean (leftEyeInner, leftEyeOuter, true));
    o.noseX = clamp01 (landmarks[(size_t) noseTip].x);
    o.noseY = clamp01 (landmarks[(size_t) noseTip].y);
    o.mouthX = clamp01 ((mean (mouthLeft, mouthRight, false) + mean (lowerLipInner, upperLipInner, false)) * 0.5f);
    o.mouthY = clamp01 ((mean (mouthLeft, mouthRight, true) + mean (lowerLipInner, upperLipInner, true)) * 0.5f);
    o.faceVisible = rawWidth > 0.05f && rawHeight > 0.05f;
    return o;
}
} // namespace arv

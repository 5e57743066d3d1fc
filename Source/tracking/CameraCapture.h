#pragma once

#include "VisionObjectTally.h"

#include <juce_graphics/juce_graphics.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace arv
{
/**
    What the capture thread writes for the window and the tracking engine to read: frame counters
    and the latest preview image. The engine keeps one for its whole life and each capture thread
    holds a shared reference, so a capture thread left behind in a blocking camera read never
    writes into freed memory.
*/
struct CaptureOutputs
{
    std::atomic<std::int64_t> capturedFrames { 0 }; // successful camera reads
    std::atomic<std::int64_t> droppedFrames { 0 };  // failed or empty reads, and frames overwritten before use
    juce::CriticalSection previewLock;              // guards previewImage only
    juce::Image previewImage;                       // ARGB, at most 640 x 480
};

/**
    The hand-off between the capture thread and the tracking thread for one tracking run. Both
    threads hold it by shared pointer (see CaptureOutputs for why).
*/
struct CaptureThreadContext
{
    VisionObjectTally tally; // first: counted before the OpenCV members are made, and after they are gone
    std::atomic<bool> stop { false };
    std::shared_ptr<cv::VideoCapture> camera;
    std::shared_ptr<CaptureOutputs> outputs;

    std::mutex frameMutex;              // guards latestFrame and frameCounter
    cv::Mat latestFrame;                // newest full-resolution BGR frame
    std::uint64_t frameCounter = 0;     // frames handed over
    std::condition_variable frameReady; // notified once per frame handed over

    std::mutex finishedMutex;
    std::condition_variable finishedCondition;
    bool finished = false; // the capture loop has returned
};

/** The capture thread's body: reads, paces to about 60 frames per second, makes the preview and hands frames over. */
void cameraCaptureLoop (CaptureThreadContext& context);

/** Preview size for a frame: scaled down (never up) to fit 640 x 480, at least 1 x 1. */
cv::Size previewSizeFor (cv::Size frameSize);

/** An ARGB preview image of a BGR frame, scaled as previewSizeFor says. */
juce::Image makePreviewImage (const cv::Mat& bgrFrame);

/** Tracking thread. Opens a camera by index with this platform's capture back end, else any back end;
    null when both fail. The opened camera keeps at most one frame queued. */
std::unique_ptr<cv::VideoCapture> openCamera (int index);

/** Tracking thread. One capture thread per tracking run. */
class CameraCapture
{
public:
    CameraCapture() = default;
    ~CameraCapture();

    CameraCapture (const CameraCapture&) = delete;
    CameraCapture& operator= (const CameraCapture&) = delete;

    /** Starts the capture thread on an opened camera; returns false when a thread runs already. The thread keeps
        visionLibrary (the computer-vision library, where it is loaded at run time) until it has let go of the
        camera and its frames, however long after stop that is. */
    bool start (std::shared_ptr<cv::VideoCapture> camera, std::shared_ptr<CaptureOutputs> outputs,
                std::shared_ptr<void> visionLibrary = {});

    /** Asks the capture thread to stop and waits up to timeoutMs for it. When it ended, it is joined and the
        camera released; when it is stuck in a camera read, it is left to end on its own (it owns what it uses,
        and it is kept joinable until it has ended, with the module kept loaded) and false is returned. */
    bool stop (int timeoutMs);

    /** The hand-off shared with the running capture thread; null when none was started. */
    const std::shared_ptr<CaptureThreadContext>& getContext() const noexcept { return context; }

private:
    std::shared_ptr<CaptureThreadContext> context;
    std::shared_ptr<std::atomic<bool>> threadEnded; // set by the thread as the last thing it does with our data
    std::thread thread;
};

namespace platform
{
/** The capture back end tried first on this platform. */
int preferredCameraApi();
} // namespace platform
} // namespace arv

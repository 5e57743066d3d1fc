#include "CameraCapture.h"

#include "engine/ModuleLifetime.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace arv
{
namespace
{
using SteadyClock = std::chrono::steady_clock;

// One frame period of 60 frames per second.
constexpr std::chrono::nanoseconds framePeriod { 16'667'000 };

// A failed read is retried after this pause, so a lost camera cannot spin the thread.
constexpr std::chrono::milliseconds failedReadPause { 2 };

void markFinished (CaptureThreadContext& context)
{
    {
        std::lock_guard<std::mutex> lock (context.finishedMutex);
        context.finished = true;
    }
    context.finishedCondition.notify_all();
}

/**
    Capture threads that stop() gave up on, stuck in a camera read. They are never detached while the
    module can still be unloaded: a detached thread whose read returns after the host unloaded the
    module would run code that is no longer there. Each is kept joinable here and joined once it has
    ended; and before the first is kept, the module is made to stay loaded until the process ends.
    Only if that fails does the module wait for them when it is unloaded.
*/
class AbandonedCaptureThreads
{
public:
    static AbandonedCaptureThreads& instance()
    {
        static AbandonedCaptureThreads threads;
        return threads;
    }

    void keep (std::thread thread, std::shared_ptr<std::atomic<bool>> ended)
    {
        std::lock_guard<std::mutex> lock (mutex);
        moduleStaysLoaded = moduleStaysLoaded || keepThisModuleLoaded();
        kept.push_back ({ std::move (thread), std::move (ended) });
    }

    void joinThoseThatEnded()
    {
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock (mutex);
            for (auto it = kept.begin(); it != kept.end();)
            {
                if (it->ended->load (std::memory_order_acquire))
                {
                    ended.push_back (std::move (it->thread));
                    it = kept.erase (it);
                }
                else
                    ++it;
            }
        }

        // A thread that set its flag is returning: these joins take no time to speak of.
        for (auto& t : ended)
            t.join();
    }

    ~AbandonedCaptureThreads()
    {
        // Runs as the module is unloaded, or, once it stays loaded, as the process ends.
        for (auto& k : kept)
        {
            if (moduleStaysLoaded && ! k.ended->load (std::memory_order_acquire))
                k.thread.detach(); // the process is ending; the code it returns into stays mapped until it is gone
            else
                k.thread.join();
        }
    }

private:
    AbandonedCaptureThreads() = default;

    struct Kept
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex mutex;
    std::vector<Kept> kept;
    bool moduleStaysLoaded = false;
};
} // namespace

cv::Size previewSizeFor (cv::Size frameSize)
{
    if (frameSize.width <= 0 || frameSize.height <= 0)
        return { 1, 1 };

    const double s = std::min ({ 1.0, 640.0 / frameSize.width, 480.0 / frameSize.height });
    // std::nearbyint rounds ties to even in the default rounding mode.
    const int w = std::max (1, (int) std::nearbyint (frameSize.width * s));
    const int h = std::max (1, (int) std::nearbyint (frameSize.height * s));
    return { w, h };
}

juce::Image makePreviewImage (const cv::Mat& bgrFrame)
{
    if (bgrFrame.empty() || bgrFrame.type() != CV_8UC3)
        return {};

    const auto size = previewSizeFor (bgrFrame.size());
    cv::Mat preview = bgrFrame;

    if (size != bgrFrame.size())
        cv::resize (bgrFrame, preview, size, 0.0, 0.0, cv::INTER_AREA);

    cv::Mat bgra;
    cv::cvtColor (preview, bgra, cv::COLOR_BGR2BGRA);

    juce::Image image (juce::Image::ARGB, bgra.cols, bgra.rows, false);
    juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);

    // The bitmap's line stride may differ from the matrix step; copy row by row.
    for (int y = 0; y < bgra.rows; ++y)
        std::memcpy (bitmap.getLinePointer (y), bgra.ptr (y), (size_t) bgra.cols * 4);

    return image;
}

std::unique_ptr<cv::VideoCapture> openCamera (int index)
{
    auto camera = std::make_unique<cv::VideoCapture>();

    try
    {
        if (! camera->open (index, platform::preferredCameraApi()) && ! camera->open (index, cv::CAP_ANY))
            return nullptr;

        camera->set (cv::CAP_PROP_BUFFERSIZE, 1.0);
    }
    catch (const cv::Exception&)
    {
        return nullptr;
    }

    return camera;
}

namespace
{
/** One pass of the capture loop: read, make the preview, hand the frame over, pace. False when nothing was read. */
bool captureOneFrame (CaptureThreadContext& context, SteadyClock::time_point& deadline)
{
    auto& outputs = *context.outputs;
    cv::Mat frame;

    if (! context.camera->read (frame) || frame.empty())
        return false;

    outputs.capturedFrames.fetch_add (1);

    // The preview is made outside every lock; only the swap below is guarded, so the window's
    // refresh never waits for a conversion or for the pacing sleep.
    auto preview = makePreviewImage (frame);

    {
        const juce::ScopedLock previewGuard (outputs.previewLock);
        std::swap (outputs.previewImage, preview);
    }

    preview = {}; // the old image is released outside the lock

    {
        std::lock_guard<std::mutex> frameGuard (context.frameMutex);
        context.latestFrame = std::move (frame);
        ++context.frameCounter;
    }

    context.frameReady.notify_one();

    deadline += framePeriod;
    const auto now = SteadyClock::now();

    if (deadline < now)
        deadline = now; // fallen behind: restart the schedule instead of bursting
    else if (deadline > now)
        std::this_thread::sleep_until (deadline);

    return true;
}
} // namespace

void cameraCaptureLoop (CaptureThreadContext& context)
{
    auto deadline = SteadyClock::now();

    while (! context.stop.load (std::memory_order_acquire))
    {
        bool captured = false;

        // An exception that left this thread would end the host's process: a camera back end or the
        // preview's conversion that throws (a frame of a shape it cannot take, memory running out)
        // costs that frame only.
        try
        {
            captured = captureOneFrame (context, deadline);
        }
        catch (...)
        {
            captured = false;
        }

        if (! captured)
        {
            context.outputs->droppedFrames.fetch_add (1);
            std::this_thread::sleep_for (failedReadPause);
        }
    }
}

CameraCapture::~CameraCapture() { stop (5000); }

bool CameraCapture::start (std::shared_ptr<cv::VideoCapture> camera, std::shared_ptr<CaptureOutputs> outputs,
                           std::shared_ptr<void> visionLibrary)
{
    AbandonedCaptureThreads::instance().joinThoseThatEnded();

    if (thread.joinable() || camera == nullptr || outputs == nullptr)
        return false;

    context = std::make_shared<CaptureThreadContext>();
    context->camera = std::move (camera);
    context->outputs = std::move (outputs);
    threadEnded = std::make_shared<std::atomic<bool>> (false);

    // The thread holds its own reference to the context: it may outlive this object (see stop).
    thread = std::thread (
        [ctx = context, ended = threadEnded, library = std::move (visionLibrary)]() mutable
        {
            cameraCaptureLoop (*ctx);
            markFinished (*ctx);
            ctx.reset();     // a thread that was given up on lets go of the camera as soon as its read returns
            library.reset(); // only then of the library whose code that ran
            ended->store (true, std::memory_order_release);
        });
    return true;
}

bool CameraCapture::stop (int timeoutMs)
{
    if (! thread.joinable())
        return true;

    context->stop.store (true, std::memory_order_release);

    {
        // Taking the mutex orders the stop flag before any waiter's next check.
        std::lock_guard<std::mutex> frameGuard (context->frameMutex);
    }
    context->frameReady.notify_all();

    bool finished = false;
    {
        std::unique_lock<std::mutex> lock (context->finishedMutex);
        finished = context->finishedCondition.wait_for (lock, std::chrono::milliseconds (std::max (0, timeoutMs)),
                                                        [this] { return context->finished; });
    }

    if (finished)
    {
        thread.join();

        try
        {
            context->camera->release();
        }
        catch (...)
        {
        }

        return true;
    }

    // Stuck in a camera read: the thread keeps the camera and the outputs alive through its own
    // references and ends by itself when the read returns; the last reference releases the camera.
    AbandonedCaptureThreads::instance().keep (std::move (thread), threadEnded);
    return false;
}
} // namespace arv

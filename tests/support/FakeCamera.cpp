/*
 * Stands in for a capture device in tests. Each read first waits while the camera is stalled, then
 * sleeps for the set delay, counts itself, and then fails, throws or delivers a frame depending on
 * the flags. The stall mutex and condition are shared by the reading thread and the test thread
 * that calls stall() and unstall().
 */
#include "FakeCamera.h"

#include "landmarker_standin/StandInScript.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// OpenCV runs resizes and colour conversions of camera frames on TBB's worker threads; TBB is not
// built with ThreadSanitizer, which then misreads its internal hand-offs as races.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libtbb.so.12\nrace:libtbb.so.12\n"; }
#endif

namespace arv::test
{
FakeCamera::FakeCamera (int w, int h, std::uint32_t loop)
    : width (w)
    , height (h)
    , loopLength (loop == 0 ? 1 : loop)
{
}

// Releases any read blocked in the stall wait before the mutex and condition are destroyed.
FakeCamera::~FakeCamera() { unstall(); }

bool FakeCamera::open (int index, int)
{
    openedIndex = index;
    opened = true;
    return true;
}

void FakeCamera::release()
{
    ++releases;
    opened = false;
}

bool FakeCamera::read (cv::OutputArray image)
{
    {
        std::unique_lock<std::mutex> lock (stallMutex);
        // readBlocked is true only while the read waits here, so a test can poll it to know the
        // reader is held.
        readBlocked = stalled;
        stallCondition.wait (lock, [this] { return ! stalled; });
        readBlocked = false;
    }

    if (const int delay = readDelayMs.load(); delay > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (delay));

    // Counted even when the read then fails or throws.
    ++reads;

    if (failReads.load() || ! opened.load())
    {
        image.release();
        return false;
    }

    if (throwOnRead.load())
        throw std::runtime_error ("the capture back end failed");

    if (threeDimensionalFrames.load())
    {
        const int sizes[] = { 481, 641, 1 };
        cv::Mat (3, sizes, CV_8UC3, cv::Scalar (fill[0], fill[1], fill[2])).copyTo (image);
        return true;
    }

    cv::Mat frame (height, width, CV_8UC3, cv::Scalar (fill[0], fill[1], fill[2]));
    // With loopLength 3, successive reads tag 0, 1, 2, 0, …
    standin::writeFrameTag (frame.ptr<std::uint8_t> (0), nextNumber.fetch_add (1) % loopLength);
    frame.copyTo (image);
    return true;
}

bool FakeCamera::set (int propId, double value)
{
    // Other properties are accepted and ignored, yet still report success.
    if (propId == cv::CAP_PROP_BUFFERSIZE)
        bufferSize = value;

    return true;
}

double FakeCamera::get (int propId) const
{
    if (propId == cv::CAP_PROP_FRAME_WIDTH)
        return width;
    if (propId == cv::CAP_PROP_FRAME_HEIGHT)
        return height;
    if (propId == cv::CAP_PROP_BUFFERSIZE)
        return bufferSize.load();
    return 0.0;
}

void FakeCamera::stall()
{
    std::lock_guard<std::mutex> lock (stallMutex);
    stalled = true;
}

void FakeCamera::unstall()
{
    {
        std::lock_guard<std::mutex> lock (stallMutex);
        stalled = false;
    }
    // Notified after the lock is dropped, so woken readers can take the mutex at once.
    stallCondition.notify_all();
}
} // namespace arv::test

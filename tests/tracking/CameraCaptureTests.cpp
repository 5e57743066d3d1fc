#include "support/FakeCamera.h"
#include "support/landmarker_standin/StandInScript.h"
#include "tracking/CameraCapture.h"
#include "tracking/VisionObjectTally.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace arv;
using arv::test::FakeCamera;
using Clock = std::chrono::steady_clock;

using arv::test::waitFor;

namespace
{

std::uint64_t handedOver (const CameraCapture& capture)
{
    auto& ctx = *capture.getContext();
    std::lock_guard<std::mutex> lock (ctx.frameMutex);
    return ctx.frameCounter;
}

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }
} // namespace

TEST (CameraCapture, PreviewSizeFitsIntoSixFortyByFourEightyWithoutUpscaling)
{
    struct Case
    {
        cv::Size frame, preview;
    };

    const Case cases[] = {
        { { 1920, 1080 }, { 640, 360 } }, { { 640, 480 }, { 640, 480 } },  { { 320, 240 }, { 320, 240 } }, { { 1, 10000 }, { 1, 480 } },
        { { 10000, 1 }, { 640, 1 } },     { { 1280, 960 }, { 640, 480 } }, { { 800, 800 }, { 480, 480 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (previewSizeFor (c.frame), c.preview) << c.frame;
}

TEST (CameraCapture, PreviewImageIsScaledArgbWithTheFrameColours)
{
    cv::Mat frame (1080, 1920, CV_8UC3, cv::Scalar (10, 20, 30)); // B, G, R
    const auto image = makePreviewImage (frame);

    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 640);
    EXPECT_EQ (image.getHeight(), 360);
    EXPECT_EQ (image.getFormat(), juce::Image::ARGB);

    for (auto [x, y] : { std::pair { 0, 0 }, { 639, 359 }, { 320, 100 } })
    {
        const auto c = image.getPixelAt (x, y);
        EXPECT_EQ (c.getRed(), 30);
        EXPECT_EQ (c.getGreen(), 20);
        EXPECT_EQ (c.getBlue(), 10);
        EXPECT_EQ (c.getAlpha(), 255);
    }

    const cv::Mat small (240, 320, CV_8UC3, cv::Scalar (1, 2, 3));
    EXPECT_EQ (makePreviewImage (small).getWidth(), 320);
    EXPECT_FALSE (makePreviewImage (cv::Mat()).isValid());
}

TEST (CameraCapture, HandsOverNumberedFramesAndAPreviewThenReleasesTheCamera)
{
    auto camera = std::make_shared<FakeCamera> (320, 240);
    auto outputs = std::make_shared<CaptureOutputs>();
    CameraCapture capture;
    ASSERT_TRUE (capture.start (camera, outputs));
    EXPECT_FALSE (capture.start (camera, outputs));

    ASSERT_TRUE (waitFor ([&] { return handedOver (capture) >= 3; }));

    {
        auto& ctx = *capture.getContext();
        std::lock_guard<std::mutex> lock (ctx.frameMutex);
        std::uint32_t number = 0;
        ASSERT_TRUE (standin::readFrameTag (ctx.latestFrame.ptr<std::uint8_t> (0), ctx.latestFrame.cols, number));
        // Every read succeeds, so the newest frame's number is one less than the count handed over.
        EXPECT_EQ ((std::uint64_t) number + 1, ctx.frameCounter);
        EXPECT_EQ (ctx.latestFrame.cols, 320);
    }

    {
        const juce::ScopedLock lock (outputs->previewLock);
        EXPECT_EQ (outputs->previewImage.getWidth(), 320);
        EXPECT_EQ (outputs->previewImage.getHeight(), 240);
    }

    EXPECT_TRUE (capture.stop (2000));
    EXPECT_EQ (camera->releases.load(), 1);
    EXPECT_EQ (outputs->capturedFrames.load(), (std::int64_t) handedOver (capture));
    EXPECT_EQ (outputs->droppedFrames.load(), 0);
}

TEST (CameraCapture, PacesToAboutSixtyFramesPerSecond)
{
    auto camera = std::make_shared<FakeCamera> (64, 48);
    auto outputs = std::make_shared<CaptureOutputs>();
    CameraCapture capture;
    const auto started = Clock::now();
    ASSERT_TRUE (capture.start (camera, outputs));

    // Enough frames to tell a rate by, however slowly a loaded machine delivers them.
    EXPECT_TRUE (waitFor ([&] { return handedOver (capture) >= 30u; }, 30000));
    const auto frames = handedOver (capture);
    const auto elapsedMs = msSince (started);
    capture.stop (2000);

    // The camera could deliver thousands of frames in this time; the pacing allows one per 16.667 ms.
    EXPECT_LE ((double) frames, elapsedMs / 16.667 + 2.0);
}

TEST (CameraCapture, FailingReadsCountAsDroppedAtMostAboutFiveHundredPerSecond)
{
    auto camera = std::make_shared<FakeCamera>();
    camera->failReads = true;
    auto outputs = std::make_shared<CaptureOutputs>();
    CameraCapture capture;
    const auto started = Clock::now();
    ASSERT_TRUE (capture.start (camera, outputs));

    EXPECT_TRUE (waitFor ([&] { return outputs->droppedFrames.load() >= 50; }, 30000));
    const auto dropped = outputs->droppedFrames.load();
    const auto elapsedMs = msSince (started);
    capture.stop (2000);

    EXPECT_LE ((double) dropped, elapsedMs / 2.0 + 2.0);
    EXPECT_EQ (handedOver (capture), 0u);
    EXPECT_EQ (outputs->capturedFrames.load(), 0);
    EXPECT_FALSE (outputs->previewImage.isValid());
}

// An exception on the capture thread would end the host's process. A camera back end that throws, or a
// frame whose preview cannot be made, costs that frame only; capture goes on once frames are good again.
TEST (CameraCapture, AThrowingReadOrAFrameThePreviewCannotTakeCostsThatFrameOnly)
{
    struct Case
    {
        const char* what;
        std::atomic<bool> FakeCamera::*fault;
    };
    const Case cases[] = {
        { "a read that throws", &FakeCamera::throwOnRead },
        { "a frame the preview's scaling refuses", &FakeCamera::threeDimensionalFrames },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto camera = std::make_shared<FakeCamera> (64, 48);
        ((*camera).*c.fault).store (true);
        auto outputs = std::make_shared<CaptureOutputs>();
        CameraCapture capture;
        ASSERT_TRUE (capture.start (camera, outputs));

        EXPECT_TRUE (waitFor ([&] { return outputs->droppedFrames.load() >= 5; }));
        EXPECT_EQ (handedOver (capture), 0u);

        ((*camera).*c.fault).store (false);
        EXPECT_TRUE (waitFor ([&] { return handedOver (capture) >= 2; }));
        EXPECT_TRUE (capture.stop (2000));

        const juce::ScopedLock lock (outputs->previewLock);
        EXPECT_EQ (outputs->previewImage.getWidth(), 64);
    }
}

TEST (CameraCapture, StopEndsThePacingSleepWithinAboutOneFrame)
{
    auto camera = std::make_shared<FakeCamera> (64, 48);
    auto outputs = std::make_shared<CaptureOutputs>();
    CameraCapture capture;
    ASSERT_TRUE (capture.start (camera, outputs));
    ASSERT_TRUE (waitFor ([&] { return handedOver (capture) >= 2; }));

    const auto t = Clock::now();
    EXPECT_TRUE (capture.stop (2000));
    EXPECT_LT (msSince (t), 200.0);
}

// A camera read that never returns must not hold the tracking thread: stop gives up, and the capture
// thread ends by itself later, keeping alive everything it touches until then.
TEST (CameraCapture, StopGivesUpOnABlockedReadAndTheThreadEndsSafelyLater)
{
    auto camera = std::make_shared<FakeCamera> (64, 48);
    auto outputs = std::make_shared<CaptureOutputs>();
    std::weak_ptr<CaptureOutputs> watchOutputs = outputs;
    camera->stall();

    // The computer-vision library the thread runs: it must stay until the thread has let go of every OpenCV object.
    struct LibraryRelease
    {
        std::atomic<bool> released { false };
        std::atomic<long> cameraUsers { -1 };
        std::atomic<std::int64_t> visionObjectsLeft { -1 };
    };
    const auto libraryRelease = std::make_shared<LibraryRelease>();
    const auto madeBefore = VisionObjectTally::made(), releasedBefore = VisionObjectTally::released();
    std::weak_ptr<FakeCamera> watchCamera = camera;
    int libraryToken = 0;
    std::shared_ptr<void> library (&libraryToken,
                                   [libraryRelease, watchCamera, madeBefore, releasedBefore] (void*)
                                   {
                                       libraryRelease->cameraUsers = watchCamera.use_count();
                                       libraryRelease->visionObjectsLeft =
                                           (VisionObjectTally::made() - madeBefore) - (VisionObjectTally::released() - releasedBefore);
                                       libraryRelease->released = true;
                                   });

    {
        CameraCapture capture;
        ASSERT_TRUE (capture.start (camera, outputs, std::move (library)));
        ASSERT_TRUE (waitFor ([&] { return camera->readBlocked.load(); }));

        const auto t = Clock::now();
        EXPECT_FALSE (capture.stop (50));
        EXPECT_LT (msSince (t), 1000.0);
    }

    outputs.reset();
    EXPECT_GT (camera.use_count(), 1); // the blocked thread still owns the camera
    EXPECT_FALSE (watchOutputs.expired());
    EXPECT_FALSE (libraryRelease->released.load()); // and the library its read runs in
    camera->unstall();

    // Once the read returns, the thread ends and lets go of everything; the camera is released with it, and only
    // then the library.
    EXPECT_TRUE (waitFor ([&] { return camera.use_count() == 1 && watchOutputs.expired() && libraryRelease->released.load(); }));
    EXPECT_EQ (camera->reads.load(), 1);
    EXPECT_EQ (libraryRelease->cameraUsers.load(), 1); // the test's own reference only
    EXPECT_EQ (libraryRelease->visionObjectsLeft.load(), 0);
}

// A host unloads the plug-in after it closed with a camera read still hanging: when the read returns,
// the capture thread must not run into code that is gone. The camera capture is built into a small
// module here, loaded and unloaded the way a host treats the plug-in.
TEST (CameraCapture, AThreadLeftInAHungReadKeepsItsModuleLoaded)
{
    using StartFn = void* (*) (const std::shared_ptr<cv::VideoCapture>*);
    using StopFn = bool (*) (void*, int);

    auto camera = std::make_shared<FakeCamera> (64, 48);
    camera->stall();

    void* module = ::dlopen (ARV_CAPTURE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    const auto start = reinterpret_cast<StartFn> (::dlsym (module, "arvCaptureModuleStart"));
    const auto stop = reinterpret_cast<StopFn> (::dlsym (module, "arvCaptureModuleStop"));
    ASSERT_TRUE (start != nullptr && stop != nullptr);

    {
        const std::shared_ptr<cv::VideoCapture> asCapture = camera;
        void* capture = start (&asCapture);
        ASSERT_NE (capture, nullptr);
        ASSERT_TRUE (waitFor ([&] { return camera->readBlocked.load(); }));
        EXPECT_FALSE (stop (capture, 50));
    }

    // The host lets go of the module while the capture thread waits in the camera's read.
    ::dlclose (module);
    void* stillLoaded = ::dlopen (ARV_CAPTURE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE (stillLoaded, nullptr);
    if (stillLoaded != nullptr)
        ::dlclose (stillLoaded);

    // The read returns into the module's code: had the module gone, the process would crash here.
    camera->unstall();
    EXPECT_TRUE (waitFor ([&] { return camera.use_count() == 1; }));
    EXPECT_EQ (camera->reads.load(), 1);
}

// The window's refresh takes the preview lock every 16 ms; the capture thread must hold it only for the swap.
TEST (CameraCapture, PreviewLockIsNotHeldAcrossThePacingSleep)
{
    auto camera = std::make_shared<FakeCamera> (64, 48);
    auto outputs = std::make_shared<CaptureOutputs>();
    CameraCapture capture;
    ASSERT_TRUE (capture.start (camera, outputs));
    ASSERT_TRUE (waitFor ([&] { return handedOver (capture) >= 2; }));

    std::vector<double> waits;

    for (int i = 0; i < 60; ++i)
    {
        const auto t = Clock::now();
        {
            const juce::ScopedLock lock (outputs->previewLock);
            waits.push_back (msSince (t));
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (3));
    }

    capture.stop (2000);

    // Held across the sleep, most attempts would wait several milliseconds.
    std::nth_element (waits.begin(), waits.begin() + (long) waits.size() / 2, waits.end());
    EXPECT_LT (waits[waits.size() / 2], 2.0);
}

#include "support/FakeCamera.h"
#include "support/SyntheticFace.h"
#include "support/landmarker_standin/StandInAccess.h"
#include "tracking/HeadTrackingEngine.h"
#include "tracking/VisionObjectTally.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace arv;
using arv::test::FakeCamera;
using arv::test::LandmarkerStandInAccess;
using Clock = std::chrono::steady_clock;

using arv::test::waitFor;

namespace
{
constexpr int frameWidth = 320;
constexpr int frameHeight = 240;

/** One scripted detection of a synthetic face turned by yaw radians (or no face). */
standin::Frame faceFrame (double yaw)
{
    test::SyntheticFaceParams params;
    params.imageWidth = frameWidth;
    params.imageHeight = frameHeight;
    params.yaw = yaw;
    const auto face = test::makeSyntheticFace (params);

    standin::Frame frame;
    std::vector<standin::Landmark> landmarks;

    for (const auto& l : face.landmarks)
    {
        standin::Landmark s;
        s.x = l.x;
        s.y = l.y;
        s.z = l.z;
        s.hasPresence = true;
        s.presence = l.weight;
        landmarks.push_back (s);
    }

    frame.faces = { landmarks };
    standin::Matrix m;

    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            m.columnMajor.push_back (face.matrix[(size_t) (4 * r + c)]);

    frame.matrices = { m };
    return frame;
}

class HeadTrackingEngineTest : public ::testing::Test
{
protected:
    HeadTrackingEngineTest()
    {
        cv::setNumThreads (1);
        engine.setCameraOpener (
            [this] (int index) -> std::shared_ptr<cv::VideoCapture>
            {
                openedIndex = index;
                return camera;
            });
    }

    ~HeadTrackingEngineTest() override
    {
        engine.stop();
        cv::setNumThreads (previousCvThreads);
    }

    void SetUp() override
    {
        ASSERT_TRUE (standIn.isLoaded());
        ASSERT_TRUE (standIn.nothingLive());
    }

    void useResources (const juce::File& library, const juce::File& model)
    {
        HeadTrackingEngine::ResourceFallbacks fallbacks;
        fallbacks.landmarkerLibrary = library;
        fallbacks.model = model;
        engine.setResourceFallbacks (fallbacks);
    }

    void useScript (const standin::Script& script)
    {
        useResources (LandmarkerStandInAccess::libraryFile(), LandmarkerStandInAccess::writeModel (folder.getFile(), script));
    }

    bool waitForStatus (const juce::String& text, int timeoutMs = 20000)
    {
        return waitFor ([&] { return engine.getStatusText() == text; }, timeoutMs);
    }

    bool waitForThreadEnd()
    {
        return waitFor ([&] { return ! engine.isThreadRunning(); });
    }

    void expectStoppedCleanly()
    {
        const auto sequenceBefore = engine.publishedPose.currentSequence();
        engine.stop();
        EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
        // A running thread may publish one last frame before it sees the request; the zero pose comes last.
        EXPECT_GE (engine.publishedPose.currentSequence(), sequenceBefore + 2);

        const auto s = engine.getSnapshot();
        EXPECT_FALSE (s.pose.valid);
        EXPECT_FALSE (s.pose.hasTranslation);
        EXPECT_EQ (s.pose.yaw, 0.0f);
        EXPECT_EQ (s.pose.x, 0.0f);
        EXPECT_EQ (s.pose.confidence, 0.0f);
        EXPECT_GT (s.pose.timestamp, 0.0);
        EXPECT_FALSE (s.trackingEnabled);
        EXPECT_FALSE (s.cameraRunning);
        EXPECT_FALSE (s.overlay.faceVisible);
        EXPECT_TRUE (standIn.nothingLive());
        EXPECT_EQ (standIn.state().violations, 0) << standIn.state().lastViolation;
    }

    const int previousCvThreads = cv::getNumThreads();
    LandmarkerStandInAccess standIn;
    LandmarkerStandInAccess::ScratchFolder folder;
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera> (frameWidth, frameHeight);
    std::atomic<int> openedIndex { -99 };
    HeadTrackingEngine engine;
};
} // namespace

// The whole run: start, a yaw step that converges, a lost face that is held and then decays, stop.
TEST_F (HeadTrackingEngineTest, EndToEndWithFakeCameraAndStandInLibrary)
{
    // Frames 0..39 face ahead, 40..119 turned by 0.2 rad, 120..299 no face; then the loop repeats.
    standin::Script script;
    script.selectByFrameTag = true;
    const auto ahead = faceFrame (0.0);
    const auto turned = faceFrame (0.2);

    for (int i = 0; i < 300; ++i)
        script.frames.push_back (i < 40 ? ahead : i < 120 ? turned : standin::Frame {});

    useScript (script);
    camera = std::make_shared<FakeCamera> (frameWidth, frameHeight, 300);

    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
    const auto visionMade = VisionObjectTally::made(), visionReleased = VisionObjectTally::released();
    ASSERT_TRUE (engine.start (0));
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
    EXPECT_TRUE (engine.getSnapshot().cameraRunning);
    EXPECT_EQ (camera->bufferSize.load(), 1.0);
    // The run's OpenCV objects (its frames, the capture hand-off) exist while it tracks.
    EXPECT_GE (VisionObjectTally::made() - visionMade, 2);
    EXPECT_EQ (VisionObjectTally::released(), visionReleased);

    // The first valid pose is the centre.
    ASSERT_TRUE (waitFor ([&] { return engine.getSnapshot().pose.valid; }));
    EXPECT_NEAR (engine.getSnapshot().pose.yaw, 0.0f, 0.01f);
    EXPECT_TRUE (engine.getSnapshot().overlay.faceVisible);

    // The step converges to the turn (no jump rejection for 0.2 rad).
    ASSERT_TRUE (waitFor (
        [&]
        {
            const auto p = engine.getSnapshot().pose;
            return p.valid && std::abs (p.yaw - 0.2f) < 0.005f;
        }));

    // Face lost: first held (valid, same yaw, falling confidence), then decaying toward the centre, invalid.
    const auto missedBefore = engine.getSnapshot().missedFrames;
    bool sawHeld = false, sawDecayed = false;
    float heldConfidence = 1.0f;

    waitFor (
        [&]
        {
            const auto s = engine.getSnapshot();

            if (s.missedFrames > missedBefore)
            {
                if (s.pose.valid && std::abs (s.pose.yaw - 0.2f) < 0.01f && ! sawDecayed)
                {
                    sawHeld = true;
                    heldConfidence = std::min (heldConfidence, s.pose.confidence);
                }

                if (sawHeld && ! s.pose.valid && s.pose.confidence == 0.0f && std::abs (s.pose.yaw) < 0.02f)
                    sawDecayed = true;
            }

            return sawDecayed;
        },
        20000);

    EXPECT_TRUE (sawHeld);
    EXPECT_TRUE (sawDecayed);
    EXPECT_LT (heldConfidence, 1.0f);
    EXPECT_TRUE (engine.getSnapshot().overlay.faceVisible); // a lost face keeps the last box

    const auto s = engine.getSnapshot();
    EXPECT_GT (s.capturedFrames, 100);
    EXPECT_GT (s.visionFps, 0.0f); // measured; how fast depends on the machine (3 a second on a loaded one)
    EXPECT_GE (s.processingMs, 0.0f);
    EXPECT_TRUE (engine.getPreviewImage().isValid());
    EXPECT_EQ (engine.getPreviewImage().getWidth(), frameWidth);

    expectStoppedCleanly();
    EXPECT_EQ (camera->releases.load(), 1);
    EXPECT_FALSE (engine.isThreadRunning());
    EXPECT_EQ (VisionObjectTally::released() - visionReleased, VisionObjectTally::made() - visionMade); // all gone with the run
}

// A recentre asked for while no face is visible waits for the next valid pose and centres on it.
TEST_F (HeadTrackingEngineTest, RecentreWhileTheFaceIsLostAppliesToTheNextValidPose)
{
    // Frames 0..29 turned by 0.1 rad, 30..89 no face, 90..179 turned by 0.3 rad.
    standin::Script script;
    script.selectByFrameTag = true;
    const auto first = faceFrame (0.1);
    const auto second = faceFrame (0.3);

    for (int i = 0; i < 180; ++i)
        script.frames.push_back (i < 30 ? first : i < 90 ? standin::Frame {} : second);

    useScript (script);
    camera = std::make_shared<FakeCamera> (frameWidth, frameHeight, 180);

    ASSERT_TRUE (engine.start (0));
    ASSERT_TRUE (waitFor ([&] { return engine.getSnapshot().pose.valid; }));
    EXPECT_NEAR (engine.getSnapshot().pose.yaw, 0.0f, 0.01f); // centred on the first pose

    ASSERT_TRUE (waitFor ([&] { return engine.getSnapshot().missedFrames > 0; }));
    engine.requestRecenter();

    // Without the recentre the turn would read 0.2 rad; with it the new position is the centre.
    ASSERT_TRUE (waitFor (
        [&]
        {
            const auto tag = standIn.state().lastFrameTag;
            return tag >= 100 && tag < 180 && engine.getSnapshot().pose.valid;
        }));
    EXPECT_NEAR (engine.getSnapshot().pose.yaw, 0.0f, 0.02f);
    EXPECT_FALSE (engine.recenterRequested.load());
    expectStoppedCleanly();
}

TEST_F (HeadTrackingEngineTest, StartUpFailuresEndTheThreadWithTheirTexts)
{
    const auto dir = folder.getFile();
    const auto notALibrary = dir.getChildFile ("libmediapipe.so");
    notALibrary.replaceWithText ("not a shared library");
    standin::Script refusing;
    refusing.createStatus = 3;
    refusing.hasCreateErrorText = true;
    refusing.createErrorText = "unsupported model";
    const auto goodModel = LandmarkerStandInAccess::writeModel (dir, {}, "good.task");
    const auto refusingModel = LandmarkerStandInAccess::writeModel (dir, refusing, "refusing.task");

    // The missing-file status names the files and every folder they are looked for in, the fallbacks' last.
    const auto missingIn = [] (const juce::File& modelFallback)
    {
        const auto module = HeadTrackingEngine::pluginModuleFile().getParentDirectory();
        return "MediaPipe library or face model is missing; libmediapipe.so and face_landmarker.task are looked for in " +
               juce::StringArray { module.getFullPathName(), module.getChildFile ("Resources").getFullPathName(),
                                   module.getParentDirectory().getChildFile ("Resources").getFullPathName(),
                                   LandmarkerStandInAccess::libraryFile().getParentDirectory().getFullPathName(),
                                   modelFallback.getParentDirectory().getFullPathName() }
                   .joinIntoString (", ");
    };

    // Nothing of OpenCV is made before the run comes to the camera (on Windows, before the library is loaded).
    struct Case
    {
        juce::File library, model;
        bool cameraOpens;
        juce::String status;
        bool reachesTheCamera = false;
    };

    const Case cases[] = {
        { LandmarkerStandInAccess::libraryFile(), dir.getChildFile ("absent.task"), true, missingIn (dir.getChildFile ("absent.task")) },
        { LandmarkerStandInAccess::libraryFile(), dir, true, missingIn (dir) },
        { notALibrary, goodModel, true, "Unable to load libmediapipe.so: " + LandmarkerStandInAccess::loaderReason (notALibrary) },
        { LandmarkerStandInAccess::libraryFile(), refusingModel, true, "unsupported model" },
        { LandmarkerStandInAccess::libraryFile(), goodModel, false, "Unable to open Camera 0", true },
    };

    for (const auto& c : cases)
    {
        useResources (c.library, c.model);

        if (! c.cameraOpens)
            camera.reset();

        const auto made = VisionObjectTally::made(), released = VisionObjectTally::released();
        ASSERT_TRUE (engine.start (0));
        EXPECT_TRUE (engine.getSnapshot().trackingEnabled);
        ASSERT_TRUE (waitForThreadEnd()) << c.status;
        EXPECT_EQ (engine.getStatusText(), c.status);
        EXPECT_EQ (VisionObjectTally::made() > made, c.reachesTheCamera) << c.status;
        EXPECT_EQ (VisionObjectTally::released() - released, VisionObjectTally::made() - made) << c.status;

        const auto s = engine.getSnapshot();
        EXPECT_TRUE (s.trackingEnabled);
        EXPECT_FALSE (s.cameraRunning);
        EXPECT_TRUE (standIn.nothingLive()) << c.status;

        expectStoppedCleanly();
    }
}

TEST_F (HeadTrackingEngineTest, NegativeIndexOpensCameraZeroAndARunningEngineKeepsItsCamera)
{
    useScript ({});
    ASSERT_TRUE (engine.start (-3));
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
    EXPECT_EQ (openedIndex.load(), 0);

    openedIndex = -99;
    EXPECT_TRUE (engine.start (2));
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking / Camera 0"));
    EXPECT_EQ (openedIndex.load(), -99);

    // Frames without a face are missed and publish the held or decaying pose.
    ASSERT_TRUE (waitFor ([&] { return engine.getSnapshot().missedFrames >= 3; }));
    EXPECT_FALSE (engine.getSnapshot().pose.valid);
    expectStoppedCleanly();
}

// A slow detector cannot keep up with the camera: the tracking thread takes the newest frame and counts
// every frame it never saw as dropped, so captured = processed + dropped (up to frames not yet taken).
TEST_F (HeadTrackingEngineTest, FramesOverwrittenBeforeTheTrackingThreadTookThemAreDropped)
{
    standin::Script script;
    standin::Frame slow;
    slow.delayMs = 80;
    script.frames = { slow };
    useScript (script);
    camera = std::make_shared<FakeCamera> (64, 48); // small frames keep the camera fast even under a sanitizer

    ASSERT_TRUE (engine.start (0));
    ASSERT_TRUE (waitFor ([&] { return standIn.state().detectCalls >= 8; }));
    engine.stop();

    const auto s = engine.getSnapshot();
    const auto standInState = standIn.state();
    const auto processed = standInState.detectCalls;
    ASSERT_TRUE (standInState.lastFrameHadTag);

    // The last frame taken carried number n, so frames 1 .. n + 1 were handed over up to then; each was
    // either processed or counted as dropped, except any handed over before the first one taken.
    const std::int64_t handedOverUpToLast = (std::int64_t) standInState.lastFrameTag + 1;
    EXPECT_GT (s.droppedFrames, 0); // at 60 frames per second about four of every five are overwritten
    EXPECT_LE (processed + s.droppedFrames, handedOverUpToLast);
    EXPECT_GE (processed + s.droppedFrames, handedOverUpToLast - 2);
    EXPECT_GE (s.capturedFrames, handedOverUpToLast);
    EXPECT_EQ (s.missedFrames, processed);
}

TEST_F (HeadTrackingEngineTest, FailingCameraReadsRaiseDroppedFramesWithTheStatusUnchanged)
{
    useScript ({});
    camera->failReads = true;
    ASSERT_TRUE (engine.start (1));
    ASSERT_TRUE (waitFor ([&] { return engine.getSnapshot().droppedFrames >= 10; }));
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking / Camera 1"));
    EXPECT_EQ (engine.getSnapshot().missedFrames, 0);
    EXPECT_EQ (engine.getSnapshot().poseSequence, 0);
    expectStoppedCleanly();
}

// A start-up step that blocks (here the camera open) must not get the thread killed: stop gives up
// waiting without touching what the thread uses, and the thread finishes the stop as it ends.
TEST_F (HeadTrackingEngineTest, StopThatTimesOutLeavesTheResetToTheEndingThread)
{
    useScript ({});
    juce::WaitableEvent openEntered, openMayReturn;
    engine.setCameraOpener (
        [&] (int) -> std::shared_ptr<cv::VideoCapture>
        {
            openEntered.signal();
            openMayReturn.wait (10000);
            return camera;
        });
    engine.stopTimeoutMs = 50;

    ASSERT_TRUE (engine.start (0));
    ASSERT_TRUE (openEntered.wait (5000));

    const auto sequenceBefore = engine.publishedPose.currentSequence();
    engine.stop();
    EXPECT_TRUE (engine.isThreadRunning());
    EXPECT_EQ (engine.publishedPose.currentSequence(), sequenceBefore);
    EXPECT_FALSE (engine.getSnapshot().trackingEnabled);

    openMayReturn.signal();
    ASSERT_TRUE (waitForThreadEnd());
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
    EXPECT_EQ (engine.publishedPose.currentSequence(), sequenceBefore + 2);
    EXPECT_FALSE (engine.getSnapshot().pose.valid);
    EXPECT_FALSE (engine.getSnapshot().cameraRunning);
    EXPECT_EQ (camera->releases.load(), 1);
    EXPECT_TRUE (standIn.nothingLive());
}

// A camera read that never returns: the tracking thread gives the capture thread a bounded time, leaves it
// to end on its own and still ends itself, so stop completes without killing anything.
TEST_F (HeadTrackingEngineTest, StopCompletesWhileACameraReadBlocks)
{
    useScript ({});
    ASSERT_TRUE (engine.start (0));
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
    camera->stall();
    ASSERT_TRUE (waitFor ([&] { return camera->readBlocked.load(); }));

    const auto t = Clock::now();
    engine.stop();
    EXPECT_LT (std::chrono::duration<double> (Clock::now() - t).count(), 4.5);
    EXPECT_FALSE (engine.isThreadRunning());
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
    EXPECT_FALSE (engine.getSnapshot().cameraRunning);
    EXPECT_TRUE (standIn.nothingLive());
    EXPECT_GT (camera.use_count(), 1); // still held by the blocked capture thread

    camera->unstall();
    EXPECT_TRUE (waitFor ([&] { return camera.use_count() == 1; }));
}

// A stop that timed out (here the camera read stalls and the capture thread is given 2 s) leaves the old thread
// ending on its own. Switching tracking on again must either wait for it and then really track, or refuse and
// say so; never report success while the ending thread turns the status to "Tracking Off" behind it.
TEST_F (HeadTrackingEngineTest, StartAfterAStopThatTimedOutWaitsForTheEndingThreadOrRefuses)
{
    useScript ({});
    const auto stallAndStopTooSoon = [&]
    {
        ASSERT_TRUE (engine.start (0));
        ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
        camera->stall();
        ASSERT_TRUE (waitFor ([&] { return camera->readBlocked.load(); }));
        engine.stopTimeoutMs = 50;
        engine.stop();
        ASSERT_TRUE (engine.isThreadRunning()) << "the stop must have timed out for this test to mean anything";
    };

    // Too little time to wait: refused, and tracking is off in every view of it.
    stallAndStopTooSoon();
    EXPECT_FALSE (engine.start (0));
    EXPECT_FALSE (engine.getSnapshot().trackingEnabled);
    EXPECT_EQ (engine.getStatusText(), juce::String ("Camera still closing: switch tracking on again"));
    ASSERT_TRUE (waitForThreadEnd());
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
    EXPECT_FALSE (engine.getSnapshot().trackingEnabled);
    EXPECT_FALSE (engine.getSnapshot().cameraRunning);
    camera->unstall();

    // Enough time: the start waits for the old thread, then tracks with a new one that nothing resets.
    stallAndStopTooSoon();
    const auto stalledCamera = camera;
    camera = std::make_shared<FakeCamera> (frameWidth, frameHeight);
    engine.stopTimeoutMs = 20000;
    EXPECT_TRUE (engine.start (0));
    ASSERT_TRUE (waitFor (
        [&]
        {
            const auto s = engine.getSnapshot();
            return s.trackingEnabled && s.cameraRunning && s.missedFrames >= 3;
        }))
        << engine.getStatusText();
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking / Camera 0"));
    EXPECT_TRUE (engine.isThreadRunning());
    stalledCamera->unstall();
    // The old capture thread ends by itself once its read returns; it must be gone before the process
    // exits, or it races the camera library's static teardown.
    ASSERT_TRUE (waitFor ([&] { return stalledCamera.use_count() == 1; })) << "the old capture thread still holds its camera";
    expectStoppedCleanly();
}

TEST (HeadTrackingEngine, StopWithoutStartPublishesTheInvalidZeroPose)
{
    HeadTrackingEngine engine;
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
    engine.stop();
    EXPECT_EQ (engine.publishedPose.currentSequence(), 2);
    EXPECT_FALSE (engine.publishedPose.read().valid);
    EXPECT_EQ (engine.getStatusText(), juce::String ("Tracking Off"));
}

TEST (HeadTrackingEngine, FaceOverlayFromKnownLandmarks)
{
    std::vector<FaceLandmark> landmarks (478, FaceLandmark { 0.5f, 0.5f, 0.0f, 1.0f });
    landmarks[10] = { 0.30f, 0.20f, 0.0f, 1.0f }; // box corners
    landmarks[20] = { 0.70f, 0.80f, 0.0f, 1.0f };
    landmarks[33] = { 0.36f, 0.40f, 0.0f, 1.0f };
    landmarks[133] = { 0.44f, 0.42f, 0.0f, 1.0f };
    landmarks[263] = { 0.64f, 0.40f, 0.0f, 1.0f };
    landmarks[362] = { 0.56f, 0.42f, 0.0f, 1.0f };
    landmarks[1] = { 0.50f, 0.55f, 0.0f, 1.0f };
    landmarks[61] = { 0.42f, 0.70f, 0.0f, 1.0f };
    landmarks[291] = { 0.58f, 0.70f, 0.0f, 1.0f };
    landmarks[13] = { 0.50f, 0.68f, 0.0f, 1.0f };
    landmarks[14] = { 0.50f, 0.72f, 0.0f, 1.0f };

    const auto o = HeadTrackingEngine::computeFaceOverlay (landmarks);
    EXPECT_TRUE (o.faceVisible);
    EXPECT_FLOAT_EQ (o.faceCentreX, 0.5f);
    EXPECT_FLOAT_EQ (o.faceCentreY, 0.5f);
    EXPECT_FLOAT_EQ (o.faceWidth, 0.4f * 1.06f);
    EXPECT_FLOAT_EQ (o.faceHeight, 0.6f * 1.08f);
    EXPECT_FLOAT_EQ (o.rightEyeX, 0.40f);
    EXPECT_FLOAT_EQ (o.rightEyeY, 0.41f);
    EXPECT_FLOAT_EQ (o.leftEyeX, 0.60f);
    EXPECT_FLOAT_EQ (o.leftEyeY, 0.41f);
    EXPECT_FLOAT_EQ (o.noseX, 0.50f);
    EXPECT_FLOAT_EQ (o.noseY, 0.55f);
    EXPECT_FLOAT_EQ (o.mouthX, 0.50f);
    EXPECT_FLOAT_EQ (o.mouthY, 0.70f);

    // Landmarks outside the image: box sizes capped at 1, points clamped.
    landmarks[10] = { -0.5f, -0.2f, 0.0f, 1.0f };
    landmarks[20] = { 1.4f, 1.3f, 0.0f, 1.0f };
    landmarks[1] = { 1.2f, -0.1f, 0.0f, 1.0f };
    const auto wide = HeadTrackingEngine::computeFaceOverlay (landmarks);
    EXPECT_FLOAT_EQ (wide.faceWidth, 1.0f);
    EXPECT_FLOAT_EQ (wide.faceHeight, 1.0f);
    EXPECT_FLOAT_EQ (wide.noseX, 1.0f);
    EXPECT_FLOAT_EQ (wide.noseY, 0.0f);

    // A face no larger than 5 % of the image is not shown.
    std::vector<FaceLandmark> tiny (478, FaceLandmark { 0.5f, 0.5f, 0.0f, 1.0f });
    tiny[0] = { 0.52f, 0.53f, 0.0f, 1.0f };
    EXPECT_FALSE (HeadTrackingEngine::computeFaceOverlay (tiny).faceVisible);

    // Fewer than 363 landmarks: the reset value.
    const auto few = HeadTrackingEngine::computeFaceOverlay (std::vector<FaceLandmark> (300, FaceLandmark { 0.1f, 0.1f, 0.0f, 1.0f }));
    EXPECT_FALSE (few.faceVisible);
    EXPECT_EQ (few.faceWidth, 0.0f);
    EXPECT_EQ (few.faceCentreX, 0.5f);
    EXPECT_EQ (few.noseY, 0.5f);
}

TEST (HeadTrackingEngine, ResourceSearchFallsBackAndFindsNothingWithoutIt)
{
    juce::TemporaryFile temp ("task");
    temp.getFile().replaceWithText ("x");
    EXPECT_EQ (HeadTrackingEngine::findResourceFile ("arv-not-beside-the-module.task", temp.getFile()), temp.getFile());
    EXPECT_EQ (HeadTrackingEngine::findResourceFile ("arv-not-beside-the-module.task", juce::File()), juce::File());

    // The module file is this test program here (the plug-in's .so inside a bundle).
    const auto module = HeadTrackingEngine::pluginModuleFile();
    EXPECT_TRUE (module.existsAsFile());
    EXPECT_EQ (HeadTrackingEngine::findResourceFile (module.getFileName(), juce::File()), module);
}

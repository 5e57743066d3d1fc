// The window's tracking switches and camera choice, with the fake camera and the stand-in library.

#include "EditorTestAccess.h"
#include "support/FakeCamera.h"
#include "support/WaitFor.h"
#include "support/landmarker_standin/StandInAccess.h"

#include <gtest/gtest.h>

namespace
{
struct TrackingFixture : ::testing::Test
{
    TrackingFixture()
    {
        arv::HeadTrackingEngine::ResourceFallbacks files;
        files.landmarkerLibrary = arv::test::LandmarkerStandInAccess::libraryFile();
        files.model = arv::test::LandmarkerStandInAccess::writeModel (folder.getFile(), {}); // no face ever
        processor.setHeadTrackingSourcesForTesting (
            [this] (int index) -> std::shared_ptr<cv::VideoCapture>
            {
                openedIndex = index;
                ++opens;
                lastCamera = std::make_shared<arv::test::FakeCamera> (64, 48);
                return lastCamera;
            },
            files);
    }

    /** Refreshes the window until the tracker's status reads text. */
    bool waitForStatus (const juce::String& text)
    {
        return arv::test::pumpUntil (
            [&]
            {
                access.tick();
                return processor.getHeadTrackingStatusText() == text;
            },
            20000);
    }

    arv::test::LandmarkerStandInAccess standIn;
    arv::test::LandmarkerStandInAccess::ScratchFolder folder;
    std::atomic<int> openedIndex { -1 }, opens { 0 };
    std::shared_ptr<arv::test::FakeCamera> lastCamera; // written by the tracking thread before it reports running
    AurivaleAudioProcessor processor;
    std::unique_ptr<AurivaleAudioProcessorEditor> editor = arv::test::makeWindow (processor, { { 0, "A" }, { 3, "B" } });
    EditorTestAccess access { *editor };
};
} // namespace

TEST_F (TrackingFixture, SwitchesStartAndStopTrackingAndACameraChoiceRestartsIt)
{
    ASSERT_TRUE (standIn.isLoaded());

    // The Main page's switch starts the camera chosen on the Tracking page; both switches show it.
    EditorTestAccess::clickToggle (access.trackingToggle(), true);
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0")) << processor.getHeadTrackingStatusText();
    EXPECT_EQ (openedIndex.load(), 0);
    EXPECT_TRUE (access.trackingPageToggle().getToggleState());
    EXPECT_TRUE (access.diagnosticsText().startsWith ("Tracking / Camera 0\n"));

    // Another camera while tracking is on: the tracker restarts on that camera's own index.
    access.cameraBox().applyUserPick (2);
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 3")) << processor.getHeadTrackingStatusText();
    EXPECT_EQ (openedIndex.load(), 3);
    EXPECT_TRUE (processor.getHeadTrackingSnapshot().trackingEnabled);

    // The Tracking page's switch turns it off; the Main page's follows on the next tick.
    EditorTestAccess::clickToggle (access.trackingPageToggle(), false);
    ASSERT_TRUE (waitForStatus ("Tracking Off")); // a stop that outlasts the window's wait ends on the tracking thread
    EXPECT_FALSE (access.trackingToggle().getToggleState());
    EXPECT_TRUE (access.diagnosticsText().startsWith ("Tracking Off\nYaw / Pitch / Roll: 0.0 / 0.0 / 0.0 deg\n"));

    // While off, a camera choice opens nothing until the switch goes on again.
    const auto opensWhileOff = opens.load();
    access.cameraBox().applyUserPick (1);
    EXPECT_EQ (opens.load(), opensWhileOff);
    EXPECT_EQ (processor.getHeadTrackingStatusText(), "Tracking Off");
    EditorTestAccess::clickToggle (access.trackingPageToggle(), true);
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
    EditorTestAccess::clickToggle (access.trackingToggle(), false);
    ASSERT_TRUE (waitForStatus ("Tracking Off"));
    EXPECT_FALSE (access.trackingPageToggle().getToggleState());
}

// Re-picking the camera that runs keeps tracking as it is: no restart, so the centre it found stays.
TEST_F (TrackingFixture, RepickingTheRunningCameraKeepsTracking)
{
    EditorTestAccess::clickToggle (access.trackingToggle(), true);
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0")) << processor.getHeadTrackingStatusText();
    auto camera = lastCamera;
    ASSERT_NE (camera, nullptr);
    ASSERT_EQ (opens.load(), 1);

    access.cameraBox().applyUserPick (1);

    // A restart would have stopped this camera and shown "Starting camera..." before returning.
    EXPECT_EQ (processor.getHeadTrackingStatusText(), "Tracking / Camera 0");
    EXPECT_EQ (camera->releases.load(), 0);
    EXPECT_EQ (opens.load(), 1);
    EXPECT_TRUE (processor.getHeadTrackingSnapshot().cameraRunning);

    EditorTestAccess::clickToggle (access.trackingToggle(), false);
    ASSERT_TRUE (waitForStatus ("Tracking Off"));
}

TEST_F (TrackingFixture, SwitchingOffWithAHungCameraKeepsTheWindowResponsive)
{
    EditorTestAccess::clickToggle (access.trackingToggle(), true);
    ASSERT_TRUE (waitForStatus ("Tracking / Camera 0"));
    auto camera = lastCamera;
    ASSERT_NE (camera, nullptr);
    camera->stall();
    ASSERT_TRUE (arv::test::waitFor ([&] { return camera->readBlocked.load(); }, 20000));

    // The tracker gives a hung read 2 s before it ends; the switch returns long before that, with the
    // tracker still ending, and the tracker finishes the stop by itself.
    EditorTestAccess::clickToggle (access.trackingToggle(), false);
    EXPECT_NE (processor.getHeadTrackingStatusText(), "Tracking Off");
    EXPECT_FALSE (processor.getHeadTrackingSnapshot().trackingEnabled);
    EXPECT_TRUE (waitForStatus ("Tracking Off"));
    EXPECT_FALSE (access.trackingToggle().getToggleState());
    camera->unstall();
}

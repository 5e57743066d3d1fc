#include "ProcessorTestSupport.h"
#include "tracking/VisionObjectTally.h"

#include <gtest/gtest.h>

using namespace arv::test;

// Without the face-landmarker library the switch must say why and leave the listener facing the front.
TEST (ProcessorTrackingSwitch, MissingLibraryIsReportedAndSwitchingOffRebuildsFilters)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (48000.0, 512);

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (512);
    const auto keepRendering = [&]
    {
        buffer.clear();
        p.processBlock (buffer, midi);
    };

    ASSERT_TRUE (pumpUntil (
        [&]
        {
            keepRendering();
            return p.getHrtfStatusText() == "Ready: built-in HRTF";
        }));

    const auto visionObjectsBefore = arv::VisionObjectTally::made();
    p.setHeadTrackingEnabled (true, 0);
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            keepRendering();
            return p.getHeadTrackingStatusText().startsWith ("MediaPipe library or face model is missing; ");
        }))
        << p.getHeadTrackingStatusText();
    // The run ended before it came to the camera: nothing of OpenCV was made.
    EXPECT_EQ (arv::VisionObjectTally::made(), visionObjectsBefore);

    const auto applied = p.getPoseUpdateStatus().appliedCount;
    p.setHeadTrackingEnabled (false, 0);
    EXPECT_EQ (p.getHeadTrackingStatusText(), "Tracking Off");
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            keepRendering();
            return p.getPoseUpdateStatus().appliedCount > applied;
        }));
    EXPECT_FALSE (p.getPoseUpdateStatus().appliedPose.valid);
}

// On Windows OpenCV is delay-loaded and may be missing altogether: a plug-in that never switches tracking on must not
// run any of its code, from its first block to its last, through a saved and restored state.
TEST (ProcessorTrackingSwitch, APluginThatNeverTracksMakesNoOpenCvObject)
{
    const auto madeBefore = arv::VisionObjectTally::made();
    const auto releasedBefore = arv::VisionObjectTally::released();

    {
        AurivaleAudioProcessor p;
        p.prepareToPlay (48000.0, 512);

        juce::MidiBuffer midi;
        auto buffer = makeHostBuffer (512);
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                buffer.clear();
                p.processBlock (buffer, midi);
                return p.getHrtfStatusText() == "Ready: built-in HRTF";
            }));

        juce::MemoryBlock state;
        p.getStateInformation (state);
        p.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_FALSE (p.getHeadTrackingSnapshot().trackingEnabled);
        p.releaseResources();
    }

    EXPECT_EQ (arv::VisionObjectTally::made(), madeBefore);
    EXPECT_EQ (arv::VisionObjectTally::released(), releasedBefore);
}

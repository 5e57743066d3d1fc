#include "ProcessorTestSupport.h"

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

    p.setHeadTrackingEnabled (true, 0);
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            keepRendering();
            return p.getHeadTrackingStatusText().startsWith ("MediaPipe library or face model is missing; ");
        }))
        << p.getHeadTrackingStatusText();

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

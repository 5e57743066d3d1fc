#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int block = 512;

/** Energy of the left and right ear over a run of noise on one input, keeping the audio going while filters change. */
std::pair<double, double> earEnergies (AurivaleAudioProcessor& p, int input, int blocks)
{
    juce::MidiBuffer midi;
    double left = 0.0, right = 0.0;
    juce::Random random (17);
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = makeHostBuffer (block);
        for (int n = 0; n < block; ++n)
            buffer.setSample (input, n, 0.2f * (random.nextFloat() * 2.0f - 1.0f));
        p.processBlock (buffer, midi);
        if (b >= blocks / 2)
            for (int n = 0; n < block; ++n)
            {
                left += (double) buffer.getSample (0, n) * buffer.getSample (0, n);
                right += (double) buffer.getSample (1, n) * buffer.getSample (1, n);
            }
    }
    return { left, right };
}

bool readyWithAudio (AurivaleAudioProcessor& p)
{
    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);
    return pumpUntil (
        [&]
        {
            buffer.clear();
            p.processBlock (buffer, midi);
            return p.getHrtfStatusText() == "Ready: built-in HRTF";
        });
}

/** Offers a pose until the processor takes it, rendering meanwhile so that earlier sets finish their crossfades. */
bool applyWithAudio (AurivaleAudioProcessor& p, const HeadPoseAngles& pose)
{
    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);
    return pumpUntil (
        [&]
        {
            buffer.clear();
            p.processBlock (buffer, midi);
            return p.applyHeadPose (pose);
        });
}
} // namespace

TEST (ProcessorHeadPose, RefusedBeforePrepareAndWithoutADataSet)
{
    AurivaleAudioProcessor p;
    HeadPoseAngles pose;
    pose.valid = true;
    EXPECT_FALSE (p.applyHeadPose (pose));

    GatedLoader gate;
    p.setBuiltInLoaderForTesting (gate.loader());
    p.prepareToPlay (48000.0, block);
    EXPECT_FALSE (p.applyHeadPose (pose)); // no data set loaded yet
}

TEST (ProcessorHeadPose, TurningRightMovesTheCentreSpeakerToTheLeftEar)
{
    AurivaleAudioProcessor p;
    p.setSpeakerLayout (1); // 5.1: input 2 feeds the centre speaker
    setParameter (p, "reflectionMixAmount", 0.0f);
    setParameter (p, "roomModesAmount", 0.0f);
    p.prepareToPlay (48000.0, block);
    ASSERT_TRUE (readyWithAudio (p));

    HeadPoseAngles front;
    front.valid = true;
    ASSERT_TRUE (applyWithAudio (p, front));
    const auto [frontLeft, frontRight] = earEnergies (p, 2, 40);
    EXPECT_NEAR (frontLeft / frontRight, 1.0, 0.25);

    HeadPoseAngles turned = front;
    turned.yaw = juce::degreesToRadians (30.0f);
    ASSERT_TRUE (applyWithAudio (p, turned));
    const auto [left, right] = earEnergies (p, 2, 40);
    EXPECT_GT (left, 2.0 * right) << left << " vs " << right;
}

TEST (ProcessorHeadPose, HeadOffsetIsClampedIntoTheRoom)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (48000.0, block);
    ASSERT_TRUE (readyWithAudio (p));

    HeadPoseAngles pose;
    pose.valid = true;
    pose.z = 5.0f;
    pose.hasTranslation = true;
    ASSERT_TRUE (applyWithAudio (p, pose));
    // The listener ends at the ceiling: the left speaker is now below the ears by at most the room height.
    const auto speakers = p.getSpeakerLayout().speakers;
    const auto room = p.getRoomBox();
    EXPECT_LE (speakers[0].position.z, room.maxZ);
}

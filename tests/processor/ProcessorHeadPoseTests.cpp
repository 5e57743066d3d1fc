#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{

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

/** Renders until the built-in set plays and the pose rebuild that followed its install has been applied: after that
    nothing but the test's own poses changes the filters. */
bool readyWithAudio (AurivaleAudioProcessor& p)
{
    return playSilenceUntil (
        p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF" && p.isPoseUpdateIdle(); }, block, 60000);
}

/** 5.1, where input 2 feeds the centre speaker, with the direct sound alone, ready to play. The centre speaker has
    played already, so that the rebuild its activity asks for is over: coming after a test's own pose, that rebuild
    would put the tracker's pose back in its place. */
bool readyWithCentreSpeakerOnly (AurivaleAudioProcessor& p)
{
    p.setSpeakerLayout (1);
    setParameter (p, "reflectionMixAmount", 0.0f);
    setParameter (p, "roomModesAmount", 0.0f);
    p.prepareToPlay (48000.0, block);
    if (! readyWithAudio (p))
        return false;
    earEnergies (p, 2, 40);
    return pumpUntil (
        [&]
        {
            earEnergies (p, 2, 1);
            return p.isPoseUpdateIdle();
        },
        60000);
}

/** Offers a pose until the processor takes it, rendering meanwhile so that earlier sets finish their crossfades. */
bool applyWithAudio (AurivaleAudioProcessor& p, const HeadPoseAngles& pose)
{
    return playSilenceUntil (
        p, [&] { return p.applyHeadPose (pose); }, block, 60000);
}

/** The distance factor the propagation filter holds for each speaker. */
std::vector<float> distanceFactors (const AurivaleAudioProcessor& p)
{
    std::vector<float> factors;
    for (int i = 0; i < (int) p.getSpeakerLayout().speakers.size(); ++i)
        factors.push_back (p.getSpeakerPropagationFilter().getDistanceFactor (i));
    return factors;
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
    ASSERT_TRUE (readyWithCentreSpeakerOnly (p));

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

TEST (ProcessorHeadPose, NewestOfTwoQuickPosesIsTheOneHeard)
{
    // Two poses in quick succession, the second before any audio has run: neither is refused, and the first one's
    // sets are replaced before they are ever heard.
    AurivaleAudioProcessor p;
    ASSERT_TRUE (readyWithCentreSpeakerOnly (p));

    HeadPoseAngles right;
    right.valid = true;
    right.yaw = juce::degreesToRadians (30.0f);
    HeadPoseAngles left = right;
    left.yaw = -right.yaw;

    const auto before = p.getHrtfSetSerials();
    ASSERT_TRUE (p.applyHeadPose (right));
    const auto first = p.getHrtfSetSerials().installed;
    ASSERT_TRUE (p.applyHeadPose (left)) << "a pose is not refused while the sets of the one before wait";
    const auto newest = p.getHrtfSetSerials().installed;

    std::vector<std::array<std::uint64_t, 3>> heard;
    for (int b = 0; b < 20; ++b)
    {
        earEnergies (p, 2, 1);
        if (heard.empty() || heard.back() != p.getHrtfSetSerials().heard)
            heard.push_back (p.getHrtfSetSerials().heard);
    }

    for (size_t r = 0; r < newest.size(); ++r)
    {
        EXPECT_GT (first[r], before.installed[r]) << "renderer " << r;
        EXPECT_GT (newest[r], first[r]) << "renderer " << r;
        EXPECT_EQ (heard.back()[r], newest[r]) << "renderer " << r << ": the newest pose's set is heard";
        for (const auto& h : heard)
            EXPECT_NE (h[r], first[r]) << "renderer " << r << ": the replaced pose's set is never heard";
    }

    const auto [leftEar, rightEar] = earEnergies (p, 2, 40);
    EXPECT_GT (rightEar, 2.0 * leftEar) << "turned left, the centre speaker is on the right: " << leftEar << " vs " << rightEar;
}

TEST (ProcessorHeadPose, PosesFromThePoseThreadWhileTheAudioRunsAllocateNothingOnTheAudioThread)
{
    // Poses faster than any crossfade, so that the audio thread takes, queues, replaces and gives back sets of all
    // three engines, with every room path on.
    AurivaleAudioProcessor p;
    p.setSpeakerLayout (5);
    p.prepareToPlay (48000.0, block);
    ASSERT_TRUE (readyWithAudio (p));

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);
    juce::Random random (5);
    const auto renderNoise = [&]
    {
        for (int ch = 0; ch < 16; ++ch)
            for (int n = 0; n < block; ++n)
                buffer.setSample (ch, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
        p.processBlock (buffer, midi);
    };
    // Every speaker plays before the poses come, so that no change of the room's paths comes with them.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            renderNoise();
            return p.isPoseUpdateIdle();
        }));

    std::atomic<bool> stop { false };
    std::atomic<int> applied { 0 }, refused { 0 };
    std::thread poses (
        [&]
        {
            for (int i = 0; ! stop.load(); ++i)
            {
                HeadPoseAngles pose;
                pose.valid = true;
                pose.yaw = 0.8f * std::sin (0.3f * (float) i);
                pose.pitch = 0.1f * std::sin (0.7f * (float) i);
                (p.applyHeadPose (pose) ? applied : refused).fetch_add (1);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

    std::int64_t allocations = 0, locks = 0;
    int blocks = 0;
    const auto enough = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    while ((blocks < 200 || applied.load() < 40) && juce::Time::getMillisecondCounterHiRes() < enough)
    {
        AllocationCounter counter;
        renderNoise();
        allocations += counter.count();
        locks += counter.lockCount();
        ++blocks;
    }
    stop.store (true);
    poses.join();

    EXPECT_GE (applied.load(), 40);
    EXPECT_EQ (refused.load(), 0);
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);

    // The last pose's sets are heard once the audio has run on.
    const auto installed = p.getHrtfSetSerials().installed;
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            renderNoise();
            return p.getHrtfSetSerials().heard == installed;
        }));
}

TEST (ProcessorHeadPose, HeadOffsetIsClampedIntoTheRoom)
{
    // Each coordinate on its own: an offset through a wall or the ceiling leaves the listener on that boundary, so the
    // speakers are heard (here: their distance filtering is set) from exactly where the clamped offset puts them.
    AurivaleAudioProcessor p;
    p.prepareToPlay (48000.0, block);
    ASSERT_TRUE (readyWithAudio (p));
    const auto room = p.getRoomBox();
    const auto listener = p.getListenerPose().position;
    const auto atRest = distanceFactors (p);

    struct Case
    {
        const char* what;
        Vec3 offset, clamped;
    };
    const Case cases[] = {
        { "through the ceiling", { 0.0f, 0.0f, 5.0f }, { 0.0f, 0.0f, room.maxZ - listener.z } },
        { "through the left wall", { -20.0f, 0.0f, 0.0f }, { room.minX - listener.x, 0.0f, 0.0f } },
        { "through the front wall and the floor", { 0.0f, 30.0f, -9.0f }, { 0.0f, room.maxY - listener.y, room.minZ - listener.z } }
    };
    for (const auto& c : cases)
    {
        const auto factorsAt = [&] (Vec3 offset)
        {
            HeadPoseAngles pose;
            pose.valid = true;
            pose.hasTranslation = true;
            pose.x = offset.x;
            pose.y = offset.y;
            pose.z = offset.z;
            EXPECT_TRUE (applyWithAudio (p, pose)) << c.what;
            return distanceFactors (p);
        };
        const auto outside = factorsAt (c.offset);
        EXPECT_NE (outside, atRest) << c.what << ": the offset must move the listener";
        EXPECT_EQ (factorsAt ({}), atRest) << c.what; // between the two, so that each pose changes something
        const auto onTheBoundary = factorsAt (c.clamped);
        ASSERT_EQ (outside.size(), onTheBoundary.size());
        for (size_t i = 0; i < outside.size(); ++i)
            EXPECT_NEAR (outside[i], onTheBoundary[i], 1.0e-6f) << c.what << ", speaker " << i;
    }
}

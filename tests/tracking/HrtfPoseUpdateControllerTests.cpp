#include "tracking/HrtfPoseUpdateController.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace arv;

using arv::test::waitFor;

namespace
{
struct Call
{
    HeadPoseAngles pose;
    double atMs;
};

/** Records every callback invocation; answers with a switchable result. */
class RecordingCallback
{
public:
    HeadPoseCallback callback()
    {
        return [this] (const HeadPoseAngles& pose)
        {
            std::lock_guard<std::mutex> lock (mutex);
            calls.push_back ({ pose, juce::Time::getMillisecondCounterHiRes() });
            return accept;
        };
    }

    std::vector<Call> snapshot()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return calls;
    }

    size_t count() { return snapshot().size(); }

    void setAccept (bool shouldAccept)
    {
        std::lock_guard<std::mutex> lock (mutex);
        accept = shouldAccept;
    }

private:
    std::mutex mutex;
    std::vector<Call> calls;
    bool accept = true;
};

HeadPoseAngles poseWithYaw (float yaw)
{
    HeadPoseAngles p;
    p.yaw = yaw;
    p.valid = true;
    p.confidence = 1.0f;
    p.timestamp = juce::Time::getMillisecondCounterHiRes() * 0.001;
    return p;
}
} // namespace

TEST (PoseUpdateSignificance, ThresholdsAndWrapping)
{
    struct Case
    {
        const char* what;
        HeadPoseAngles a, b;
        bool significant;
    };

    auto with = [] (std::function<void (HeadPoseAngles&)> edit)
    {
        HeadPoseAngles p;
        p.valid = true;
        edit (p);
        return p;
    };
    const HeadPoseAngles base = with ([] (HeadPoseAngles&) {});

    const Case cases[] = {
        { "identical", base, base, false },
        { "yaw just below", base, with ([] (auto& p) { p.yaw = 0.0026f; }), false },
        { "pitch at threshold", base, with ([] (auto& p) { p.pitch = 0.002618f; }), true },
        { "roll above", base, with ([] (auto& p) { p.roll = -0.01f; }), true },
        { "yaw across the wrap", with ([] (auto& p) { p.yaw = -3.14f; }), with ([] (auto& p) { p.yaw = 3.14f; }), true },
        { "offset below", base,
          with (
              [] (auto& p)
              {
                  p.x = 0.0014f;
                  p.y = -0.0014f;
                  p.z = 0.001f;
              }),
          false },
        { "offset at threshold", base, with ([] (auto& p) { p.z = 0.0015f; }), true },
        { "validity alone", base, with ([] (auto& p) { p.valid = false; }), true },
        { "translation flag alone", base, with ([] (auto& p) { p.hasTranslation = true; }), true },
        { "timestamp and confidence ignored", base,
          with (
              [] (auto& p)
              {
                  p.timestamp = 99.0;
                  p.confidence = 0.1f;
              }),
          false },
        { "NaN counts as no change", base, with ([] (auto& p) { p.yaw = std::numeric_limits<float>::quiet_NaN(); }), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (HrtfPoseUpdateController::isSignificantPoseChange (c.a, c.b), c.significant) << c.what;

    EXPECT_NEAR (HrtfPoseUpdateController::wrappedAngleDistance (3.14f, -3.14f), 0.0031853f, 1e-5f);
}

TEST (PoseUpdateController, FirstPassOffersTheCurrentPoseEvenWhenInvalid)
{
    HeadPoseRecord source;
    RecordingCallback recorder;
    HrtfPoseUpdateController controller (source, recorder.callback());
    controller.start();

    ASSERT_TRUE (waitFor ([&] { return recorder.count() >= 1; }));
    const auto first = recorder.snapshot().front().pose;
    EXPECT_FALSE (first.valid);
    EXPECT_EQ (first.yaw, 0.0f);

    // The status takes the pose once the callback has returned, which the recorder cannot see.
    ASSERT_TRUE (waitFor ([&] { return controller.getStatus().appliedCount >= 1; }));
    const auto status = controller.getStatus();
    EXPECT_EQ (status.appliedCount, 1);
    EXPECT_EQ (status.updateRateHz, 0.0f); // needs a second applied pose
    EXPECT_GE (status.buildMs, 0.0f);
    EXPECT_GE (status.poseAgeMs, 0.0f);
}

TEST (PoseUpdateController, SmallMovesAreSkippedAndRebuildForcesTheSamePose)
{
    HeadPoseRecord source;
    RecordingCallback recorder;
    HrtfPoseUpdateController controller (source, recorder.callback());
    source.publish (poseWithYaw (0.1f));
    controller.start();
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 1; }));

    source.publish (poseWithYaw (0.1f + 0.001f));
    ASSERT_TRUE (waitFor ([&] { return controller.getStatus().idle; })) << "the move must have been looked at";
    EXPECT_EQ (recorder.count(), 1u) << "a 0.001 rad move must not rebuild";

    controller.requestRebuild();
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 2; }));
    EXPECT_NEAR (recorder.snapshot().back().pose.yaw, 0.101f, 1e-6f);

    // A change of validity alone always reaches the callback.
    auto invalid = poseWithYaw (0.101f);
    invalid.valid = false;
    source.publish (invalid);
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 3; }));
    EXPECT_FALSE (recorder.snapshot().back().pose.valid);
    // The status takes the pose once the callback has returned, which the recorder cannot see.
    EXPECT_TRUE (waitFor ([&] { return ! controller.getStatus().appliedPose.valid; }));
    EXPECT_EQ (controller.getStatus().appliedCount, 3);
}

TEST (PoseUpdateController, AttemptsAreSpacedBySixteenMillisecondsAndCoalesced)
{
    HeadPoseRecord source;
    RecordingCallback recorder;
    HrtfPoseUpdateController controller (source, recorder.callback());
    controller.start();
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 1 && controller.getStatus().idle; }));

    source.publish (poseWithYaw (0.2f));
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 2; }));
    // Both arrive within the spacing of the last attempt: only the newest is applied.
    source.publish (poseWithYaw (0.3f));
    source.publish (poseWithYaw (0.4f));
    ASSERT_TRUE (waitFor ([&] { return recorder.snapshot().back().pose.yaw == 0.4f && controller.getStatus().idle; }));

    const auto calls = recorder.snapshot();
    EXPECT_EQ (calls.size(), 3u);
    EXPECT_NEAR (calls.back().pose.yaw, 0.4f, 1e-6f);
    for (size_t i = 2; i < calls.size(); ++i)
        EXPECT_GE (calls[i].atMs - calls[i - 1].atMs, 15.9);
    EXPECT_GT (controller.getStatus().updateRateHz, 0.0f);
}

TEST (PoseUpdateController, RefusedPoseIsOfferedAgainWithoutMovingTheStatistics)
{
    HeadPoseRecord source;
    RecordingCallback recorder;
    recorder.setAccept (false);
    HrtfPoseUpdateController controller (source, recorder.callback());
    source.publish (poseWithYaw (0.5f));
    controller.start();

    ASSERT_TRUE (waitFor ([&] { return recorder.count() >= 6; }));
    const auto calls = recorder.snapshot();
    // The controller spaces its attempts by its own clock, taken before each call; the callback's timestamp can be
    // late by however long the thread waited for a core, which shortens the recorded span by at most the first delay.
    // A controller that retried without spacing (every 1 to 5 ms) would fall far short of it.
    const auto span = calls.back().atMs - calls.front().atMs;
    EXPECT_GE (span, 16.0 * (double) (calls.size() - 1) - 10.0) << calls.size() << " calls";
    EXPECT_EQ (controller.getStatus().appliedCount, 0);
    EXPECT_EQ (controller.getStatus().buildMs, 0.0f);

    source.publish (poseWithYaw (0.7f));
    recorder.setAccept (true);
    ASSERT_TRUE (waitFor ([&] { return controller.getStatus().appliedCount == 1; }));
    EXPECT_NEAR (controller.getStatus().appliedPose.yaw, 0.7f, 1e-6f);
}

TEST (PoseUpdateController, StopWakesTheIdleThread)
{
    // The idle thread sleeps far longer than any wait below: only a stop that wakes it ends in time.
    constexpr int idleSleepMs = 600000;
    HeadPoseRecord source;
    RecordingCallback recorder;
    HrtfPoseUpdateController controller (source, recorder.callback());
    controller.setIdleWaitForTesting (idleSleepMs);
    controller.start();
    ASSERT_TRUE (waitFor ([&] { return recorder.count() == 1 && controller.getStatus().idle; })); // about to sleep

    std::atomic<bool> stopped { false };
    std::thread stopper (
        [&]
        {
            controller.stop();
            stopped = true;
        });
    const bool stoppedBeforeTheSleepEnded = waitFor ([&] { return stopped.load(); }, 60000);
    if (! stoppedBeforeTheSleepEnded)
        source.changed.signal(); // wakes it ourselves, so that the failure does not hang the run
    stopper.join();
    EXPECT_TRUE (stoppedBeforeTheSleepEnded) << "stop left the idle thread asleep";
}

// A build that outlasts any fixed bound (a loaded machine starves this low-priority thread) must still end
// normally: a thread killed inside it would leave its sets half made and crash the host.
TEST (PoseUpdateController, StopWaitsForABuildThatRunsPastFiveSeconds)
{
    HeadPoseRecord source;
    std::atomic<bool> inBuild { false }, buildEnded { false };
    std::atomic<double> stopBegan { 0.0 };
    HrtfPoseUpdateController controller (source,
                                         [&] (const HeadPoseAngles&)
                                         {
                                             inBuild = true;
                                             while (stopBegan.load() == 0.0 ||
                                                    juce::Time::getMillisecondCounterHiRes() - stopBegan.load() < 6000.0)
                                                 std::this_thread::sleep_for (std::chrono::milliseconds (5));
                                             buildEnded = true;
                                             return true;
                                         });
    controller.start();
    ASSERT_TRUE (waitFor ([&] { return inBuild.load(); }, 10000));

    stopBegan = juce::Time::getMillisecondCounterHiRes();
    controller.stop();
    EXPECT_TRUE (buildEnded.load());
}

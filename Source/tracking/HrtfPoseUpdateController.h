#pragma once

#include "HeadPoseRecord.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace arv
{
/** What the window shows of the pose-update thread. */
struct HrtfPoseUpdateStatus
{
    HeadPoseAngles appliedPose;
    std::int64_t appliedCount = 0;
    float updateRateHz = 0.0f;
    float buildMs = 0.0f;
    float poseAgeMs = 0.0f;
    bool idle = false; // the newest pose and every rebuild request have been handled: nothing is waiting to be applied
};

/**
    The "ARV HRTF head-pose updates" thread: waits on the tracker's published pose and hands each
    pose that moved enough to the processor's callback, at most once every 16 ms. Rebuilding HRIR
    sets is expensive, so poses are never queued: only the newest pose in the record counts.
*/
class HrtfPoseUpdateController : private juce::Thread
{
public:
    /** Message thread. The callback must not be empty. */
    HrtfPoseUpdateController (HeadPoseRecord& source, HeadPoseCallback callback);
    ~HrtfPoseUpdateController() override;

    /** Message thread: starts the thread at low priority unless it already runs. */
    void start();

    /** Message thread: asks the thread to exit, wakes it and waits until the update it is making has ended. */
    void stop();

    /** Any thread: the next pass offers the current pose even if the head did not move. */
    void requestRebuild();

    /** Any thread. The statistics may be one update old. */
    HrtfPoseUpdateStatus getStatus() const;

    /** True when the two poses differ enough to be worth rebuilding filters for. */
    static bool isSignificantPoseChange (const HeadPoseAngles& a, const HeadPoseAngles& b) noexcept;

    /** |remainder(a - b, 2 pi)|: the shortest angular distance. */
    static float wrappedAngleDistance (float a, float b) noexcept;

    /** Tests only, before start: how long the idle thread sleeps between looks at the pose when nothing wakes it
        (1 s by default), so that a test can tell a thread that was woken from one whose sleep ran out. */
    void setIdleWaitForTesting (int milliseconds) noexcept { idleWaitMs = milliseconds; }

    static constexpr double minimumSpacingMs = 16.0;
    static constexpr float angleThresholdRad = 0.002618f; // 0.15 degrees
    static constexpr float offsetThresholdM = 0.0015f;

private:
    void run() override;

    HeadPoseRecord* poseSource;
    HeadPoseCallback applyPose;
    std::atomic<std::int64_t> rebuildGeneration { 0 };
    std::atomic<std::int64_t> appliedCount { 0 };
    // What the thread has handled, as of its last pass (for the idle flag of the status).
    std::atomic<std::int64_t> handledSequence { -1 };
    std::atomic<std::int64_t> handledGeneration { -1 };

    // Written by the controller thread only, read by the window's timer.
    std::atomic<float> updateRateHz { 0.0f };
    std::atomic<float> buildMs { 0.0f };
    std::atomic<float> poseAgeMs { 0.0f };

    HeadPoseRecord appliedPose;
    int idleWaitMs = 1000;

    JUCE_DECLARE_NON_COPYABLE (HrtfPoseUpdateController)
};
} // namespace arv

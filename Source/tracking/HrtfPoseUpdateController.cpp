/*
 * Runs a low-priority thread that watches two counters: the HeadPoseRecord's sequence number and
 * this controller's rebuild generation. When either moves, the thread reads the newest pose and
 * hands it to the callback. It does so only when the pose differs enough from the last applied one
 * or a rebuild was requested, and no sooner than minimumSpacingMs after the previous attempt. Each
 * pose the callback accepts is published to appliedPose and feeds the smoothed statistics that
 * getStatus reads. The thread sleeps on the source's changed event, which stop and requestRebuild
 * also signal so that it wakes at once.
 */
#include "HrtfPoseUpdateController.h"

#include <algorithm>
#include <cmath>

namespace arv
{
HrtfPoseUpdateController::HrtfPoseUpdateController (HeadPoseRecord& source, HeadPoseCallback callback)
    : juce::Thread ("ARV HRTF head-pose updates")
    , poseSource (&source)
    , applyPose (std::move (callback))
{
    jassert (applyPose != nullptr);
}

// The thread must end before the members it reads are destroyed.
HrtfPoseUpdateController::~HrtfPoseUpdateController() { stop(); }

void HrtfPoseUpdateController::start()
{
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

void HrtfPoseUpdateController::stop()
{
    // The exit flag is set before the wake-up so the woken thread sees it and leaves instead of
    // starting another pass.
    signalThreadShouldExit();
    // The thread sleeps on the source's event, not on its own.
    poseSource->changed.signal();
    // Never by force: a thread killed inside a build leaves its locks held and its sets half made, and
    // takes the host with it. A build always ends; on a loaded machine this low-priority thread may just
    // not be scheduled within any fixed bound.
    waitForThreadToExit (-1);
}

void HrtfPoseUpdateController::requestRebuild()
{
    // run compares this counter with the generation it last applied; a new value skips the
    // significance test, so the current pose is offered even when it equals the last one.
    rebuildGeneration.fetch_add (1);
    poseSource->changed.signal();
}

HrtfPoseUpdateStatus HrtfPoseUpdateController::getStatus() const
{
    HrtfPoseUpdateStatus status;
    status.appliedPose = appliedPose.read();
    status.appliedCount = appliedCount.load();
    status.updateRateHz = updateRateHz.load (std::memory_order_relaxed);
    status.buildMs = buildMs.load (std::memory_order_relaxed);
    status.poseAgeMs = poseAgeMs.load (std::memory_order_relaxed);
    // Idle only when the thread's last pass covered both the newest sequence and the newest
    // generation; a pose that was too early or was refused by the callback keeps this false.
    status.idle = handledSequence.load() == poseSource->currentSequence() && handledGeneration.load() == rebuildGeneration.load();
    return status;
}

// std::remainder maps the difference into [-pi, pi], so wrap-around is ignored: yaw 3.1 against
// -3.1 differs by 6.2, which leaves about -0.083, a distance of 0.083 rad.
float HrtfPoseUpdateController::wrappedAngleDistance (float a, float b) noexcept { return std::abs (std::remainder (a - b, 6.2831855f)); }

bool HrtfPoseUpdateController::isSignificantPoseChange (const HeadPoseAngles& a, const HeadPoseAngles& b) noexcept
{
    // Gaining or losing validity or translation is always worth a rebuild, whatever the numbers.
    if (a.valid != b.valid || a.hasTranslation != b.hasTranslation)
        return true;

    const auto angle =
        std::max ({ wrappedAngleDistance (a.yaw, b.yaw), wrappedAngleDistance (a.pitch, b.pitch), wrappedAngleDistance (a.roll, b.roll) });
    const auto offset = std::max ({ std::abs (a.x - b.x), std::abs (a.y - b.y), std::abs (a.z - b.z) });

    // Greater-or-equal comparisons: a NaN difference counts as no change.
    return angle >= angleThresholdRad || offset >= offsetThresholdM;
}

void HrtfPoseUpdateController::run()
{
    using juce::Time;

    // Generation starts at 0, so -1 here forces the first pass to read and offer a pose.
    std::int64_t seenSequence = -1;
    std::int64_t seenGeneration = -1;
    double lastAttemptMs = 0.0;
    double lastAppliedMs = 0.0;
    bool hasApplied = false;
    HeadPoseAngles lastApplied;

    while (! threadShouldExit())
    {
        const auto s = poseSource->currentSequence();
        const auto g = rebuildGeneration.load();
        const auto now = Time::getMillisecondCounterHiRes();

        if (s != seenSequence || g != seenGeneration)
        {
            const auto pose = poseSource->read();

            // Marking a small change as seen without applying it means later poses are still
            // compared with lastApplied, so slow drift adds up until it crosses a threshold.
            if (g == seenGeneration && hasApplied && ! isSignificantPoseChange (pose, lastApplied))
            {
                seenSequence = s; // too small to rebuild for: skipped for good
            }
            else if (now - lastAttemptMs >= minimumSpacingMs)
            {
                // Set before the call, so a refused pose also waits out the spacing before it is
                // offered again.
                lastAttemptMs = now;
                const auto t0 = Time::getMillisecondCounterHiRes();

                // On false nothing is marked seen, so the same or a newer pose is retried on a
                // later pass.
                if (applyPose (pose))
                {
                    const auto t1 = Time::getMillisecondCounterHiRes();
                    appliedCount.fetch_add (1);
                    appliedPose.publish (pose);
                    lastApplied = pose;

                    const auto duration = (float) (t1 - t0);
                    const auto previousBuild = buildMs.load (std::memory_order_relaxed);
                    // Exponential average with weight 0.1, seeded by the first sample: previous 10
                    // ms and new 20 ms give 11 ms.
                    buildMs.store (previousBuild <= 0.0f ? duration : 0.9f * previousBuild + 0.1f * duration, std::memory_order_relaxed);
                    // The timestamp is scaled by 1000 to compare with the millisecond counter; a
                    // negative age is clamped to zero.
                    poseAgeMs.store ((float) std::max (t1 - pose.timestamp * 1000.0, 0.0), std::memory_order_relaxed);

                    // A rate needs two applications; requiring t1 to be later also rules out a
                    // division by zero. Applications 20 ms apart give 50 Hz.
                    if (lastAppliedMs > 0.0 && t1 > lastAppliedMs)
                    {
                        const auto rate = (float) (1000.0 / (t1 - lastAppliedMs));
                        const auto previousRate = updateRateHz.load (std::memory_order_relaxed);
                        updateRateHz.store (previousRate <= 0.0f ? rate : 0.9f * previousRate + 0.1f * rate, std::memory_order_relaxed);
                    }

                    hasApplied = true;
                    seenSequence = s;
                    seenGeneration = g;
                    lastAppliedMs = t1;
                }
            }
        }

        // Stored after every pass, so getStatus's idle flag reflects what this pass left undone.
        handledSequence.store (seenSequence);
        handledGeneration.store (seenGeneration);

        if (threadShouldExit())
            break;

        const bool pending = poseSource->currentSequence() != seenSequence || rebuildGeneration.load() != seenGeneration;
        // With work pending, the thread sleeps only until the spacing runs out, kept to 1..5 ms:
        // an attempt 14 ms ago gives 2 ms, and one 3 ms ago gives 5. With nothing pending it
        // sleeps idleWaitMs unless signalled.
        const auto waitMs =
            pending ? std::clamp (minimumSpacingMs - (Time::getMillisecondCounterHiRes() - lastAttemptMs), 1.0, 5.0) : (double) idleWaitMs;
        // Rounded up so a wait of under 1 ms never becomes 0.
        poseSource->changed.wait ((int) std::ceil (waitMs));
    }
}
} // namespace arv

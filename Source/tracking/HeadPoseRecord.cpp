#include "HeadPoseRecord.h"

#include <thread>

namespace arv
{
void HeadPoseRecord::publish (const HeadPoseAngles& pose) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    sequence.fetch_add (1, std::memory_order_seq_cst);
    // The release fence keeps the field stores after the odd sequence value on weakly ordered CPUs.
    std::atomic_thread_fence (std::memory_order_release);
    yaw.store (pose.yaw, relaxed);
    pitch.store (pose.pitch, relaxed);
    roll.store (pose.roll, relaxed);
    timestamp.store (pose.timestamp, relaxed);
    confidence.store (pose.confidence, relaxed);
    valid.store (pose.valid, relaxed);
    x.store (pose.x, relaxed);
    y.store (pose.y, relaxed);
    z.store (pose.z, relaxed);
    hasTranslation.store (pose.hasTranslation, relaxed);
    sequence.fetch_add (1, std::memory_order_seq_cst);
    changed.signal();
}

HeadPoseAngles HeadPoseRecord::read() const noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    int spins = 0;

    for (;;)
    {
        auto first = sequence.load (std::memory_order_acquire);

        while ((first & 1) != 0)
        {
            // The writer may run at low priority: after a short spin, give it the core.
            if (++spins > 64)
                std::this_thread::yield();
            first = sequence.load (std::memory_order_acquire);
        }

        HeadPoseAngles copy;
        copy.yaw = yaw.load (relaxed);
        copy.pitch = pitch.load (relaxed);
        copy.roll = roll.load (relaxed);
        copy.timestamp = timestamp.load (relaxed);
        copy.confidence = confidence.load (relaxed);
        copy.valid = valid.load (relaxed);
        copy.x = x.load (relaxed);
        copy.y = y.load (relaxed);
        copy.z = z.load (relaxed);
        copy.hasTranslation = hasTranslation.load (relaxed);

        // Orders the field loads before the second sequence load; relaxed loads alone only hold on x86.
        std::atomic_thread_fence (std::memory_order_acquire);

        if (sequence.load (relaxed) == first)
            return copy;

        if (++spins > 64)
            std::this_thread::yield();
    }
}
} // namespace arv

/*
 * Publishes a pose through the sequence lock, then signals the changed event.
 */
#include "HeadPoseRecord.h"

namespace arv
{
void HeadPoseRecord::publish (const HeadPoseAngles& value) noexcept
{
    pose.publish (value);
    changed.signal();
}

HeadPoseAngles HeadPoseRecord::read() const noexcept { return pose.read(); }
} // namespace arv

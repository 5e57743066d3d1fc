#pragma once

#include "engine/HeadPoseAngles.h"
#include "engine/ThreadHandOff.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <cstdint>

namespace arv
{
/**
    The published head pose: one pose behind a sequence lock (a single writer publishes, any number
    of readers copy it without locking) and an event that wakes whoever waits for a new pose.
*/
class HeadPoseRecord
{
public:
    HeadPoseRecord() = default;
    HeadPoseRecord (const HeadPoseRecord&) = delete;
    HeadPoseRecord& operator= (const HeadPoseRecord&) = delete;

    /** Writer thread only (one writer at a time). Signals `changed` afterwards. */
    void publish (const HeadPoseAngles& pose) noexcept;

    /** Any thread. Never returns a mix of two poses. */
    HeadPoseAngles read() const noexcept;

    /** Stable sequence value of the last completed write (even). */
    std::int64_t currentSequence() const noexcept { return pose.sequence(); }

    juce::WaitableEvent changed { false };

private:
    SequenceLock<HeadPoseAngles> pose;
};
} // namespace arv

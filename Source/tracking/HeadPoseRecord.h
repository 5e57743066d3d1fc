#pragma once

#include "engine/HeadPoseAngles.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>

namespace arv
{
/**
    One pose behind a sequence counter: a single writer publishes, any number of readers
    copy it without locking. The sequence is odd while a write is under way.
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
    std::int64_t currentSequence() const noexcept { return sequence.load (std::memory_order_acquire); }

    juce::WaitableEvent changed { false };

private:
    std::atomic<float> yaw { 0.0f }, pitch { 0.0f }, roll { 0.0f };
    std::atomic<float> x { 0.0f }, y { 0.0f }, z { 0.0f };
    std::atomic<double> timestamp { 0.0 };
    std::atomic<float> confidence { 0.0f };
    std::atomic<bool> valid { false }, hasTranslation { false };
    std::atomic<std::int64_t> sequence { 0 };
};
} // namespace arv

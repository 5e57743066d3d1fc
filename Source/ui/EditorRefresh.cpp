#include "ui/EditorRefresh.h"

#include <cmath>

namespace arv::editorRefresh
{
namespace
{
constexpr float degreesPerRadian = 57.29578f;

/** Fixed decimals, rounded half up on the magnitude, with a minus sign for any negative value (so -0.04 with one
    decimal reads -0.0): the text reads the same whatever the platform's printf does with ties. */
juce::String fixed (float value, int decimals)
{
    if (! std::isfinite (value))
        return juce::String (value);

    const auto scale = std::pow (10.0, decimals);
    const auto units = std::floor (std::abs ((double) value) * scale + 0.5);
    const auto whole = (juce::int64) std::floor (units / scale);
    auto text = juce::String (value < 0.0f ? "-" : "") + juce::String (whole);
    if (decimals > 0)
        text << "." << juce::String ((juce::int64) (units - (double) whole * scale)).paddedLeft ('0', decimals);
    return text;
}
juce::String degrees (float radians) { return fixed (radians * degreesPerRadian, 1); }
} // namespace

juce::String diagnosticsText (const juce::String& trackerStatus, const HeadTrackingSnapshot& t, const HrtfPoseUpdateStatus& filters)
{
    const auto& pose = t.pose;
    juce::String text (trackerStatus);
    text << "\nYaw / Pitch / Roll: " << degrees (pose.yaw) << " / " << degrees (pose.pitch) << " / " << degrees (pose.roll) << " deg"
         << "\nRelative X / Y / Z: " << fixed (pose.x, 3) << " / " << fixed (pose.y, 3) << " / " << fixed (pose.z, 3) << " m"
         << "\nConfidence: " << fixed (pose.confidence, 2) << "  Vision: " << fixed (t.visionFps, 1) << " fps / "
         << fixed (t.processingMs, 1) << " ms"
         << "\nCaptured: " << juce::String (t.capturedFrames) << "  Dropped: " << juce::String (t.droppedFrames)
         << "  Misses: " << juce::String (t.missedFrames) << "\nHRTF: " << fixed (filters.updateRateHz, 1) << " Hz / "
         << fixed (filters.buildMs, 1) << " ms build / " << fixed (filters.poseAgeMs, 1) << " ms pose age";
    return text;
}

HeadMarker headMarker (const Vec3& listener, const HeadTrackingSnapshot& tracking, const RoomBox& box)
{
    if (! tracking.cameraRunning)
        return { listener, 0.0f };

    const auto& pose = tracking.pose;
    const auto moved = listener + Vec3 { pose.x, pose.y, pose.z };
    // A non-finite offset or yaw from a broken pose draws the plain listener, never a marker off the map.
    if (! std::isfinite (moved.x + moved.y + moved.z + pose.yaw))
        return { listener, 0.0f };
    return { clampIntoRoomBox (moved, box), pose.yaw };
}

bool RoomGraphThrottle::shouldCompute (bool onGraphPage, bool periodic, bool dirty, bool changed, double now, double last) noexcept
{
    const auto elapsed = now - last;

    if (changed || dirty)
        return ! (last > 0.0 && elapsed < minimumSpacingSeconds);

    return onGraphPage && periodic && elapsed >= periodicSeconds;
}

bool RoomGraphThrottle::differ (const RoomGraphInputs& a, const RoomGraphInputs& b) noexcept
{
    for (size_t i = 0; i < a.size(); ++i)
        if (! (a[i] == b[i]))
            return true;
    return false;
}
} // namespace arv::editorRefresh

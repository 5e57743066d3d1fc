#pragma once

#include "engine/Geometry.h"
#include "tracking/HeadTrackingTypes.h"
#include "tracking/HrtfPoseUpdateController.h"

#include <juce_core/juce_core.h>

#include <array>

/** What the window's refresh derives from the processor and the tracker, as plain functions of their inputs
    (any thread), so they are checked without building a window. */
namespace arv::editorRefresh
{
/** The Tracking page's text: the tracker's status, the published pose, its rates and counters, and how fast
    the filters follow it. */
juce::String diagnosticsText (const juce::String& trackerStatus, const HeadTrackingSnapshot& tracking, const HrtfPoseUpdateStatus& filters);

/** The head marker in the top view: the listener moved by the tracked offset (kept inside box) and turned by
    the tracked yaw while the camera runs; the listener facing front otherwise. */
struct HeadMarker
{
    Vec3 position;
    float yaw = 0.0f;
};
HeadMarker headMarker (const Vec3& listener, const HeadTrackingSnapshot& tracking, const RoomBox& box);

/** The six values the room-response graph is drawn from: modes amount, maximum frequency, ambient, then the
    room's width, length and height. */
using RoomGraphInputs = std::array<float, 6>;

/** When the graph is recomputed: at most 60 times a second after a change, and every 0.5 s on its page. */
struct RoomGraphThrottle
{
    static constexpr double minimumSpacingSeconds = 1.0 / 60.0;
    static constexpr double periodicSeconds = 0.5;

    /** Whether to recompute now. changed: inputs differ from the last computed (NaN counts as different). */
    static bool shouldCompute (bool onGraphPage, bool periodic, bool dirty, bool changed, double nowSeconds, double lastSeconds) noexcept;

    static bool differ (const RoomGraphInputs& a, const RoomGraphInputs& b) noexcept;
};
} // namespace arv::editorRefresh

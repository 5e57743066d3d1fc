#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

namespace arv
{
/** One display output as the windowing platform describes it. */
struct HdrOutputDescription
{
    juce::Rectangle<int> desktopArea;    // desktop pixels
    juce::pointer_sized_int monitor = 0; // the platform's monitor handle, compared only
    bool hdr10 = false;                  // the output runs in the HDR10 colour space
};

/**
    Decides whether a window is on an HDR10 display, and keeps that answer for 250 ms so a paint
    does not enumerate the outputs each time. The platform part only lists the outputs; which
    output counts lives here, the same on every platform, and is tested without one.
*/
class HdrDisplayCheck
{
public:
    static constexpr double recheckIntervalMs = 250.0;

    /** Any thread: the output showing the largest part of the window decides (the first on a tie);
        with no overlap, the output on the window's nearest monitor; with none, false. */
    static bool windowIsOnHdrDisplay (juce::Rectangle<int> windowArea, const std::vector<HdrOutputDescription>& outputs,
                                      juce::pointer_sized_int nearestMonitor);

    /** Paint thread, at the start of each paint. Re-asks listOutputs at most every 250 ms (by nowMs,
        the high-resolution millisecond counter); without an extended-range swap chain the answer is
        false and nothing is asked. listOutputs returns false when the platform could not list them. */
    bool update (double nowMs, bool extendedRangeActive, juce::Rectangle<int> windowArea,
                 const std::function<bool (std::vector<HdrOutputDescription>&, juce::pointer_sized_int& nearestMonitor)>& listOutputs);

    bool hdrDisplayDetected() const noexcept { return detected; }

private:
    bool detected = false;
    double lastCheckMs = 0.0;
    bool checkedOnce = false;
};
} // namespace arv

/*
 * Decides whether a window sits on an HDR10 output and caches the answer. update asks the platform
 * callback for the outputs at most once per recheck interval. windowIsOnHdrDisplay then picks the
 * output covering most of the window, and falls back to the monitor handle that the callback
 * names.
 */
#include "ui/HdrDisplayCheck.h"

namespace arv
{
bool HdrDisplayCheck::windowIsOnHdrDisplay (juce::Rectangle<int> windowArea, const std::vector<HdrOutputDescription>& outputs,
                                            juce::pointer_sized_int nearestMonitor)
{
    const HdrOutputDescription* best = nullptr;
    juce::int64 bestOverlap = 0;

    for (const auto& output : outputs)
    {
        const auto overlap = windowArea.getIntersection (output.desktopArea);
        // The product is taken in 64 bits, so two large int sides cannot overflow. An output that
        // does not overlap the window scores 0 and is never chosen, because the test is strictly
        // greater.
        const auto area = (juce::int64) overlap.getWidth() * (juce::int64) overlap.getHeight();

        if (area > bestOverlap)
        {
            bestOverlap = area;
            best = &output;
        }
    }

    if (best != nullptr)
        return best->hdr10;

    for (const auto& output : outputs)
        if (output.monitor == nearestMonitor)
            return output.hdr10;

    return false;
}

bool HdrDisplayCheck::update (
    double nowMs, bool extendedRangeActive, juce::Rectangle<int> windowArea,
    const std::function<bool (std::vector<HdrOutputDescription>&, juce::pointer_sized_int& nearestMonitor)>& listOutputs)
{
    // The first call always checks, even when nowMs is 0. Later calls within 250 ms return the
    // cached answer, even if extendedRangeActive has changed since.
    if (checkedOnce && nowMs - lastCheckMs < recheckIntervalMs)
        return detected;

    checkedOnce = true;
    lastCheckMs = nowMs;

    std::vector<HdrOutputDescription> outputs;
    juce::pointer_sized_int nearestMonitor = 0;
    // Short-circuits: without extended range or a callback nothing is listed, and a failed listing
    // leaves detected false.
    detected = extendedRangeActive && listOutputs != nullptr && listOutputs (outputs, nearestMonitor) &&
               windowIsOnHdrDisplay (windowArea, outputs, nearestMonitor);
    return detected;
}
} // namespace arv

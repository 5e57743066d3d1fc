#pragma once

#include "engine/RoomResponseSnapshot.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace arv
{
/**
    The modelled low-frequency room response at the left, centre and right speakers: three curves
    on a log frequency axis from 20 Hz to the snapshot's maximum frequency and a +-12 dB level
    axis, with a legend and a one-line summary. A pure display of the last snapshot given.

    Everything runs on the message thread.
*/
class RoomModeResponseComponent : public juce::Component
{
public:
    static constexpr float minMaxFrequencyHz = 21.0f;
    static constexpr float maxMaxFrequencyHz = 500.0f;
    static constexpr float rangeDb = 12.0f;

    /** Where the plot lies in a component of a given size. */
    struct PlotMapping
    {
        float plotWidth = 0.0f;
        float plotHeight = 0.0f;
        float maxFrequencyHz = 320.0f;

        static constexpr float left = 31.0f;
        static constexpr float top = 20.0f;

        static PlotMapping forSize (int width, int height, float maxFrequencyHz) noexcept;

        bool canDraw() const noexcept { return plotWidth > 1.0f && plotHeight > 1.0f; }
        float bottom() const noexcept { return top + plotHeight; }
        float dbToY (float db) const noexcept { return top + plotHeight - (db + rangeDb) / (2.0f * rangeDb) * plotHeight; }
        float frequencyToX (float frequencyHz) const noexcept;
        float pointX (int pointIndex) const noexcept;
    };

    RoomModeResponseComponent();

    /** Any thread. The curve's path inside the +-12 dB band; values outside it (and non-finite ones) leave gaps. */
    static juce::Path buildCurvePath (const std::array<float, numRoomResponsePoints>& curveDb, const PlotMapping& mapping);

    /** Any thread. "Bypassed", or "<paths> paths  |  <gain>x  |  max <frequency> Hz". */
    static juce::String summaryText (const RoomResponseSnapshot& snapshot);

    /** Any thread. The five labels of the frequency grid, 20 Hz to the maximum frequency. */
    static std::array<int, 5> frequencyLabels (float maxFrequencyHz) noexcept;

    /**
        Any thread. The snapshot as this view draws it: the maximum frequency within 21..500 Hz
        (20 Hz would make the frequency axis zero wide; a non-finite one keeps fallbackMaxHz),
        a non-finite gain as 0, a negative path count as 0.
    */
    static RoomResponseSnapshot sanitised (const RoomResponseSnapshot& snapshot, float fallbackMaxHz) noexcept;

    /** Message thread. Keeps a copy and repaints when it differs from the one shown; returns whether it repainted. */
    bool setData (const RoomResponseSnapshot& snapshot);

    /** Message thread. */
    const RoomResponseSnapshot& getData() const noexcept { return data; }

    void paint (juce::Graphics&) override;

private:
    static bool sameSnapshot (const RoomResponseSnapshot& a, const RoomResponseSnapshot& b) noexcept;

    RoomResponseSnapshot data;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoomModeResponseComponent)
};
} // namespace arv

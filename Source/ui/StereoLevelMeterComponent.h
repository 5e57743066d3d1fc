#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    Two vertical bars of thirteen segments over -60..0 dB (green, amber, red) under a peak-hold
    readout. The hold keeps the highest level given until the meter is clicked.

    Everything runs on the message thread.
*/
class StereoLevelMeterComponent : public juce::Component
{
public:
    static constexpr int numSegments = 13;
    static constexpr float silenceDb = -100.0f;

    /** What one paint shows; two equal states draw the same pixels. */
    struct Appearance
    {
        int litLeft = 0;
        int litRight = 0;
        juce::String readout;

        bool operator== (const Appearance& other) const noexcept
        {
            return litLeft == other.litLeft && litRight == other.litRight && readout == other.readout;
        }
        bool operator!= (const Appearance& other) const noexcept { return ! (*this == other); }
    };

    StereoLevelMeterComponent();

    /** Any thread. A magnitude above 1e-6 in dB; 0, a non-finite value or anything smaller is silence (-100). */
    static float gainToDecibels (float magnitude) noexcept;

    /** Any thread. Segments lit for a level: the nearest integer to 13 * (dB + 60) / 60, within 0..13. */
    static int litSegmentsFor (float levelDb) noexcept;

    /** Any thread. "-inf" for silence, else the level with one decimal and " dB". */
    static juce::String readoutFor (float peakHoldDb);

    /** Any thread. Index into the palette of segment i (0 at the bottom). */
    static int segmentPaletteIndex (int segment) noexcept;

    /**
        Message thread, from the editor's refresh. Takes the block peaks (linear, sign ignored) and
        raises the hold. Repaints only when a bar or the readout would change: the editor calls
        this every 16 ms and the window is drawn in software. Returns whether it repainted.
    */
    bool setLevels (float left, float right);

    /** Message thread. */
    float getLeftDb() const noexcept { return leftDb; }
    float getRightDb() const noexcept { return rightDb; }
    float getPeakHoldDb() const noexcept { return peakHoldDb; }
    Appearance getAppearance() const;

    /** Message thread: any click clears the hold. */
    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    void drawMeterBar (juce::Graphics&, juce::Rectangle<int> bar, float levelDb) const;
    bool repaintIfChanged();

    float leftDb = silenceDb;
    float rightDb = silenceDb;
    float peakHoldDb = silenceDb;
    Appearance shown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StereoLevelMeterComponent)
};
} // namespace arv

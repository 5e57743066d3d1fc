#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class AurivaleAudioProcessor;

namespace arv
{
/**
    The routing page's grid over the processor's routing matrix: a column per host input, a row
    per speaker, a cell per route. A click turns a route on or off, the wheel trims its gain one
    step per wheel event, or per notch's worth of a touchpad's travel (0.5 dB, 0.1 dB with Shift),
    a double click resets it, and the S and M buttons of each row toggle the speaker's solo and
    mute.

    The one view that holds the processor: it reads and writes the routing matrix through the
    matrix's own lock-free operations, on the message thread; the audio thread glides to the new
    values at its next block.
*/
class RoutingMatrixComponent : public juce::Component
{
public:
    static constexpr int headerHeight = 28;
    static constexpr int labelColumnWidth = 132;
    static constexpr int cellWidth = 62;
    static constexpr int cellHeight = 28;

    /** One notch of a mouse wheel as JUCE's window code reports it: 50/256 from X11, 60/256 from Win32
        (half of Windows' 120 units per notch, over 256). */
    static constexpr float x11WheelNotch = 50.0f / 256.0f;
    static constexpr float win32WheelNotch = 60.0f / 256.0f;
#if JUCE_WINDOWS
    static constexpr float wheelNotch = win32WheelNotch;
#else
    static constexpr float wheelNotch = x11WheelNotch;
#endif
    static constexpr float gainStepDb = 0.5f;
    static constexpr float fineGainStepDb = 0.1f;

    /**
        Turns wheel events into gain steps. An event from a wheel with notches (not smooth) is one
        step whatever its size, so a notch makes the same step on every system. Smooth events, which
        touchpads send by the dozen per swipe, add up: one step per notch's worth of travel.
    */
    class WheelStepCounter
    {
    public:
        /** notchSize: one notch of this system's wheel, in JUCE's wheel units. */
        explicit WheelStepCounter (float notchSize = wheelNotch) noexcept
            : notch (notchSize)
        {
        }

        /** Adds an event's delta; returns the steps it completes (negative for downwards). */
        int add (float delta, bool isSmooth) noexcept;
        void reset() noexcept { accumulated = 0.0f; }

    private:
        float notch;
        float accumulated = 0.0f;
    };

    /** Message thread. */
    explicit RoutingMatrixComponent (AurivaleAudioProcessor& processor);
    ~RoutingMatrixComponent() override;

    /** Any thread. The pixels of a cell (column = host input, row = speaker). */
    static juce::Rectangle<int> cellBounds (int column, int row) noexcept;

    /** Message thread. The cell under a point as (column, row), or (-1, -1) when there is none. */
    juce::Point<int> cellAt (juce::Point<int> position) const noexcept;

    /** Message thread: sizes the grid to the matrix's input and speaker counts (at least one of each). */
    void updateSize();

    /**
        Message thread, from the editor's refresh: updateSize, then a repaint only when a shown
        route, solo, mute or speaker label changed since the last paint (for edits made elsewhere:
        buttons, presets, the host restoring a project). Returns whether it repainted.
    */
    bool refresh();

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

private:
    juce::StringArray rowLabels (int speakerCount) const;
    std::vector<int> shownState() const;

    AurivaleAudioProcessor& processor;
    WheelStepCounter wheelSteps;
    juce::Point<int> wheelCell { -1, -1 };
    juce::Time lastWheelTime;
    std::vector<int> lastPaintedState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingMatrixComponent)
};
} // namespace arv

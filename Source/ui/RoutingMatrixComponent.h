#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <vector>

class AurivaleAudioProcessor;

namespace arv
{
/**
    The routing page's grid over the processor's routing matrix: a column per host input, a row
    per speaker, a cell per route. A click turns a route on or off, the wheel trims its gain one
    step per notch of travel (0.5 dB, 0.1 dB with Shift), a double click resets it, and the S and M
    buttons of each row toggle the speaker's solo and mute.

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

    /** Wheel events further apart than this belong to separate gestures. A touchpad sends its events
        a few milliseconds apart, and a hand turning a wheel notch by notch well within this. */
    static constexpr double wheelPauseMs = 300.0;

    /**
        Turns wheel travel into gain steps: one per notch of this system's wheel that the travel
        completes, whether the notch comes in one event or in the dozen fractions that a touchpad or a
        high-resolution wheel sends. Whether an event is marked smooth says nothing here: JUCE 7 marks
        none of them smooth, touchpads included.

        What is left of an unfinished notch is forgotten when the direction reverses, after a pause
        of more than wheelPauseMs, and on reset (the pointer left the cell), so that separate gestures
        never add up to a step.
    */
    class WheelStepCounter
    {
    public:
        /** notchSize: one notch of this system's wheel, in JUCE's wheel units. */
        explicit WheelStepCounter (float notchSize = wheelNotch) noexcept
            : notch (notchSize > 0.0f && std::isfinite (notchSize) ? notchSize : wheelNotch)
        {
        }

        /** Adds an event's delta; timeMs is the event's time in milliseconds. Returns the steps it
            completes (negative for downwards). A delta that is zero or not finite changes nothing. */
        int add (float delta, double timeMs) noexcept;

        /** Forgets the unfinished notch: the next event starts a new gesture. */
        void reset() noexcept;

    private:
        double notch;
        double travel = 0.0; // of the unfinished notch, signed
        int direction = 0;   // of the gesture so far; 0 before its first event
        double lastTimeMs = 0.0;
    };

    /** Message thread. wheelNotchSize: one notch of the wheel in JUCE's wheel units; another
        system's notch only to try that system's events. */
    explicit RoutingMatrixComponent (AurivaleAudioProcessor& processor, float wheelNotchSize = wheelNotch);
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
    void mouseMove (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    juce::StringArray rowLabels (int speakerCount) const;
    std::vector<int> shownState() const;
    /** The wheel's unfinished notch belongs to one cell (-1, -1 for none): it is forgotten once
        the pointer is over another. */
    void followPointerTo (juce::Point<int> cell);

    AurivaleAudioProcessor& processor;
    WheelStepCounter wheelSteps;
    juce::Point<int> wheelCell { -1, -1 };
    std::vector<int> lastPaintedState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingMatrixComponent)
};
} // namespace arv

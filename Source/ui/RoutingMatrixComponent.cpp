/*
 * Shows and edits the processor's routing matrix as a grid, with one column per host input and one
 * row per speaker holding its name and solo and mute buttons. Clicks toggle routes, solo and mute
 * directly on the matrix. The wheel changes a route's gain in whole steps, which WheelStepCounter
 * counts from the raw deltas and resets whenever the pointer moves to another cell. refresh
 * compares a snapshot of everything the grid draws with the one from the last repaint, so a
 * periodic caller repaints only on change.
 */
#include "RoutingMatrixComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"
#include "AurivaleAudioProcessor.h"
#include "HdrPaint.h"

#include <cmath>

namespace arv
{
namespace
{
// Click columns of the S and M buttons that paint draws, inclusive at both ends.
constexpr int soloLeft = 68, soloRight = 96;
constexpr int muteLeft = 98, muteRight = 127;

// More than enough to cross the whole gain range in tenths of a dB: a larger delta is no wheel's.
constexpr double maxWheelStepsPerEvent = 1000.0;
} // namespace

// Adds one wheel delta and returns the whole notches it completes, keeping the remainder for later
// events of the same gesture. With a notch of 0.25, deltas of 0.1, 0.1 and 0.1 give 0, 0 and 1
// step (1.2 notches), leaving 0.05 of travel.
int RoutingMatrixComponent::WheelStepCounter::add (float delta, double timeMs) noexcept
{
    // Non-finite or zero deltas change nothing, not even the pause timer.
    if (! std::isfinite (delta) || delta == 0.0f)
        return 0;

    const auto eventDirection = delta > 0.0f ? 1 : -1;
    // A time that went back (or is no time) tells nothing about the pause, so it counts as one.
    const auto paused = ! (timeMs >= lastTimeMs && timeMs - lastTimeMs <= wheelPauseMs);
    // A reversal or a pause discards leftover travel, so half a notch turned one way cannot
    // complete a step the other way.
    if (direction != eventDirection || paused)
        travel = 0.0;
    direction = eventDirection;
    lastTimeMs = timeMs;

    travel += (double) delta;
    // A hair of tolerance, so fractions that add up to exactly one notch in decimal still make a
    // step after float rounding.
    constexpr double tolerance = 1.0e-3;
    const auto notches = travel / notch;
    // trunc rounds toward zero for both signs: -0.3 with a notch of 0.25 gives -1.2 - 0.001, so -1
    // step with -0.05 left over.
    auto steps = std::trunc (notches + (notches > 0.0 ? tolerance : -tolerance));
    // A delta worth 1000 notches or more yields exactly 1000 signed steps, and the rest is thrown
    // away rather than carried.
    if (std::abs (steps) >= maxWheelStepsPerEvent)
    {
        steps = std::copysign (maxWheelStepsPerEvent, steps);
        travel = 0.0;
    }
    else
    {
        travel -= steps * notch;
    }
    return (int) steps;
}

void RoutingMatrixComponent::WheelStepCounter::reset() noexcept
{
    // Direction 0 matches neither sign, so the next event also starts from zero travel.
    travel = 0.0;
    direction = 0;
}

RoutingMatrixComponent::RoutingMatrixComponent (AurivaleAudioProcessor& p, float wheelNotchSize)
    : processor (p)
    , wheelSteps (wheelNotchSize)
{
    updateSize();
}

RoutingMatrixComponent::~RoutingMatrixComponent() = default;

juce::Rectangle<int> RoutingMatrixComponent::cellBounds (int column, int row) noexcept
{
    // Static, because the grid geometry depends only on the layout constants and not on the
    // matrix.
    return { labelColumnWidth + cellWidth * column, headerHeight + cellHeight * row, cellWidth, cellHeight };
}

juce::Point<int> RoutingMatrixComponent::cellAt (juce::Point<int> position) const noexcept
{
    // Points left of or above the grid are rejected first, because integer division truncates
    // toward zero and would put them in column or row 0.
    if (position.x < labelColumnWidth || position.y < headerHeight)
        return { -1, -1 };

    const auto& matrix = processor.getRoutingMatrix();
    const auto column = (position.x - labelColumnWidth) / cellWidth;
    const auto row = (position.y - headerHeight) / cellHeight;
    // Points beyond the last input or speaker are no cell either; { -1, -1 } is the no-cell value
    // the handlers test by x < 0.
    if (column >= matrix.getInputCount() || row >= matrix.getSpeakerCount())
        return { -1, -1 };

    return { column, row };
}

void RoutingMatrixComponent::updateSize()
{
    const auto& matrix = processor.getRoutingMatrix();
    // At least one column and one row, so an empty matrix still leaves a cell-sized area; setSize
    // runs only on a real change.
    const auto width = juce::jmax (1, matrix.getInputCount()) * cellWidth + labelColumnWidth;
    const auto height = juce::jmax (1, matrix.getSpeakerCount()) * cellHeight + headerHeight;
    if (width != getWidth() || height != getHeight())
        setSize (width, height);
}

bool RoutingMatrixComponent::refresh()
{
    updateSize();
    // The snapshot replaces lastPaintedState only when it differs, so a call with nothing new
    // costs a snapshot and a comparison but no repaint.
    auto state = shownState();
    if (state == lastPaintedState)
        return false;

    lastPaintedState = std::move (state);
    repaint();
    return true;
}

juce::StringArray RoutingMatrixComponent::rowLabels (int speakerCount) const
{
    const auto layout = processor.getSpeakerLayout();
    juce::StringArray labels;
    for (int r = 0; r < speakerCount; ++r)
        labels.add (r < (int) layout.speakers.size() ? juce::String (layout.speakers[(size_t) r].label) : "S" + juce::String (r + 1));
    return labels;
}

std::vector<int> RoutingMatrixComponent::shownState() const
{
    const auto& matrix = processor.getRoutingMatrix();
    const auto inputs = matrix.getInputCount();
    const auto speakerCount = matrix.getSpeakerCount();

    std::vector<int> state;
    // The snapshot holds the input and speaker counts, then per row the solo/mute bits, the
    // label's hash and one code per cell. Route delay and polarity are not in it because the cell
    // does not draw them, so changing only those does not repaint.
    state.reserve ((size_t) (2 + speakerCount * (inputs + 3)));
    state.push_back (inputs);
    state.push_back (speakerCount);

    const auto labels = rowLabels (speakerCount);
    for (int r = 0; r < speakerCount; ++r)
    {
        const auto soloMute = matrix.getSpeakerState (r);
        state.push_back ((soloMute.solo ? 1 : 0) | (soloMute.mute ? 2 : 0));
        state.push_back (labels[r].hashCode());
        for (int c = 0; c < inputs; ++c)
        {
            // Active codes are odd and off is 0, so an active 0 dB route (code 1) differs from
            // off. -3.04 dB gives round(-30.4) * 2 + 1 = -59.
            const auto route = matrix.getRoute (c, r);
            // What the cell shows: off, or the gain to a tenth of a dB.
            state.push_back (route.active ? juce::roundToInt (route.gainDb * 10.0f) * 2 + 1 : 0);
        }
    }
    return state;
}

void RoutingMatrixComponent::mouseDown (const juce::MouseEvent& e)
{
    const auto position = e.getPosition();
    // Clicks in the header do nothing.
    if (position.y < headerHeight)
        return;

    auto& matrix = processor.getRoutingMatrix();

    if (position.x >= labelColumnWidth)
    {
        const auto cell = cellAt (position);
        // Right clicks on cells do nothing; a left click toggles the route and repaints only the
        // touched cell.
        if (cell.x < 0 || e.mods.isRightButtonDown())
            return;

        auto route = matrix.getRoute (cell.x, cell.y);
        if (route.active)
            route = RouteInfo {}; // off, and reset to 0 dB, normal polarity, no delay
        else
            route.active = true;
        matrix.setRoute (cell.x, cell.y, route);
        repaint (cellBounds (cell.x, cell.y));
        return;
    }

    // y is at least headerHeight here, so row is never negative.
    const auto row = (position.y - headerHeight) / cellHeight;
    if (row >= matrix.getSpeakerCount())
        return;

    const auto soloMute = matrix.getSpeakerState (row);
    // Outside both button columns the click still repaints but changes nothing.
    if (position.x >= soloLeft && position.x <= soloRight)
        matrix.setSpeakerSolo (row, ! soloMute.solo);
    else if (position.x >= muteLeft && position.x <= muteRight)
        matrix.setSpeakerMute (row, ! soloMute.mute);
    repaint();
}

void RoutingMatrixComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    // JUCE delivers a mouseDown for each click of a double click, so the cell has already been
    // toggled twice. This then leaves it active with a fresh RouteInfo whatever those toggles did.
    const auto cell = cellAt (e.getPosition());
    if (cell.x < 0)
        return;

    RouteInfo route;
    route.active = true;
    processor.getRoutingMatrix().setRoute (cell.x, cell.y, route);
    repaint (cellBounds (cell.x, cell.y));
}

void RoutingMatrixComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // The glide after a flick is not the user's hand: it would run routes on to their limits.
    if (wheel.isInertial)
        return;

    const auto fine = e.mods.isShiftDown();
    // Some systems turn Shift + wheel into a horizontal scroll.
    auto delta = wheel.deltaY;
    if (fine && std::abs (delta) < 1.0e-6f)
        delta = wheel.deltaX;
    // Deltas this small count as no movement.
    if (std::abs (delta) < 1.0e-6f)
        return;

    // Moving to a new cell resets the step counter before this delta is counted.
    followPointerTo (cellAt (e.getPosition()));
    if (wheelCell.x < 0)
    {
        Component::mouseWheelMove (e, wheel); // let an enclosing viewport scroll
        return;
    }

    // The event's own time, not the clock's when it is handled: a busy message thread must not
    // split one gesture into two.
    const auto steps = wheelSteps.add (delta, (double) e.eventTime.toMilliseconds());
    if (steps == 0)
        return;

    const auto cell = wheelCell;
    auto& matrix = processor.getRoutingMatrix();
    auto route = matrix.getRoute (cell.x, cell.y);
    route.active = true;
    // Wheeling an off cell turns it on. Each step moves the gain by gainStepDb, or by
    // fineGainStepDb with Shift, kept within the matrix's gain range.
    route.gainDb = juce::jlimit (RoutingMatrix::minGainDb, RoutingMatrix::maxGainDb,
                                 route.gainDb + (float) steps * (fine ? fineGainStepDb : gainStepDb));
    // The delay is clamped as well, so the route written back lies within the matrix's limits.
    route.delaySeconds = juce::jlimit (0.0f, RoutingMatrix::maxRouteDelaySeconds, route.delaySeconds);
    matrix.setRoute (cell.x, cell.y, route);
    repaint (cellBounds (cell.x, cell.y));
}

void RoutingMatrixComponent::mouseMove (const juce::MouseEvent& e) { followPointerTo (cellAt (e.getPosition())); }

void RoutingMatrixComponent::mouseDrag (const juce::MouseEvent& e) { followPointerTo (cellAt (e.getPosition())); }

void RoutingMatrixComponent::mouseExit (const juce::MouseEvent&) { followPointerTo ({ -1, -1 }); }

void RoutingMatrixComponent::followPointerTo (juce::Point<int> cell)
{
    // The counter only ever holds travel for the cell under the pointer. Leaving a cell, or the
    // component, discards that travel so it cannot complete a step on another route.
    if (cell != wheelCell)
    {
        wheelSteps.reset();
        wheelCell = cell;
    }
}

void RoutingMatrixComponent::paint (juce::Graphics& g)
{
    const auto& matrix = processor.getRoutingMatrix();
    const auto inputs = matrix.getInputCount();
    const auto speakerCount = matrix.getSpeakerCount();
    const auto width = getWidth();

    g.fillAll (palette::colour (7));
    g.setFont (fonts::bold (11.5f));

    g.setColour (palette::colour (1));
    g.drawText ("Speaker / Host Input", juce::Rectangle<int> (4, 0, 124, headerHeight), juce::Justification::centredLeft, true);
    // Input headers are numbered from one.
    for (int c = 0; c < inputs; ++c)
        g.drawText ("In " + juce::String (c + 1), juce::Rectangle<int> (labelColumnWidth + cellWidth * c, 0, cellWidth, headerHeight),
                    juce::Justification::centred, false);

    const auto labels = rowLabels (speakerCount);
    for (int r = 0; r < speakerCount; ++r)
    {
        const auto top = headerHeight + cellHeight * r;
        const auto soloMute = matrix.getSpeakerState (r);

        // Rows alternate between two background colours by even and odd index.
        g.setColour (palette::colour (r % 2 == 0 ? 7 : 0));
        g.fillRect (0, top, width, cellHeight);

        g.setColour (palette::colour (1));
        g.drawText (labels[r], juce::Rectangle<int> (6, top, 60, cellHeight), juce::Justification::centredLeft, true);

        // These rectangles must stay within soloLeft..soloRight and muteLeft..muteRight, which
        // mouseDown hit-tests.
        const juce::Rectangle<float> solo (68.0f, (float) top + 3.0f, 27.0f, 22.0f);
        g.setColour (soloMute.solo ? withHdrAlpha (palette::colour (5), 255, 247) : palette::colour (14));
        g.fillRoundedRectangle (solo, 3.0f);
        g.setColour (juce::Colours::white);
        g.drawText ("S", solo, juce::Justification::centred, false);

        const juce::Rectangle<float> mute (99.0f, (float) top + 3.0f, 27.0f, 22.0f);
        g.setColour (soloMute.mute ? withHdrAlpha (palette::colour (8), 255, 247) : palette::colour (14));
        g.fillRoundedRectangle (mute, 3.0f);
        g.setColour (juce::Colours::white);
        g.drawText ("M", mute, juce::Justification::centred, false);

        for (int c = 0; c < inputs; ++c)
        {
            const auto route = matrix.getRoute (c, r);
            // Each cell box starts at a fixed x of 134 plus the column offset, 2 px down from the
            // row's top.
            const juce::Rectangle<float> box ((float) (134 + cellWidth * c), (float) top + 2.0f, 58.0f, 24.0f);

            if (route.active)
            {
                g.setColour (withHdrAlpha (palette::colour (6), 51, 252));
                g.fillRoundedRectangle (box, 3.0f);
                g.setColour (withHdrAlpha (palette::colour (6), 255, 249));
                g.drawRoundedRectangle (box, 3.0f, 1.0f);
                g.setColour (palette::colour (1));
            }
            else
            {
                g.setColour (palette::colour (13));
                g.fillRoundedRectangle (box, 3.0f);
                g.setColour (palette::colour (2));
                g.drawRoundedRectangle (box, 3.0f, 1.0f);
                g.setColour (palette::colour (4));
            }

            // The gain is shown to one decimal, the same precision shownState records, so any
            // change visible here triggers a repaint.
            g.drawFittedText (route.active ? juce::String (route.gainDb, 1) : juce::String ("Off"), box.toNearestInt(),
                              juce::Justification::centred, 1, 0.8f);
        }
    }
}
} // namespace arv

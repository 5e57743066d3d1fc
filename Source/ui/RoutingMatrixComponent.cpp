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
constexpr int soloLeft = 68, soloRight = 96;
constexpr int muteLeft = 98, muteRight = 127;

// Wheel events further apart than this start a new gesture, so half a notch left over from an
// earlier scroll does not complete a step later.
constexpr double wheelGestureGapMs = 400.0;
} // namespace

int RoutingMatrixComponent::WheelStepCounter::add (float delta, bool isSmooth) noexcept
{
    if (! std::isfinite (delta) || delta == 0.0f)
        return 0;

    if (! isSmooth)
    {
        // A notch is a notch, however far the system says it scrolls.
        accumulated = 0.0f;
        return delta > 0.0f ? 1 : -1;
    }

    accumulated += delta;
    // A hair of tolerance, so deltas that add up to exactly one notch in decimal still make a step
    // after float rounding.
    const auto threshold = notch * 0.999f;
    int steps = 0;
    while (accumulated >= threshold)
    {
        accumulated -= notch;
        ++steps;
    }
    while (accumulated <= -threshold)
    {
        accumulated += notch;
        --steps;
    }
    return steps;
}

RoutingMatrixComponent::RoutingMatrixComponent (AurivaleAudioProcessor& p)
    : processor (p)
{
    updateSize();
}

RoutingMatrixComponent::~RoutingMatrixComponent() = default;

juce::Rectangle<int> RoutingMatrixComponent::cellBounds (int column, int row) noexcept
{
    return { labelColumnWidth + cellWidth * column, headerHeight + cellHeight * row, cellWidth, cellHeight };
}

juce::Point<int> RoutingMatrixComponent::cellAt (juce::Point<int> position) const noexcept
{
    if (position.x < labelColumnWidth || position.y < headerHeight)
        return { -1, -1 };

    const auto& matrix = processor.getRoutingMatrix();
    const auto column = (position.x - labelColumnWidth) / cellWidth;
    const auto row = (position.y - headerHeight) / cellHeight;
    if (column >= matrix.getInputCount() || row >= matrix.getSpeakerCount())
        return { -1, -1 };

    return { column, row };
}

void RoutingMatrixComponent::updateSize()
{
    const auto& matrix = processor.getRoutingMatrix();
    const auto width = juce::jmax (1, matrix.getInputCount()) * cellWidth + labelColumnWidth;
    const auto height = juce::jmax (1, matrix.getSpeakerCount()) * cellHeight + headerHeight;
    if (width != getWidth() || height != getHeight())
        setSize (width, height);
}

bool RoutingMatrixComponent::refresh()
{
    updateSize();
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
    if (position.y < headerHeight)
        return;

    auto& matrix = processor.getRoutingMatrix();

    if (position.x >= labelColumnWidth)
    {
        const auto cell = cellAt (position);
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

    const auto row = (position.y - headerHeight) / cellHeight;
    if (row >= matrix.getSpeakerCount())
        return;

    const auto soloMute = matrix.getSpeakerState (row);
    if (position.x >= soloLeft && position.x <= soloRight)
        matrix.setSpeakerSolo (row, ! soloMute.solo);
    else if (position.x >= muteLeft && position.x <= muteRight)
        matrix.setSpeakerMute (row, ! soloMute.mute);
    repaint();
}

void RoutingMatrixComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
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
    if (std::abs (delta) < 1.0e-6f)
        return;

    const auto cell = cellAt (e.getPosition());
    if (cell.x < 0)
    {
        wheelSteps.reset();
        wheelCell = { -1, -1 };
        Component::mouseWheelMove (e, wheel); // let an enclosing viewport scroll
        return;
    }

    if (cell != wheelCell || (e.eventTime - lastWheelTime).inMilliseconds() > wheelGestureGapMs)
        wheelSteps.reset();
    wheelCell = cell;
    lastWheelTime = e.eventTime;

    const auto steps = wheelSteps.add (delta, wheel.isSmooth);
    if (steps == 0)
        return;

    auto& matrix = processor.getRoutingMatrix();
    auto route = matrix.getRoute (cell.x, cell.y);
    route.active = true;
    route.gainDb = juce::jlimit (RoutingMatrix::minGainDb, RoutingMatrix::maxGainDb,
                                 route.gainDb + (float) steps * (fine ? fineGainStepDb : gainStepDb));
    route.delaySeconds = juce::jlimit (0.0f, RoutingMatrix::maxRouteDelaySeconds, route.delaySeconds);
    matrix.setRoute (cell.x, cell.y, route);
    repaint (cellBounds (cell.x, cell.y));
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
    for (int c = 0; c < inputs; ++c)
        g.drawText ("In " + juce::String (c + 1), juce::Rectangle<int> (labelColumnWidth + cellWidth * c, 0, cellWidth, headerHeight),
                    juce::Justification::centred, false);

    const auto labels = rowLabels (speakerCount);
    for (int r = 0; r < speakerCount; ++r)
    {
        const auto top = headerHeight + cellHeight * r;
        const auto soloMute = matrix.getSpeakerState (r);

        g.setColour (palette::colour (r % 2 == 0 ? 7 : 0));
        g.fillRect (0, top, width, cellHeight);

        g.setColour (palette::colour (1));
        g.drawText (labels[r], juce::Rectangle<int> (6, top, 60, cellHeight), juce::Justification::centredLeft, true);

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

            g.drawFittedText (route.active ? juce::String (route.gainDb, 1) : juce::String ("Off"), box.toNearestInt(),
                              juce::Justification::centred, 1, 0.8f);
        }
    }
}
} // namespace arv

#include "AurivaleAudioProcessor.h"
#include "ViewTestSupport.h"
#include "ui/RoutingMatrixComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
/** A real processor (layout "2.0": two speakers, sixteen inputs) and its grid. */
struct Grid
{
    Grid()
        : grid (processor)
    {
    }

    RoutingMatrix& matrix() { return processor.getRoutingMatrix(); }

    juce::Point<float> cellCentre (int column, int row) const
    {
        return RoutingMatrixComponent::cellBounds (column, row).getCentre().toFloat();
    }

    void click (juce::Point<float> p, juce::ModifierKeys mods = leftButton()) { grid.mouseDown (mouseEventAt (grid, p, mods)); }

    void wheel (int column, int row, float deltaY, bool shift = false, bool inertial = false, bool smooth = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isInertial = inertial;
        details.isSmooth = smooth;
        const auto mods = shift ? juce::ModifierKeys (juce::ModifierKeys::shiftModifier) : juce::ModifierKeys();
        grid.mouseWheelMove (mouseEventAt (grid, cellCentre (column, row), mods), details);
    }

    void setRoute (int column, int row, bool active, float gainDb, bool inverted = false, float delay = 0.0f)
    {
        RouteInfo route;
        route.active = active;
        route.gainDb = gainDb;
        route.polarityInverted = inverted;
        route.delaySeconds = delay;
        matrix().setRoute (column, row, route);
    }

    AurivaleAudioProcessor processor;
    RoutingMatrixComponent grid;
};

constexpr float notch = RoutingMatrixComponent::wheelNotch;
} // namespace

TEST (RoutingMatrixGrid, SizedToTheMatrix)
{
    Grid g;
    EXPECT_EQ (g.grid.getWidth(), 16 * 62 + 132);
    EXPECT_EQ (g.grid.getHeight(), 2 * 28 + 28);

    g.matrix().setChannelCounts (0, 0);
    g.grid.updateSize();
    EXPECT_EQ (g.grid.getWidth(), 194);
    EXPECT_EQ (g.grid.getHeight(), 56);
    EXPECT_EQ (g.grid.cellAt ({ 150, 40 }), juce::Point<int> (-1, -1));
}

TEST (RoutingMatrixGrid, ClickTogglesAndResetsARoute)
{
    Grid g;
    g.setRoute (3, 1, true, -6.0f, true, 0.1f);

    g.click (g.cellCentre (3, 1));
    auto route = g.matrix().getRoute (3, 1);
    EXPECT_FALSE (route.active);
    EXPECT_EQ (route.gainDb, 0.0f);
    EXPECT_FALSE (route.polarityInverted);
    EXPECT_EQ (route.delaySeconds, 0.0f);

    g.click (g.cellCentre (3, 1));
    route = g.matrix().getRoute (3, 1);
    EXPECT_TRUE (route.active);
    EXPECT_EQ (route.gainDb, 0.0f);

    // A right click on a cell changes nothing.
    g.click (g.cellCentre (3, 1), rightButton());
    EXPECT_TRUE (g.matrix().getRoute (3, 1).active);

    // A double click makes any route active at 0 dB, normal polarity, no delay.
    g.setRoute (5, 0, false, -20.0f, true, 0.2f);
    g.grid.mouseDoubleClick (mouseEventAt (g.grid, g.cellCentre (5, 0), leftButton(), 2));
    route = g.matrix().getRoute (5, 0);
    EXPECT_TRUE (route.active);
    EXPECT_EQ (route.gainDb, 0.0f);
    EXPECT_FALSE (route.polarityInverted);
    EXPECT_EQ (route.delaySeconds, 0.0f);

    // Below the last speaker row: no cell.
    const auto before = g.matrix().getRoute (3, 2);
    g.click (g.cellCentre (3, 2));
    EXPECT_EQ (g.matrix().getRoute (3, 2).active, before.active);
}

TEST (RoutingMatrixGrid, WheelOnAnInactiveRouteActivatesItOneStepUp)
{
    Grid g;
    g.setRoute (2, 0, false, -60.0f);
    g.wheel (2, 0, notch);
    const auto route = g.matrix().getRoute (2, 0);
    EXPECT_TRUE (route.active);
    EXPECT_FLOAT_EQ (route.gainDb, -59.5f);
}

// A wheel with notches moves a route by one step per event, whatever size of notch the system reports (X11 and
// Win32 differ); a touchpad's smooth events make one step per notch's worth of travel.
TEST (RoutingMatrixGrid, WheelStepsOncePerEvent)
{
    constexpr auto x11 = RoutingMatrixComponent::x11WheelNotch;
    constexpr auto win32 = RoutingMatrixComponent::win32WheelNotch;
    struct Case
    {
        const char* what;
        float startDb;
        int events;
        float delta;
        bool shift;
        float expectedDb;
    };
    const Case cases[] = {
        { "25 notches up stop at the top", 0.0f, 25, notch, false, 12.0f },
        { "one notch down", 0.0f, 1, -notch, false, -0.5f },
        { "Shift: a tenth of a dB", 0.0f, 1, notch, true, 0.1f },
        { "ten X11 notches are ten steps", 0.0f, 10, x11, false, 5.0f },
        { "ten Win32 notches are ten steps", 0.0f, 10, win32, false, 5.0f },
        { "ten Win32 notches down with Shift", 0.0f, 10, -win32, true, -1.0f },
        { "a three-notch event is one step", 0.0f, 1, 3.0f * notch, false, 0.5f },
        { "a tenth of a notch is one step", 0.0f, 1, 0.1f * notch, false, 0.5f },
        { "130 notches down stop at the bottom", 0.0f, 130, -notch, false, -60.0f },
    };

    for (const auto& c : cases)
    {
        Grid g;
        g.setRoute (0, 0, true, c.startDb);
        for (int i = 0; i < c.events; ++i)
            g.wheel (0, 0, c.delta, c.shift);
        EXPECT_NEAR (g.matrix().getRoute (0, 0).gainDb, c.expectedDb, 1.0e-4f) << c.what;
    }
}

TEST (RoutingMatrixGrid, WheelStepCounterWithEitherNotchSize)
{
    struct Event
    {
        float notches; // the delta in notches of the counter's size
        bool smooth;
    };
    struct Case
    {
        const char* what;
        std::vector<Event> events;
        int expectedSteps;
    };
    const auto repeated = [] (int count, Event e) { return std::vector<Event> ((size_t) count, e); };
    const Case cases[] = {
        { "ten notches", repeated (10, { 1.0f, false }), 10 },
        { "ten notches down", repeated (10, { -1.0f, false }), -10 },
        { "one event of three notches", { { 3.0f, false } }, 1 },
        { "one event of a tenth of a notch", { { 0.1f, false } }, 1 },
        { "smooth: forty fortieths of a notch", repeated (40, { 1.0f / 40.0f, true }), 1 },
        { "smooth: ten quarter notches down", repeated (10, { -0.25f, true }), -2 },
        { "smooth: a notch and a half in three", repeated (3, { 0.5f, true }), 1 },
        { "smooth: three quarters up and back", { { 0.75f, true }, { -0.75f, true } }, 0 },
        { "smooth: one event of three notches", { { 3.0f, true } }, 3 },
        { "a notch drops what smooth travel had left", { { 0.9f, true }, { 1.0f, false }, { 0.2f, true } }, 1 },
    };

    for (const auto notch : { RoutingMatrixComponent::x11WheelNotch, RoutingMatrixComponent::win32WheelNotch })
    {
        for (const auto& c : cases)
        {
            RoutingMatrixComponent::WheelStepCounter counter (notch);
            int steps = 0;
            for (const auto& e : c.events)
                steps += counter.add (e.notches * notch, e.smooth);
            EXPECT_EQ (steps, c.expectedSteps) << c.what << ", notch " << notch * 256.0f << "/256";
        }

        // Smooth travel is measured in this system's notches: five notches of the other system's size make
        // 250/300 or 300/250 of five steps.
        const auto other = notch == RoutingMatrixComponent::x11WheelNotch ? RoutingMatrixComponent::win32WheelNotch
                                                                          : RoutingMatrixComponent::x11WheelNotch;
        RoutingMatrixComponent::WheelStepCounter counter (notch);
        int steps = 0;
        for (int i = 0; i < 5; ++i)
            steps += counter.add (other, true);
        EXPECT_EQ (steps, (int) std::floor (5.0f * other / notch + 1.0e-3f)) << notch * 256.0f << "/256";

        RoutingMatrixComponent::WheelStepCounter unusable (notch);
        EXPECT_EQ (unusable.add (std::numeric_limits<float>::quiet_NaN(), false), 0);
        EXPECT_EQ (unusable.add (std::numeric_limits<float>::infinity(), true), 0);
        EXPECT_EQ (unusable.add (0.0f, false), 0);
    }
}

TEST (RoutingMatrixGrid, TouchpadTrickleMakesAtMostOneStep)
{
    Grid g;
    g.setRoute (1, 1, false, 0.0f);

    for (int i = 0; i < 40; ++i)
        g.wheel (1, 1, notch / 40.0f, false, false, true);

    const auto route = g.matrix().getRoute (1, 1);
    EXPECT_NEAR (route.gainDb, 0.5f, 1.0e-4f);
    EXPECT_TRUE (route.active);

    // Ten of those events, a quarter notch, leave an inactive route alone: a scroll passing over
    // the grid does not switch routes on.
    g.setRoute (4, 0, false, 0.0f);
    for (int i = 0; i < 10; ++i)
        g.wheel (4, 0, notch / 40.0f, false, false, true);
    EXPECT_FALSE (g.matrix().getRoute (4, 0).active);

    // The glide after a flick is ignored altogether.
    g.wheel (4, 0, 5.0f * notch, false, true, true);
    EXPECT_FALSE (g.matrix().getRoute (4, 0).active);
}

TEST (RoutingMatrixGrid, SoloAndMuteButtons)
{
    Grid g;
    const auto row1 = (float) (28 + 28 + 14);

    g.click ({ 80.0f, row1 });
    EXPECT_TRUE (g.matrix().getSpeakerState (1).solo);
    EXPECT_FALSE (g.matrix().getSpeakerState (1).mute);

    g.click ({ 110.0f, row1 }, rightButton()); // any button
    EXPECT_TRUE (g.matrix().getSpeakerState (1).mute);

    g.click ({ 97.0f, row1 }); // between the buttons
    g.click ({ 30.0f, row1 }); // on the label
    EXPECT_TRUE (g.matrix().getSpeakerState (1).solo);
    EXPECT_TRUE (g.matrix().getSpeakerState (1).mute);

    g.click ({ 80.0f, row1 });
    g.click ({ 110.0f, row1 });
    EXPECT_FALSE (g.matrix().getSpeakerState (1).solo);
    EXPECT_FALSE (g.matrix().getSpeakerState (1).mute);
    EXPECT_FALSE (g.matrix().getSpeakerState (0).solo); // the other row untouched
}

TEST (RoutingMatrixGrid, RefreshRepaintsOnlyAfterAChange)
{
    Grid g;
    g.grid.refresh();
    EXPECT_FALSE (g.grid.refresh());

    g.setRoute (7, 1, true, -3.0f); // made elsewhere (Auto Map, a preset, the host)
    EXPECT_TRUE (g.grid.refresh());
    EXPECT_FALSE (g.grid.refresh());

    g.matrix().setSpeakerMute (0, true);
    EXPECT_TRUE (g.grid.refresh());

    g.processor.setSpeakerLayout (1); // 5.1: six rows, new labels
    EXPECT_TRUE (g.grid.refresh());
    EXPECT_EQ (g.grid.getHeight(), 6 * 28 + 28);
}

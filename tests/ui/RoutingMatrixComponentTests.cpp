#include "AurivaleAudioProcessor.h"
#include "ViewTestSupport.h"
#include "ui/RoutingMatrixComponent.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
/** A real processor (layout "2.0": two speakers, sixteen inputs) and its grid. */
struct Grid
{
    /** wheelNotch: one notch as the window code of the system being tried reports it (this system's by default). */
    explicit Grid (float wheelNotch = RoutingMatrixComponent::wheelNotch)
        : grid (processor, wheelNotch)
    {
    }

    RoutingMatrix& matrix() { return processor.getRoutingMatrix(); }

    juce::Point<float> cellCentre (int column, int row) const
    {
        return RoutingMatrixComponent::cellBounds (column, row).getCentre().toFloat();
    }

    void click (juce::Point<float> p, juce::ModifierKeys mods = leftButton()) { grid.mouseDown (mouseEventAt (grid, p, mods)); }

    /** A wheel event stamped with the clock below, which then moves on by a touchpad's message interval. */
    void wheelAt (juce::Point<float> p, float deltaY, bool shift = false, bool inertial = false, bool smooth = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isInertial = inertial;
        details.isSmooth = smooth;
        const auto mods = shift ? juce::ModifierKeys (juce::ModifierKeys::shiftModifier) : juce::ModifierKeys();
        grid.mouseWheelMove (mouseEventAt (grid, p, mods, 1, now), details);
        pause (8);
    }

    void wheel (int column, int row, float deltaY, bool shift = false, bool inertial = false, bool smooth = false)
    {
        wheelAt (cellCentre (column, row), deltaY, shift, inertial, smooth);
    }

    void moveTo (juce::Point<float> p) { grid.mouseMove (mouseEventAt (grid, p, {}, 1, now)); }
    void leave (juce::Point<float> p) { grid.mouseExit (mouseEventAt (grid, p, {}, 1, now)); }

    void pause (int milliseconds) { now += juce::RelativeTime::milliseconds (milliseconds); }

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
    // The events' own clock, as a window stamps them: no test waits, and a loaded machine cannot make a pause.
    juce::Time now { (juce::int64) 1'700'000'000'000 };
};

constexpr float notch = RoutingMatrixComponent::wheelNotch;
constexpr float x11Notch = RoutingMatrixComponent::x11WheelNotch;
constexpr float win32Notch = RoutingMatrixComponent::win32WheelNotch;

/** X11 reports each click of a wheel as one event of 50/256, up or down. */
constexpr float x11Click = 50.0f / 256.0f;

/** Win32 reports WM_MOUSEWHEEL's delta (120 units a notch; touchpads and fine wheels send fractions) as half of it over 256. */
constexpr float win32Units (int units) { return 0.5f * (float) units / 256.0f; }

/** A wheel event as a window delivers it: its deltaY, and how long after the one before it comes. */
struct WheelMessage
{
    float deltaY;
    int msAfterPrevious;
};
using WheelMessages = std::vector<WheelMessage>;

/** count events of one delta, msApart apart (a touchpad sends one every few milliseconds). */
WheelMessages wheelMessages (int count, float deltaY, int msApart = 8)
{
    return WheelMessages ((size_t) count, WheelMessage { deltaY, msApart });
}

WheelMessages operator+ (WheelMessages a, const WheelMessages& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

WheelMessages afterPause (int milliseconds, WheelMessages m)
{
    m.front().msAfterPrevious = milliseconds;
    return m;
}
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

// Wheel events as each system's window code delivers them. JUCE 7 marks every one not smooth, touchpads and fine wheels
// included; a later JUCE may mark a touchpad's smooth, which must change nothing.
TEST (RoutingMatrixGrid, WheelStepsOncePerNotchOfTravel)
{
    struct Case
    {
        const char* what;
        float systemNotch;
        WheelMessages messages;
        bool startActive;
        float startDb;
        bool shift;
        bool expectedActive;
        float expectedDb;
    };
    const Case cases[] = {
        { "X11: three clicks up", x11Notch, wheelMessages (3, x11Click), true, 0.0f, false, true, 1.5f },
        { "X11: three clicks down", x11Notch, wheelMessages (3, -x11Click), true, 0.0f, false, true, -1.5f },
        { "X11: 25 clicks up stop at the top", x11Notch, wheelMessages (25, x11Click), true, 0.0f, false, true, 12.0f },
        { "X11: 130 clicks down stop at the bottom", x11Notch, wheelMessages (130, -x11Click), true, 0.0f, false, true, -60.0f },
        { "X11: Shift, a tenth of a dB a click", x11Notch, wheelMessages (3, x11Click), true, 0.0f, true, true, 0.3f },
        { "X11: a click on an inactive route at -60 dB", x11Notch, wheelMessages (1, x11Click), false, -60.0f, false, true, -59.5f },
        { "X11: a touchpad's click in 40 events (smooth scrolling, which JUCE 7 does not read)", x11Notch,
          wheelMessages (40, x11Click / 40.0f), false, 0.0f, false, true, 0.5f },
        { "Win32: three notches up", win32Notch, wheelMessages (3, win32Units (120)), true, 0.0f, false, true, 1.5f },
        { "Win32: three notches down", win32Notch, wheelMessages (3, win32Units (-120)), true, 0.0f, false, true, -1.5f },
        { "Win32: ten notches down with Shift", win32Notch, wheelMessages (10, win32Units (-120)), true, 0.0f, true, true, -1.0f },
        { "Win32: one message of three notches", win32Notch, wheelMessages (1, win32Units (360)), true, 0.0f, false, true, 1.5f },
        { "Win32: a notch in 12 messages", win32Notch, wheelMessages (12, win32Units (10)), true, 0.0f, false, true, 0.5f },
        { "Win32: a notch in 5 messages", win32Notch, wheelMessages (5, win32Units (24)), true, 0.0f, false, true, 0.5f },
        { "Win32: two notches down in 24 messages", win32Notch, wheelMessages (24, win32Units (-10)), true, 0.0f, false, true, -1.0f },
        { "Win32: 11 of a notch's 12 messages", win32Notch, wheelMessages (11, win32Units (10)), true, 0.0f, false, true, 0.0f },
        { "Win32: a notch in 12 messages with Shift", win32Notch, wheelMessages (12, win32Units (10)), true, 0.0f, true, true, 0.1f },
        { "Win32: half a notch up, then a notch down", win32Notch,
          wheelMessages (6, win32Units (10)) + wheelMessages (12, win32Units (-10)), true, 0.0f, false, true, -0.5f },
        { "Win32: three quarters up, a quarter down, half up", win32Notch,
          wheelMessages (9, win32Units (10)) + wheelMessages (3, win32Units (-10)) + wheelMessages (6, win32Units (10)), true, 0.0f, false,
          true, 0.0f },
        { "Win32: half a notch, a pause of 350 ms, half a notch", win32Notch,
          wheelMessages (6, win32Units (10)) + afterPause (350, wheelMessages (6, win32Units (10))), true, 0.0f, false, true, 0.0f },
        { "Win32: a slow notch, 12 messages 250 ms apart", win32Notch, wheelMessages (12, win32Units (10), 250), true, 0.0f, false, true,
          0.5f },
        { "Win32: a swipe of 4 small messages over an inactive route", win32Notch, wheelMessages (4, win32Units (10)), false, -6.0f, false,
          false, -6.0f },
        { "Win32: a swipe of a notch and a half over an inactive route", win32Notch, wheelMessages (18, win32Units (10)), false, -6.0f,
          false, true, -5.5f },
    };

    for (const auto smooth : { false, true })
    {
        for (const auto& c : cases)
        {
            Grid g (c.systemNotch);
            g.setRoute (0, 0, c.startActive, c.startDb);
            auto time = g.now;
            for (const auto& m : c.messages)
            {
                time += juce::RelativeTime::milliseconds (m.msAfterPrevious);
                g.now = time;
                g.wheel (0, 0, m.deltaY, c.shift, false, smooth);
            }
            const auto route = g.matrix().getRoute (0, 0);
            EXPECT_EQ (route.active, c.expectedActive) << c.what << (smooth ? ", smooth" : ", not smooth");
            EXPECT_NEAR (route.gainDb, c.expectedDb, 1.0e-4f) << c.what << (smooth ? ", smooth" : ", not smooth");
        }
    }
}

// Half a notch over a cell, something in between, half a notch over the same cell: a step only when the pointer stayed.
TEST (RoutingMatrixGrid, UnfinishedNotchIsForgottenWhenThePointerLeavesTheCell)
{
    struct Case
    {
        const char* what;
        std::function<void (Grid&, bool smooth)> between;
        float expectedDb;
    };
    const Case cases[] = {
        { "the pointer moves within the cell", [] (Grid& g, bool) { g.moveTo (g.cellCentre (0, 0) + juce::Point<float> (20.0f, 8.0f)); },
          0.5f },
        { "the pointer crosses to the next cell and back",
          [] (Grid& g, bool)
          {
              g.moveTo (g.cellCentre (1, 0));
              g.moveTo (g.cellCentre (0, 0));
          },
          0.0f },
        { "the pointer leaves the grid and comes back",
          [] (Grid& g, bool)
          {
              g.leave ({ -5.0f, 40.0f });
              g.moveTo (g.cellCentre (0, 0));
          },
          0.0f },
        { "half a notch over the next cell", [] (Grid& g, bool smooth) { g.wheel (1, 0, 0.5f * notch, false, false, smooth); }, 0.0f },
        { "half a notch over the label column",
          [] (Grid& g, bool smooth) {
              g.wheelAt ({ 30.0f, g.cellCentre (0, 0).y }, 0.5f * notch, false, false, smooth);
          },
          0.0f },
    };

    for (const auto smooth : { false, true })
    {
        for (const auto& c : cases)
        {
            Grid g;
            g.setRoute (0, 0, true, 0.0f);
            g.setRoute (1, 0, true, 0.0f);
            g.wheel (0, 0, 0.5f * notch, false, false, smooth);
            c.between (g, smooth);
            g.wheel (0, 0, 0.5f * notch, false, false, smooth);
            EXPECT_NEAR (g.matrix().getRoute (0, 0).gainDb, c.expectedDb, 1.0e-4f) << c.what << (smooth ? ", smooth" : ", not smooth");
            EXPECT_EQ (g.matrix().getRoute (1, 0).gainDb, 0.0f) << c.what << (smooth ? ", smooth" : ", not smooth");
        }
    }
}

TEST (RoutingMatrixGrid, InertialGlideIsIgnored)
{
    // The glide after a flick is not the user's hand: it would run routes on to their limits, or switch them on.
    Grid g;
    g.setRoute (4, 0, false, 0.0f);
    g.setRoute (5, 0, true, 0.0f);
    for (int i = 0; i < 10; ++i)
    {
        g.wheel (4, 0, 5.0f * notch, false, true, true);
        g.wheel (5, 0, 5.0f * notch, false, true, true);
    }
    EXPECT_FALSE (g.matrix().getRoute (4, 0).active);
    EXPECT_EQ (g.matrix().getRoute (5, 0).gainDb, 0.0f);
}

TEST (RoutingMatrixGrid, WheelStepCounterWithEitherNotchSize)
{
    struct Event
    {
        float notches; // the delta in notches of the counter's size
        double msAfterPrevious;
    };
    struct Case
    {
        const char* what;
        std::vector<Event> events;
        int expectedSteps;
    };
    const auto repeated = [] (int count, Event e) { return std::vector<Event> ((size_t) count, e); };
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    constexpr auto infinity = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { "ten notches", repeated (10, { 1.0f, 8.0 }), 10 },
        { "ten notches down", repeated (10, { -1.0f, 8.0 }), -10 },
        { "one event of three notches", { { 3.0f, 8.0 } }, 3 },
        { "one event of a tenth of a notch", { { 0.1f, 8.0 } }, 0 },
        { "forty fortieths of a notch", repeated (40, { 1.0f / 40.0f, 8.0 }), 1 },
        { "ten quarter notches down", repeated (10, { -0.25f, 8.0 }), -2 },
        { "a notch and a half in three", repeated (3, { 0.5f, 8.0 }), 1 },
        { "a notch and a tenth, then nine tenths", { { 1.1f, 8.0 }, { 0.9f, 8.0 } }, 2 },
        { "three quarters up and back", { { 0.75f, 8.0 }, { -0.75f, 8.0 } }, 0 },
        { "a notch and a half up, a notch down", { { 1.5f, 8.0 }, { -1.0f, 8.0 } }, 0 },
        { "0.6 up, 0.6 down, 0.6 up", { { 0.6f, 8.0 }, { -0.6f, 8.0 }, { 0.6f, 8.0 } }, 0 },
        { "half and half 300 ms apart", { { 0.5f, 8.0 }, { 0.5f, 300.0 } }, 1 },
        { "half and half 301 ms apart", { { 0.5f, 8.0 }, { 0.5f, 301.0 } }, 0 },
        { "half, and half from a clock that went back", { { 0.5f, 8.0 }, { 0.5f, -5.0 } }, 0 },
        { "unusable deltas in a notch change nothing",
          { { 0.5f, 8.0 }, { nan, 8.0 }, { infinity, 8.0 }, { 0.0f, 8.0 }, { 0.5f, 8.0 } },
          1 },
        { "unusable deltas alone", { { nan, 8.0 }, { -infinity, 8.0 }, { 0.0f, 8.0 } }, 0 },
    };

    for (const auto notchSize : { x11Notch, win32Notch })
    {
        for (const auto& c : cases)
        {
            RoutingMatrixComponent::WheelStepCounter counter (notchSize);
            double timeMs = 1.0e9;
            int steps = 0;
            for (const auto& e : c.events)
            {
                timeMs += e.msAfterPrevious;
                steps += counter.add (e.notches * notchSize, timeMs);
            }
            EXPECT_EQ (steps, c.expectedSteps) << c.what << ", notch " << notchSize * 256.0f << "/256";
        }

        // Travel is measured in this system's notches: five notches of the other system's size make 250/300 or 300/250
        // of five steps.
        const auto other = notchSize == x11Notch ? win32Notch : x11Notch;
        RoutingMatrixComponent::WheelStepCounter counter (notchSize);
        int steps = 0;
        for (int i = 0; i < 5; ++i)
            steps += counter.add (other, 8.0 * i);
        EXPECT_EQ (steps, notchSize == x11Notch ? 6 : 4) << notchSize * 256.0f << "/256";

        // Half a notch, then reset (the pointer left the cell): the next half notch starts afresh.
        counter.reset();
        EXPECT_EQ (counter.add (0.5f * notchSize, 100.0), 0);
        counter.reset();
        EXPECT_EQ (counter.add (0.5f * notchSize, 108.0), 0);

        // An absurd delta makes enough steps to reach either end of the gain range even in tenths of a dB, at once,
        // and leaves nothing over.
        for (const auto sign : { 1.0f, -1.0f })
        {
            RoutingMatrixComponent::WheelStepCounter huge (notchSize);
            const auto made = huge.add (sign * std::numeric_limits<float>::max(), 0.0);
            EXPECT_GE (sign * (float) made, 720.0f);
            EXPECT_EQ (huge.add (sign * 0.5f * notchSize, 8.0), 0);
        }
    }

    // A notch size that is no size falls back to this system's notch.
    for (const auto unusable : { 0.0f, -notch, std::numeric_limits<float>::quiet_NaN() })
    {
        RoutingMatrixComponent::WheelStepCounter counter (unusable);
        EXPECT_EQ (counter.add (0.5f * notch, 0.0) + counter.add (0.5f * notch, 8.0), 1);
    }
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

/*
 * Exercises RoomTopViewComponent's mouse editing, label placement, room-box fallback and repaint
 * reporting. It uses the TopView fixture, a 400-pixel view of a 5 x 6 x 3 m room with two speakers
 * that records every callback. Tests call mouseDown, mouseDrag and mouseUp directly with synthetic
 * events, aimed at room positions through the view's own transform. They then compare the recorded
 * moves, selections and menu requests, and the positions read back from the view. Label tests
 * paint once with snapshotOf first, since labels are placed when the view is drawn.
 */
#include "ViewTestSupport.h"
#include "ui/RoomTopViewComponent.h"

#include <gtest/gtest.h>

#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
// Speakers share this 1.2 m height, so every expected position after a move keeps z at 1.2.
const Vec3 listener { 0.0f, 0.0f, 1.2f };

// L and R sit 1 m either side of the listener and 1.5 m ahead, on inputs 0 and 1; the name lets a
// test build a layout that is not the same one.
SpeakerLayout twoSpeakers (const char* name = "2.0")
{
    SpeakerLayout layout;
    layout.name = name;
    VirtualSpeaker left, right;
    left.label = "L";
    left.inputChannel = 0;
    left.position = { -1.0f, 1.5f, 1.2f };
    right.label = "R";
    right.inputChannel = 1;
    right.position = { 1.0f, 1.5f, 1.2f };
    layout.speakers = { left, right };
    return layout;
}

// One onSpeakerMoved call: the speaker index and the position reported.
struct Moved
{
    int index;
    Vec3 position;
};

/** A 400 x 400 view of a 5 x 6 x 3 m room (x -2.5..2.5, y -3..3) with the listener in the middle. */
struct TopView
{
    explicit TopView (SpeakerLayout layout = twoSpeakers())
    {
        view.setSize (400, 400);
        view.setRoomBox (makeRoomBox (5.0f, 6.0f, 3.0f));
        view.setListenerPosition (listener);
        view.setSpeakers (layout, listener, 0.0f, false);
        view.setEditable (true);
        // The callbacks capture this, so a TopView must stay where it was built; copying or moving
        // it would leave them writing into the old object's vectors.
        view.onSpeakerMoved = [this] (int index, Vec3 position) { moved.push_back ({ index, position }); };
        view.onSpeakerSelected = [this] (int index) { selected.push_back (index); };
        view.onSpeakerMenuRequested = [this] (int index, juce::Point<int>) { menus.push_back (index); };
    }

    // Maps room metres to pixels with the view's current transform, so tests aim at room positions
    // whatever the view's size.
    juce::Point<float> screen (float x, float y) const { return view.getViewTransform().roomToScreen (x, y); }

    // Presses on the speaker's current screen position and drags through each point. It releases
    // with no modifiers at the last point, or at the speaker itself when the path is empty, which
    // makes a plain click. Shift is held on the press and drags only.
    void drag (int speaker, std::initializer_list<juce::Point<float>> path, bool shift = false)
    {
        view.mouseDown (mouseEventAt (view, view.getSpeakerScreenPosition (speaker), leftButton (shift)));
        for (auto p : path)
            view.mouseDrag (mouseEventAt (view, p, leftButton (shift)));
        view.mouseUp (
            mouseEventAt (view, path.size() > 0 ? *(path.end() - 1) : view.getSpeakerScreenPosition (speaker), juce::ModifierKeys()));
    }

    RoomTopViewComponent view;
    std::vector<Moved> moved;
    std::vector<int> selected;
    std::vector<int> menus;
};

// The default 2 cm tolerance absorbs rounding through the pixel grid; tests that expect no
// movement at all pass 1e-6.
void expectVec (const Vec3& v, const Vec3& expected, float tolerance = 2.0e-2f)
{
    EXPECT_NEAR (v.x, expected.x, tolerance);
    EXPECT_NEAR (v.y, expected.y, tolerance);
    EXPECT_NEAR (v.z, expected.z, tolerance);
}

// Strict comparisons, so rectangles that only share an edge do not count as overlapping.
bool labelsOverlap (const juce::Rectangle<float>& a, const juce::Rectangle<float>& b)
{
    return a.getX() < b.getRight() && b.getX() < a.getRight() && a.getY() < b.getBottom() && b.getY() < a.getBottom();
}
} // namespace

TEST (RoomTopView, FreeDragPastAWallReportsOnceOnTheWall)
{
    struct Case
    {
        // Only x and y steer the mouse; z is ignored and the expected height stays at 1.2.
        Vec3 target; // where the mouse is let go, in room metres
        Vec3 expected;
    };
    const Case cases[] = {
        { { -4.0f, 1.0f, 0.0f }, { -2.5f, 1.0f, 1.2f } }, // past the left wall
        { { 0.5f, 9.0f, 0.0f }, { 0.5f, 3.0f, 1.2f } },   // past the front wall
        { { 9.0f, -9.0f, 0.0f }, { 2.5f, -3.0f, 1.2f } }, // past the back-right corner
    };

    for (const auto& c : cases)
    {
        TopView t;
        // The first point lies inside the room, so the drag is under way before it crosses a wall.
        t.drag (0, { t.screen (-0.5f, 0.5f), t.screen (c.target.x, c.target.y) });

        // Exactly one report means the intermediate drag events report nothing and the release
        // reports once, already clamped to the wall.
        ASSERT_EQ (t.moved.size(), 1u);
        EXPECT_EQ (t.moved[0].index, 0);
        expectVec (t.moved[0].position, c.expected);
        // -1 means no drag is in progress after the release.
        EXPECT_EQ (t.view.getDragIndex(), -1);
    }
}

TEST (RoomTopView, ShiftDragSlidesAlongTheLineFromTheListener)
{
    struct Case
    {
        const char* what;
        juce::Point<float> target; // room metres; speaker 0 starts at (-1, 1.5), the listener at (0, 0)
        Vec3 expected;
    };
    // Worked numbers for the middle case: the line from the listener runs along (-1, 1.5), whose
    // squared length is 3.25. The target's dot product with it is 1.6 + 3.0 = 4.6, giving t =
    // 1.4154 and the point (-1.4154, 2.1231). A negative t clamps to the listener. For (-9, 9), y
    // reaches the 3 m wall at t = 2, at (-2, 3).
    const Case cases[] = {
        { "behind the listener", { 2.0f, -3.0f }, listener },
        { "a little outwards, off the line", { -1.6f, 2.0f }, { -1.4154f, 2.1231f, 1.2f } }, // projection onto the line
        { "far outwards", { -9.0f, 9.0f }, { -2.0f, 3.0f, 1.2f } },                          // stops at the front wall
    };

    for (const auto& c : cases)
    {
        TopView t;
        t.drag (0, { t.screen (c.target.x, c.target.y) }, true);
        ASSERT_EQ (t.moved.size(), 1u) << c.what;
        expectVec (t.moved[0].position, c.expected);
    }
}

TEST (RoomTopView, ClickWithoutMovementReportsNothing)
{
    TopView t;
    t.drag (1, {});
    EXPECT_EQ (t.selected, std::vector<int> { 1 }); // the click was seen...
    EXPECT_TRUE (t.moved.empty());                  // ...but nothing moved

    // A drag that comes back to where it started is no move either.
    const auto start = t.view.getSpeakerScreenPosition (1);
    // The drag leaves for the room centre and comes back to the start, so the release must report
    // no move.
    t.drag (1, { t.screen (0.0f, 0.0f), start });
    EXPECT_TRUE (t.moved.empty());
    expectVec (t.view.getSpeaker (1).position, { 1.0f, 1.5f, 1.2f }, 1.0e-6f);
}

TEST (RoomTopView, EditingOffIgnoresTheMouse)
{
    TopView t;
    snapshotOf (t.view); // places the labels, so a right click could hit one
    const auto label = t.view.getLabelBounds (0);
    ASSERT_FALSE (label.isEmpty());

    t.view.setEditable (false);
    t.drag (0, { t.screen (2.0f, 2.0f) });
    t.drag (0, { t.screen (2.0f, 2.0f) }, true);
    // A right click on the label is the route that would request the input menu, and it must be
    // ignored too.
    t.view.mouseDown (mouseEventAt (t.view, label.getCentre(), rightButton()));

    EXPECT_TRUE (t.moved.empty());
    EXPECT_TRUE (t.selected.empty());
    EXPECT_TRUE (t.menus.empty());
    expectVec (t.view.getSpeaker (0).position, { -1.0f, 1.5f, 1.2f }, 1.0e-6f);
    EXPECT_EQ (t.view.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::NormalCursor));

    // With editing on, the same right click asks for the input menu.
    t.view.setEditable (true);
    t.view.mouseDown (mouseEventAt (t.view, label.getCentre(), rightButton()));
    EXPECT_EQ (t.menus, std::vector<int> { 0 });
}

TEST (RoomTopView, LayoutChangeDuringADragCancelsIt)
{
    TopView t;
    t.view.mouseDown (mouseEventAt (t.view, t.view.getSpeakerScreenPosition (0), leftButton()));
    t.view.mouseDrag (mouseEventAt (t.view, t.screen (-2.0f, -2.0f), leftButton()));

    // The refresh of the same layout does not undo the drag...
    t.view.setSpeakers (twoSpeakers(), listener, 0.0f, false);
    // Refreshing with the same layout keeps the dragged (-2, -2) instead of resetting to the
    // layout's (-1, 1.5).
    expectVec (t.view.getSpeaker (0).position, { -2.0f, -2.0f, 1.2f });
    EXPECT_EQ (t.view.getDragIndex(), 0);

    // ...but another layout ends it, and the release moves nothing.
    auto other = twoSpeakers ("5.1");
    VirtualSpeaker centre;
    centre.label = "C";
    centre.position = { 0.0f, 2.0f, 1.2f };
    // Inserting C first shifts the indices, so speaker 0 is now C, which the late drag and release
    // must leave at (0, 2).
    other.speakers.insert (other.speakers.begin(), centre);
    t.view.setSpeakers (other, listener, 0.0f, false);
    EXPECT_EQ (t.view.getDragIndex(), -1);

    t.view.mouseDrag (mouseEventAt (t.view, t.screen (2.0f, -2.0f), leftButton()));
    t.view.mouseUp (mouseEventAt (t.view, t.screen (2.0f, -2.0f), {}));
    EXPECT_TRUE (t.moved.empty());
    expectVec (t.view.getSpeaker (0).position, { 0.0f, 2.0f, 1.2f }, 1.0e-6f);
}

TEST (RoomTopView, LabelsOfTwelveSpeakersOnOneSideNeverOverlap)
{
    const char* names[] = { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf" };

    struct Case
    {
        int size;      // square view, pixels
        float spacing; // metres between neighbours in a column along the left wall
    };
    // Small views crowd the labels against the view's edges, where the near candidates run out.
    for (const auto c : { Case { 260, 0.2f }, Case { 320, 0.1f }, Case { 320, 0.05f }, Case { 400, 0.2f } })
    {
        SpeakerLayout layout;
        layout.name = "crowd";
        for (int i = 0; i < 12; ++i)
        {
            VirtualSpeaker s;
            s.label = names[i];
            s.inputChannel = i;
            // A column 0.3 m inside the left wall; with 0.2 m spacing it runs from y -0.55 to
            // 1.65, and smaller spacings pack the icons tighter.
            s.position = { -2.2f, -0.55f + c.spacing * (float) i, 1.2f };
            layout.speakers.push_back (s);
        }

        // Placement is checked in both editing states.
        for (const auto editable : { true, false })
        {
            TopView t (layout);
            t.view.setSize (c.size, c.size);
            t.view.setEditable (editable);
            snapshotOf (t.view);

            const auto k = RoomTopViewComponent::iconScale (c.size, c.size);
            for (int i = 0; i < 12; ++i)
            {
                const auto a = t.view.getLabelBounds (i);
                ASSERT_FALSE (a.isEmpty());
                // Every label must stay wholly inside the view, even when crowded against its
                // edge.
                EXPECT_TRUE (t.view.getLocalBounds().toFloat().contains (a)) << i;

                for (int j = 0; j < 12; ++j)
                {
                    if (j == i)
                        continue;
                    EXPECT_FALSE (labelsOverlap (a, t.view.getLabelBounds (j)))
                        << "labels " << i << " and " << j << " in " << c.size << " px, " << c.spacing << " m apart";
                    // Each label is also kept clear of every other speaker's icon, sized by the
                    // view's icon scale; the speaker's own icon is skipped along with its own
                    // label.
                    const auto icon = RoomTopViewComponent::iconAvoidRectangle (t.view.getSpeakerScreenPosition (j), k);
                    EXPECT_FALSE (labelsOverlap (a, icon)) << "label " << i << " covers speaker " << j << " in " << c.size << " px";
                }
            }
        }
    }
}

// Screen y grows downwards, so "ahead" means a smaller y than the icon.
TEST (RoomTopView, LabelGoesOnTheFarSideOfTheSpeakerFromTheHead)
{
    TopView t;
    snapshotOf (t.view);
    // Both speakers are ahead of the head, so their labels sit above (further ahead of) the icons.
    for (int i = 0; i < 2; ++i)
        EXPECT_LT (t.view.getLabelBounds (i).getCentreY(), t.view.getSpeakerScreenPosition (i).y) << i;
}

TEST (RoomTopView, LabelTextAndRoomBoxFallback)
{
    // A negative input channel is shown like channel 0, as "1"; the shown number is the channel
    // plus one.
    EXPECT_EQ (RoomTopViewComponent::speakerLabelText (-1, "L"), "1 L");
    EXPECT_EQ (RoomTopViewComponent::speakerLabelText (0, "L"), "1 L");
    EXPECT_EQ (RoomTopViewComponent::speakerLabelText (4, "Lss"), "5 Lss");

    RoomTopViewComponent view;
    // A NaN bound makes the box unusable, and the view falls back to a 5.3 x 7.5 m room.
    view.setRoomBox ({ 0.0f, 0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f });
    EXPECT_FLOAT_EQ (view.getRoomBox().maxX - view.getRoomBox().minX, 5.3f);
    EXPECT_FLOAT_EQ (view.getRoomBox().maxY - view.getRoomBox().minY, 7.5f);

    // A view too small to show the room maps every pixel to the room's centre instead of dividing by zero.
    const auto tiny = RoomTopViewComponent::ViewTransform::forSize (16, 37, view.getRoomBox());
    EXPECT_EQ (tiny.scale, 0.0f);
    const auto p = tiny.screenToRoom ({ 3.0f, 3.0f }, 1.0f);
    EXPECT_TRUE (std::isfinite (p.x) && std::isfinite (p.y));
}

TEST (RoomTopView, RepaintsOnlyWhenSomethingDrawnChanges)
{
    TopView t;
    EXPECT_FALSE (t.view.setSpeakers (twoSpeakers(), listener, 0.0f, false)); // the next idle tick
    EXPECT_FALSE (t.view.setRoomBox (makeRoomBox (5.0f, 6.0f, 3.0f)));
    EXPECT_FALSE (t.view.setListenerPosition (listener));

    // Only the changed third and fourth arguments differ from the setup call, and they count as a
    // drawn change.
    EXPECT_TRUE (t.view.setSpeakers (twoSpeakers(), listener, 0.1f, true)); // the head turned
    EXPECT_FALSE (t.view.setSpeakers (twoSpeakers(), listener, 0.1f, true));

    auto moved = twoSpeakers();
    moved.speakers[1].position.x = 1.2f;
    EXPECT_TRUE (t.view.setSpeakers (moved, listener, 0.1f, true));
    EXPECT_TRUE (t.view.setRoomBox (makeRoomBox (6.0f, 6.0f, 3.0f)));
    EXPECT_TRUE (t.view.setListenerPosition ({ 0.0f, 0.5f, 1.2f }));

    const RoomBox invalid { 0.0f, 0.0f, 0.0f, -1.0f, 1.0f, 1.0f };
    // An invalid box differs from the last one, so it reports a change once; sending it again
    // reports none.
    EXPECT_TRUE (t.view.setRoomBox (invalid));
    EXPECT_FALSE (t.view.setRoomBox (invalid));
}

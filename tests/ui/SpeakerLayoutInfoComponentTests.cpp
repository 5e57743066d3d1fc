/*
 * Tests the panel that lists a layout's speakers as boxes and lets one box at a time be edited
 * through an inline text editor. Typed "x, y, z" text is committed with Return, focus loss or a
 * mouse click, and reported through onSpeakerEdited. The tests also check what a layout refresh
 * does to an open edit, where the boxes are placed, the cap on their number, and whether setLayout
 * reports that a repaint is needed. The Panel fixture records every reported edit, so each test
 * checks both what was reported and the position the panel now holds.
 */
#include "ViewTestSupport.h"
#include "ui/SpeakerLayoutInfoComponent.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
// Builds the speakers in the given order. The default name matches the fixture's layout, so
// passing the same speakers again changes nothing the panel shows.
SpeakerLayout layoutOf (std::initializer_list<std::pair<const char*, Vec3>> speakers, const char* name = "5.1")
{
    SpeakerLayout layout;
    layout.name = name;
    for (const auto& [label, position] : speakers)
    {
        VirtualSpeaker s;
        s.label = label;
        s.position = position;
        layout.speakers.push_back (s);
    }
    return layout;
}

struct Edit
{
    int index;
    Vec3 position;
};

struct Panel
{
    Panel()
    {
        panel.setSize (600, 80);
        // The lambda captures this, so a Panel must stay where it was built; a copy or move would
        // leave the callback writing into the old object's edits.
        panel.onSpeakerEdited = [this] (int index, Vec3 position) { edits.push_back ({ index, position }); };
        // Speaker 0 starts at (1, 2, 1.2), the baseline the typed-triple cases are checked
        // against.
        panel.setLayout (layoutOf ({ { "L", { 1.0f, 2.0f, 1.2f } }, { "R", { -1.0f, 2.0f, 1.2f } }, { "C", { 0.0f, 2.5f, 1.2f } } }),
                         { 0.0f, 0.9f, 1.2f });
    }

    // Opens the box and replaces the editor's text without a change message. Nothing is committed
    // until Return, focus loss or a click.
    void type (int index, const juce::String& text)
    {
        panel.beginEdit (index);
        panel.getInlineEditor().setText (text, false);
    }

    // Calls the editor's Return handler directly, so the test needs no keyboard focus.
    void pressReturn() { panel.getInlineEditor().onReturnKey(); }

    SpeakerLayoutInfoComponent panel;
    std::vector<Edit> edits;
};

void expectSameVec (const Vec3& v, const Vec3& expected)
{
    EXPECT_FLOAT_EQ (v.x, expected.x);
    EXPECT_FLOAT_EQ (v.y, expected.y);
    EXPECT_FLOAT_EQ (v.z, expected.z);
}
} // namespace

TEST (SpeakerLayoutInfo, TypedTriples)
{
    struct Case
    {
        const char* text;
        std::optional<Vec3> result; // speaker 0 starts at (1, 2, 1.2)
    };
    // Each field may be empty, which keeps that coordinate, or hold text with no number, which
    // reads 0. Any count other than three fields is rejected. For example, "1.5,,2" gives (1.5, 2,
    // 2), and "1,2" is refused.
    const Case cases[] = {
        { "1.5, -2, 0.8", Vec3 { 1.5f, -2.0f, 0.8f } },
        { " 1.5 , 2.5 , 0 ", Vec3 { 1.5f, 2.5f, 0.0f } },
        { "1.5,,2", Vec3 { 1.5f, 2.0f, 2.0f } }, // the left-out y stays
        { ",,0.5", Vec3 { 1.0f, 2.0f, 0.5f } },
        { "1.5, ,2", Vec3 { 1.5f, 2.0f, 2.0f } },
        { "-, 1, 2", Vec3 { 0.0f, 1.0f, 2.0f } }, // a token without a number reads 0
        { "1.5 -2 0.8", std::nullopt },
        { "1,2", std::nullopt },
        { "1,2,3,", std::nullopt },
        { "", std::nullopt },
        { ",,", std::nullopt }, // every coordinate kept: no change, nothing reported
    };

    for (const auto& c : cases)
    {
        Panel p;
        p.type (0, c.text);
        p.pressReturn();

        // Accepted or refused, Return closes the editor in every case.
        EXPECT_EQ (p.panel.getEditingIndex(), -1) << c.text;
        EXPECT_FALSE (p.panel.getInlineEditor().isVisible()) << c.text;
        if (c.result.has_value())
        {
            ASSERT_EQ (p.edits.size(), 1u) << c.text;
            EXPECT_EQ (p.edits[0].index, 0);
            expectSameVec (p.edits[0].position, *c.result);
            expectSameVec (p.panel.getPosition (0), *c.result);
        }
        else
        {
            EXPECT_TRUE (p.edits.empty()) << c.text;
            expectSameVec (p.panel.getPosition (0), { 1.0f, 2.0f, 1.2f });
        }
    }
}

TEST (SpeakerLayoutInfo, UnchangedTextCommitsNothing)
{
    Panel p;
    // More precision than the two decimals shown: committing the shown text would move the speaker.
    p.panel.setLayout (layoutOf ({ { "L", { 1.234f, 2.0f, 1.2f } }, { "R", { -1.0f, 2.0f, 1.2f } } }), { 0.0f, 0.9f, 1.2f });

    p.panel.beginEdit (0);
    // The shown text is rounded to two decimals, so 1.234 appears as "1.23".
    EXPECT_EQ (p.panel.getInlineEditor().getText(), "1.23, 2.00, 1.20");
    p.pressReturn();

    p.panel.beginEdit (0);
    p.panel.getInlineEditor().onFocusLost();

    p.panel.beginEdit (0);
    // Return, focus loss and a click outside every box all end the edit. Because the text is
    // unchanged, none of them reports an edit.
    p.panel.mouseDown (mouseEventAt (p.panel, { 5.0f, 70.0f }, leftButton())); // outside every box

    EXPECT_TRUE (p.edits.empty());
    expectSameVec (p.panel.getPosition (0), { 1.234f, 2.0f, 1.2f });
}

TEST (SpeakerLayoutInfo, RefreshWhileEditingKeepsTheEditedBox)
{
    Panel p;
    p.type (1, "-1.5, 3, 1");

    // The editor's refresh brings new positions for every speaker, the edited one included.
    p.panel.setLayout (layoutOf ({ { "L", { 0.5f, 1.0f, 1.0f } }, { "R", { -0.5f, 1.0f, 1.0f } }, { "C", { 0.0f, 1.5f, 1.0f } } }),
                       { 0.0f, 0.5f, 1.2f });

    EXPECT_EQ (p.panel.getEditingIndex(), 1);
    EXPECT_TRUE (p.panel.getInlineEditor().isVisible());
    EXPECT_EQ (p.panel.getInlineEditor().getText(), "-1.5, 3, 1");
    // After the refresh, the editor stays over box 1's new bounds and keeps the typed text.
    EXPECT_EQ (p.panel.getInlineEditor().getBounds(), p.panel.getBoxBounds (1).toNearestInt());
    expectSameVec (p.panel.getPosition (0), { 0.5f, 1.0f, 1.0f });
    // The edited speaker keeps its old position, while the others take the refreshed values.
    expectSameVec (p.panel.getPosition (1), { -1.0f, 2.0f, 1.2f });

    p.pressReturn();
    ASSERT_EQ (p.edits.size(), 1u);
    EXPECT_EQ (p.edits[0].index, 1);
    expectSameVec (p.edits[0].position, { -1.5f, 3.0f, 1.0f });
}

TEST (SpeakerLayoutInfo, EditEndsWhenItsSpeakerIsGoneOrReplaced)
{
    struct Case
    {
        const char* what;
        SpeakerLayout layout;
    };
    // Either case leaves no box 1 to commit to: the layout has one speaker, or index 1 now holds a
    // speaker with another label.
    const Case cases[] = {
        { "layout shrank below the edited box", layoutOf ({ { "L", { 1.0f, 2.0f, 1.2f } } }, "2.0") },
        { "another speaker at the edited index", layoutOf ({ { "L", { 1.0f, 2.0f, 1.2f } }, { "Lss", { -2.0f, 0.0f, 1.2f } } }, "7.1") },
    };

    for (const auto& c : cases)
    {
        Panel p;
        p.type (1, "-1.5, 3, 1");
        p.panel.setLayout (c.layout, { 0.0f, 0.9f, 1.2f });

        EXPECT_EQ (p.panel.getEditingIndex(), -1) << c.what;
        EXPECT_FALSE (p.panel.getInlineEditor().isVisible()) << c.what;
        p.pressReturn();
        EXPECT_TRUE (p.edits.empty()) << c.what;

        // A remaining box still opens.
        p.panel.mouseDown (mouseEventAt (p.panel, p.panel.getBoxBounds (0).getCentre(), leftButton()));
        EXPECT_EQ (p.panel.getEditingIndex(), 0) << c.what;
    }
}

TEST (SpeakerLayoutInfo, ClickOnAnotherBoxCommitsTheOpenOneFirst)
{
    Panel p;
    p.type (0, "0.5, 0.5, 0.5");
    // The click first commits box 0's typed text, then opens box 2, which shows its stored
    // position rounded to two decimals.
    p.panel.mouseDown (mouseEventAt (p.panel, p.panel.getBoxBounds (2).getCentre(), leftButton()));

    ASSERT_EQ (p.edits.size(), 1u);
    EXPECT_EQ (p.edits[0].index, 0);
    expectSameVec (p.edits[0].position, { 0.5f, 0.5f, 0.5f });
    EXPECT_EQ (p.panel.getEditingIndex(), 2);
    EXPECT_EQ (p.panel.getInlineEditor().getText(), "0.00, 2.50, 1.20");
}

TEST (SpeakerLayoutInfo, BoxesWrapAndStopAtSixteen)
{
    // Wide enough for four boxes per row (39 + 3 * 126 + 88 = 505 <= 600 - 6).
    const auto wide = SpeakerLayoutInfoComponent::layoutBoxes (20, 600, 120);
    // The first box sits at x 39 and each later box steps 126 to the right; rows are 18 high and
    // step 19 down. Box 4 starts the second row, and box 15 ends the fourth row at y 76.
    EXPECT_EQ (wide[0], juce::Rectangle<float> (39.0f, 19.0f, 88.0f, 18.0f));
    EXPECT_EQ (wide[3], juce::Rectangle<float> (417.0f, 19.0f, 88.0f, 18.0f));
    EXPECT_EQ (wide[4], juce::Rectangle<float> (39.0f, 38.0f, 88.0f, 18.0f));
    EXPECT_EQ (wide[15], juce::Rectangle<float> (417.0f, 76.0f, 88.0f, 18.0f));

    // Narrower than 259 pixels: one box per row, each one row lower.
    const auto narrow = SpeakerLayoutInfoComponent::layoutBoxes (3, 258, 120);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (narrow[(size_t) i], juce::Rectangle<float> (39.0f, 19.0f + 19.0f * (float) i, 88.0f, 18.0f));
    // The returned array holds more slots than the count asked for; the slots past the count are
    // empty rectangles.
    EXPECT_TRUE (narrow[3].isEmpty());

    SpeakerLayoutInfoComponent panel;
    SpeakerLayout big;
    big.speakers.resize (20);
    panel.setLayout (big, {});
    // Of 20 speakers, only the first 16 get a box.
    EXPECT_EQ (panel.getCount(), 16);
}

TEST (SpeakerLayoutInfo, RepaintsOnlyWhenSomethingShownChanges)
{
    Panel p;
    const auto layout = layoutOf ({ { "L", { 1.0f, 2.0f, 1.2f } }, { "R", { -1.0f, 2.0f, 1.2f } }, { "C", { 0.0f, 2.5f, 1.2f } } });
    // The same speakers and listener as at construction show nothing new, so setLayout returns
    // false.
    EXPECT_FALSE (p.panel.setLayout (layout, { 0.0f, 0.9f, 1.2f }));

    auto moved = layout;
    moved.speakers[2].position.z = 1.3f;
    EXPECT_TRUE (p.panel.setLayout (moved, { 0.0f, 0.9f, 1.2f }));
    EXPECT_TRUE (p.panel.setLayout (moved, { 0.0f, 1.0f, 1.2f })); // the listener in the header line
    EXPECT_FALSE (p.panel.setLayout (moved, { 0.0f, 1.0f, 1.2f }));
}

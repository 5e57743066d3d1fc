#include "ui/AboutAurivaleComponent.h"
#include "ui/ArvFonts.h"
#include "ui/EditorLayout.h"

#include <gtest/gtest.h>

namespace layout = arv::editorLayout;

TEST (EditorLayout, SurfaceScalesUniformlyAndCentresInAnyWindow)
{
    struct Case
    {
        float w, h, scale, dx, dy;
    };
    const Case cases[] = {
        { 1240.0f, 852.0f, 1.0f, 0.0f, 0.0f },
        { 1040.0f, 715.0f, 1040.0f / 1240.0f, 0.0f, (715.0f - 852.0f * 1040.0f / 1240.0f) / 2.0f }, // 0.4 spare, split
        { 1240.0f, 1000.0f, 1.0f, 0.0f, 74.0f },                                                    // taller: black bands
        { 2480.0f, 852.0f, 1.0f, 620.0f, 0.0f },                                                    // wider: bands at the sides
    };
    for (const auto& c : cases)
    {
        const auto t = layout::contentTransformFor (c.w, c.h);
        ASSERT_TRUE (t.has_value()) << c.w << " x " << c.h;
        EXPECT_NEAR (t->mat00, c.scale, 1e-6f);
        EXPECT_NEAR (t->mat11, c.scale, 1e-6f);
        EXPECT_NEAR (t->mat02, c.dx, 1e-3f);
        EXPECT_NEAR (t->mat12, c.dy, 1e-3f);
    }

    // A window without area has no transform (a scale of 0 would be singular).
    for (auto [w, h] : { std::pair (0.0f, 0.0f), std::pair (1240.0f, 0.0f), std::pair (-5.0f, 700.0f) })
        EXPECT_FALSE (layout::contentTransformFor (w, h).has_value()) << w << " x " << h;
}

TEST (EditorLayout, RowCellsAreCentredOneUnitApartAndCapped)
{
    // The room-modes row of the Virtual Room page.
    const auto cells = layout::rowCells ({ 30, 415, 480, 108 }, 3, 132);
    ASSERT_EQ (cells.size(), 3u);
    EXPECT_EQ (cells[0], juce::Rectangle<int> (71, 415, 132, 108));
    EXPECT_EQ (cells[1], juce::Rectangle<int> (204, 415, 132, 108));
    EXPECT_EQ (cells[2], juce::Rectangle<int> (337, 415, 132, 108));

    // Narrow areas share their width instead of overflowing; no pairs place nothing.
    const auto narrow = layout::rowCells ({ 0, 0, 100, 50 }, 4, 132);
    ASSERT_EQ (narrow.size(), 4u);
    EXPECT_EQ (narrow[0].getWidth(), 24);
    EXPECT_LE (narrow[3].getRight(), 100);
    EXPECT_TRUE (layout::rowCells ({ 0, 0, 100, 50 }, 0, 132).empty());
}

TEST (EditorLayout, CellPutsCaptionAboveControlWithoutNegativeSizes)
{
    const auto gain = layout::cellParts ({ 30, 309, 195, 100 });
    EXPECT_EQ (gain.caption, juce::Rectangle<int> (37, 314, 181, 21));
    EXPECT_EQ (gain.control, juce::Rectangle<int> (40, 335, 175, 69));

    const auto tiny = layout::cellParts ({ 0, 0, 8, 6 });
    EXPECT_GE (tiny.caption.getWidth(), 0);
    EXPECT_GE (tiny.control.getWidth(), 0);
    EXPECT_GE (tiny.control.getHeight(), 0);
}

TEST (EditorLayout, NeighbouringCardsMergeIntoRowsWithDividers)
{
    // The Main page's cells, in the order the layout adds them.
    std::vector<juce::Rectangle<float>> cards { { 30, 309, 195, 100 }, { 275, 309, 195, 100 } };
    for (int k = 0; k < 4; ++k)
        cards.push_back ({ 42.0f + 117.0f * (float) k, 455.0f, 116.0f, 100.0f });
    for (int k = 4; k >= 0; --k) // out of order on purpose: rows are sorted first
        cards.push_back ({ 31.0f + 98.0f * (float) k, 601.0f, 97.0f, 122.0f });

    const auto rows = layout::cardRows (cards);
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[0].bounds, juce::Rectangle<float> (30, 309, 440, 100)); // the 50-unit gap under the meters joins
    EXPECT_EQ (rows[0].dividerXs, std::vector<float> ({ 250.0f }));
    EXPECT_EQ (rows[1].bounds, juce::Rectangle<float> (42, 455, 467, 100));
    EXPECT_EQ (rows[1].dividerXs.size(), 3u);
    EXPECT_EQ (rows[2].bounds, juce::Rectangle<float> (31, 601, 489, 122));
    EXPECT_EQ (rows[2].dividerXs.size(), 4u);
    EXPECT_FLOAT_EQ (rows[2].dividerXs[0], 128.5f);

    // Too far apart, or of another height: separate cards.
    EXPECT_EQ (layout::cardRows ({ { 0, 0, 10, 10 }, { 75, 0, 10, 10 } }).size(), 2u);
    EXPECT_EQ (layout::cardRows ({ { 0, 0, 10, 10 }, { 12, 0, 10, 20 } }).size(), 2u);
    EXPECT_TRUE (layout::cardRows ({}).empty());
}

TEST (EditorLayout, AboutPanelIsCentredAndKeepsItsMargins)
{
    EXPECT_EQ (arv::AboutAurivaleComponent::placementIn (1240, 852), juce::Rectangle<int> (370, 240, 500, 372));
    // A surface smaller than the panel: 20 units from the top-left edge, shrunk to what is left.
    EXPECT_EQ (arv::AboutAurivaleComponent::placementIn (300, 200), juce::Rectangle<int> (20, 20, 260, 160));
}

TEST (EditorLayout, CameraItemsShowNameAndDeviceIndex)
{
    EXPECT_EQ (layout::cameraItemText ({ 0, "A" }), "A  [0]");
    EXPECT_EQ (layout::cameraItemText ({ 12, "USB Camera" }), "USB Camera  [12]");
}

TEST (AboutAurivaleComponent, CreditsTheEmbeddedHrtfSet)
{
    const auto credit = arv::AboutAurivaleComponent::hrtfCreditText();
    for (auto* part : { "MIT KEMAR", "normal pinna", "diffuse-field equalised", "Bill Gardner", "Keith Martin", "MIT Media Lab" })
        EXPECT_TRUE (credit.contains (part)) << part;

    // All of it fits the panel's two lines: nothing is cut off behind an ellipsis.
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText (arv::fonts::plain (12.0f), credit, 118.0f, 191.0f, 355.0f, 48.0f, juce::Justification::topLeft, 2, 0.9f);
    juce::String shown;
    for (const auto& glyph : glyphs)
        shown << juce::String::charToString (glyph.getCharacter());
    EXPECT_EQ (shown.removeCharacters (" "), credit.removeCharacters (" "));

    arv::AboutAurivaleComponent panel;
    EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 500, 372));
    EXPECT_EQ (panel.getTitle(), "About Aurivale");
    EXPECT_EQ (panel.getDescription(), "Aurivale software information");
}

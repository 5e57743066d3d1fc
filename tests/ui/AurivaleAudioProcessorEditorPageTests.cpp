/*
 * Tests the editor's fixed 1240 x 852 design surface: how it scales into the window, which
 * controls each of the four pages shows and where, the colours it paints at sample pixels, and
 * where the title and the switches take clicks. Each test builds the processor with an empty
 * camera list, then the window. EditorTestAccess reaches the inner components, and snapshotOf
 * renders the window to an image so single pixels can be checked against the theme colours.
 */
#include "EditorTestAccess.h"
#include "processor/ProcessorTestSupport.h"
#include "ui/PixelProbe.h"
#include "ui/ViewTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// The camera list is installed before the editor is constructed, so the window's camera controls
// are built from the empty list.
struct PageFixture : ::testing::Test
{
    PageFixture()
    {
        processor.setCameraListForTesting ([] { return std::vector<arv::CameraDeviceInfo> {}; });
        editor = std::make_unique<AurivaleAudioProcessorEditor> (processor);
    }

    AurivaleAudioProcessor processor;
    std::unique_ptr<AurivaleAudioProcessorEditor> editor;
};

// Counts the pixels of an area that lie within the given tolerance of a colour.
int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    return arv::test::countPixels (image, area, [&] (juce::Colour c) { return arv::test::near (c, colour, tolerance); });
}
} // namespace

TEST_F (PageFixture, WindowSizeScalesTheSurfaceAndKeepsControlBounds)
{
    EditorTestAccess access (*editor);
    const auto gainBounds = access.inputGain().getBounds();

    struct Case
    {
        int w, h;
        float scale, dy;
    };
    // Worked numbers: at 1040 x 715 the scale is 1040 / 1240 ≈ 0.8387. The surface is then 852 ×
    // 0.8387 ≈ 714.6 high, so it is centred with dy ≈ (715 − 714.6) / 2 ≈ 0.21. At 1240 x 1000 the
    // scale is 1 and dy = (1000 − 852) / 2 = 74.
    const Case cases[] = { { 1040, 715, 1040.0f / 1240.0f, (715.0f - 852.0f * 1040.0f / 1240.0f) / 2.0f }, { 1240, 1000, 1.0f, 74.0f } };
    for (const auto& c : cases)
    {
        editor->setSize (c.w, c.h);
        const auto t = access.content().getTransform();
        EXPECT_NEAR (t.mat00, c.scale, 1e-6f) << c.w;
        EXPECT_NEAR (t.mat12, c.dy, 1e-3f) << c.w;
        // Scaling lives only in the transform. In design units the content stays 1240 x 852 and
        // the controls keep their bounds.
        EXPECT_EQ (access.content().getBounds(), juce::Rectangle<int> (0, 0, 1240, 852));
        EXPECT_EQ (access.inputGain().getBounds(), gainBounds);
    }

    // A 0 x 0 window keeps the transform of the last size that had an area.
    const auto previous = access.content().getTransform();
    editor->setSize (0, 0);
    EXPECT_EQ (access.content().getTransform(), previous);
    EXPECT_TRUE (access.content().getTransform().isSingularity() == false);
}

TEST_F (PageFixture, EachPageShowsItsOwnControls)
{
    EditorTestAccess access (*editor);
    // Each page index sets one bit; a control should be visible on page p exactly when its mask
    // holds bit 1 << p. For example, M | V | T hides the top view only on the routing page.
    constexpr int M = 1 << mainPage, R = 1 << routingPage, V = 1 << virtualRoomPage, T = 1 << trackingPage;

    // clang-format off
    const std::pair<juce::Component*, int> table[] = {
        { &access.hostBusLabel(),                       M },
        { &access.inputGain(),                          M },
        { &access.speakerLayoutBox(),                   M },
        { &access.recenter(),                           M },
        { &access.trackingToggle(),                     M },
        { &access.lowCut(),                             M },
        { &access.roomPresetBox(),                      M | V },
        { &access.speakerInfo(),                        M | V },
        { &access.alignLevels(),                        M | V },
        { &access.roomSizeEditor (2),                   M | V },
        { &access.layoutDistance(),                     M | V },
        { &access.topView(),                            M | V | T },
        { &access.autoMap(),                            R },
        { &access.routingViewport(),                    R },
        { &access.roomResponseGraph(),                  V },
        { &access.roomModes(),                          V },
        { &access.modalDampingCaption(),                V },
        { &access.customMaterialsToggle(),              V },
        { &access.surfaceLabel (5),                     V },
        { &access.surfaceBoxes()[0],                    V },
        { &access.roomStatus(),                         V },
        { &access.trackingPageToggle(),                 T },
        { &access.cameraBox(),                          T },
        { &access.diagnostics(),                        T },
        { &access.cameraPreview(),                      T },
    };
    // clang-format on

    for (int page : { routingPage, virtualRoomPage, trackingPage, mainPage })
    {
        editor->setPage (page);
        EXPECT_EQ (editor->getPage(), page);
        // Exactly one tab is toggled on, the one whose index is the current page.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (access.tabs()[(size_t) i].getToggleState(), i == page);
        for (const auto& [component, pages] : table)
            EXPECT_EQ (component->isVisible(), (pages & (1 << page)) != 0)
                << "page " << page << ": " << component->getName() << " " << component->getBounds().toString();
        // The header is on every page.
        EXPECT_TRUE (access.title().isVisible());
        EXPECT_TRUE (access.tabs()[3].isVisible());
    }

    // Controls shared by Main and Virtual Room move to the Virtual Room's places.
    editor->setPage (virtualRoomPage);
    // The same component objects are laid out at different places per page, so the expected bounds
    // are checked after each setPage.
    EXPECT_EQ (access.speakerInfo().getBounds(), juce::Rectangle<int> (20, 687, 500, 145));
    EXPECT_EQ (access.topView().getBounds(), juce::Rectangle<int> (808, 353, 412, 479));
    EXPECT_EQ (access.roomSizeEditor (1).getBounds(), juce::Rectangle<int> (179, 570, 101, 22));
    EXPECT_EQ (access.roomStatus().getBounds(), juce::Rectangle<int> (544, 598, 240, 38));
    editor->setPage (trackingPage);
    EXPECT_EQ (access.cameraBox().getBounds(), juce::Rectangle<int> (843, 147, 281, 28));
    EXPECT_EQ (access.topView().getBounds(), juce::Rectangle<int> (732, 309, 488, 523));
    editor->setPage (routingPage);
    EXPECT_EQ (access.routingViewport().getBounds(), juce::Rectangle<int> (20, 185, 1200, 647));

    // A tab click goes to its page.
    access.tabs()[2].triggerClick();
    // triggerClick delivers the click asynchronously, so the message loop is pumped until the page
    // changes.
    EXPECT_TRUE (arv::test::pumpUntil ([&] { return editor->getPage() == virtualRoomPage; }));
}

TEST_F (PageFixture, EveryPagePaintsBodyHeaderPageAreaSectionsAndTitle)
{
    EditorTestAccess access (*editor);
    // Theme colours the sample pixels are compared with, each within a tolerance of 2.
    const juce::Colour body (0xff292b2f), header (0xff303237), pageArea (0xff24262a), card (0xff2f3136);

    struct Case
    {
        int page;
        juce::Point<int> emptyPagePixel;   // inside the page area, outside every panel and control
        juce::Rectangle<int> sectionTitle; // where a section's title text sits (empty: the page has none)
        juce::Point<int> sectionBodyPixel; // inside a section, outside its controls
        juce::Point<int> cardPixel;        // inside a control card, outside its controls (-1: no cards)
    };
    const Case cases[] = {
        { mainPage, { 539, 500 }, { 240, 150, 80, 16 }, { 25, 265 }, { 33, 406 } },
        { routingPage, { 17, 500 }, {}, { -1, -1 }, { -1, -1 } },
        { virtualRoomPage, { 527, 700 }, { 220, 356, 110, 16 }, { 25, 640 }, { 74, 519 } },
        { trackingPage, { 724, 500 }, {}, { -1, -1 }, { -1, -1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.page);
        editor->setPage (c.page);
        const auto image = arv::test::snapshotOf (*editor);

        // Design point (600, 845) lies in the body strip below the page area, and (600, 75) lies
        // in the header band.
        EXPECT_TRUE (arv::test::near (image.getPixelAt (600, 845), body, 2)) << arv::test::describe (image.getPixelAt (600, 845));
        EXPECT_TRUE (arv::test::near (image.getPixelAt (600, 75), header, 2)) << arv::test::describe (image.getPixelAt (600, 75));
        EXPECT_TRUE (arv::test::near (image.getPixelAt (c.emptyPagePixel.x, c.emptyPagePixel.y), pageArea, 2))
            << arv::test::describe (image.getPixelAt (c.emptyPagePixel.x, c.emptyPagePixel.y));

        // Only pages with a section title check the section body and look for more than 10 pixels
        // brighter than 0.45 in the title area.
        if (! c.sectionTitle.isEmpty())
        {
            EXPECT_TRUE (arv::test::near (image.getPixelAt (c.sectionBodyPixel.x, c.sectionBodyPixel.y), pageArea, 2));
            // Muted title text on the section body.
            EXPECT_GT (arv::test::countPixels (image, c.sectionTitle, [] (juce::Colour px) { return px.getBrightness() > 0.45f; }), 10);
        }
        // A card pixel with x = -1 marks a page without control cards.
        if (c.cardPixel.x >= 0)
            EXPECT_TRUE (arv::test::near (image.getPixelAt (c.cardPixel.x, c.cardPixel.y), card, 2))
                << arv::test::describe (image.getPixelAt (c.cardPixel.x, c.cardPixel.y));

        // The title: light letters and the violet one.
        const juce::Rectangle<int> titleArea (20, 13, 160, 34);
        EXPECT_GT (countNear (image, titleArea, juce::Colour (0xfff1f1f3), 30), 40);
        EXPECT_GT (countNear (image, titleArea, juce::Colour (0xff7c7cf4), 30), 10);
    }

    // A taller window: black bands above and below the surface.
    editor->setSize (1240, 1000);
    // At 1240 x 1000 the surface sits 74 pixels down, as in the scaling test. So y = 30 and y =
    // 980 fall in black bands, and the header's design y = 75 appears at 149.
    const auto tall = arv::test::snapshotOf (*editor);
    EXPECT_TRUE (arv::test::near (tall.getPixelAt (600, 30), juce::Colours::black, 0));
    EXPECT_TRUE (arv::test::near (tall.getPixelAt (600, 980), juce::Colours::black, 0));
    EXPECT_TRUE (arv::test::near (tall.getPixelAt (600, 74 + 75), header, 2));
}

TEST_F (PageFixture, TitleAndSwitchesTakeClicksOnlyWhereTheyShould)
{
    EditorTestAccess access (*editor);
    auto& title = access.title();
    // The title takes clicks up to the text's width plus 8 pixels; the check that follows guards
    // against a fallback font.
    const auto textEnd = (int) std::ceil (title.getFont().getStringWidthFloat ("Aurivale")) + 8;
    EXPECT_GT (textEnd, 100); // the title font really is large

    // The hit area is inclusive at x = textEnd and y = 33, and ends one pixel past each.
    EXPECT_TRUE (title.hitTest (0, 0));
    EXPECT_TRUE (title.hitTest (textEnd, 33));
    EXPECT_FALSE (title.hitTest (textEnd + 1, 10));
    EXPECT_FALSE (title.hitTest (10, 34));
    // The rest of the title's strip passes clicks on: the window gets them.
    EXPECT_EQ (access.content().getComponentAt (20 + textEnd + 20, 30), &access.content());
    EXPECT_EQ (access.content().getComponentAt (25, 30), &title);

    editor->setPage (virtualRoomPage); // lays out the materials switch
    // Both switches are laid out wider than 100 pixels but take clicks only on x from 0 to 33.
    for (auto* toggle : { &access.trackingToggle(), &access.customMaterialsToggle() })
    {
        ASSERT_GT (toggle->getWidth(), 100);
        EXPECT_TRUE (toggle->hitTest (0, 5));
        EXPECT_TRUE (toggle->hitTest (33, 5));
        EXPECT_FALSE (toggle->hitTest (34, 5));
        EXPECT_FALSE (toggle->hitTest (120, 5));
    }

    // A plain click toggles the About panel; a right click or a drag does nothing.
    const auto click = [&] (juce::ModifierKeys mods, bool dragged)
    {
        const juce::Point<float> p (10.0f, 10.0f);
        const auto now = juce::Time::getCurrentTime();
        title.mouseUp (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &title,
                                         &title, now, p, now, 1, dragged));
    };
    click (arv::test::rightButton(), false);
    EXPECT_FALSE (editor->isAboutPanelOpen());
    click (arv::test::leftButton(), true);
    EXPECT_FALSE (editor->isAboutPanelOpen());
    click (arv::test::leftButton(), false);
    ASSERT_TRUE (editor->isAboutPanelOpen());
    // The panel is centred on the surface: 370 + 500 / 2 = 620 = 1240 / 2, and 240 + 372 / 2 = 426
    // = 852 / 2.
    EXPECT_EQ (access.aboutPanel()->getBounds(), juce::Rectangle<int> (370, 240, 500, 372));
    // As a child of the content, the panel is scaled with the surface by the same transform.
    EXPECT_EQ (access.aboutPanel()->getParentComponent(), &access.content());
    click (arv::test::leftButton(), false);
    EXPECT_FALSE (editor->isAboutPanelOpen());
}

/*
 * Checks ArvLookAndFeel by asking for colours or rendering controls offscreen and reading chosen
 * pixels. The accent comes from a component property, the colour scheme must reach children
 * through their parent, and a table of drawings paints switches, folder tabs, rotary and distance
 * sliders onto black with paintOnBlack, then sorts pixels with looksAccent or near. Further tests
 * cover disabled label alpha, the switch halo under ScopedHdrPaintFlags, the preset icon property,
 * narrow popup items and text from embedded faces. Every test that attaches the look and feel to a
 * component detaches it again with nullptr.
 */
#include "PixelProbe.h"
#include "ui/ArvLookAndFeel.h"
#include "ui/ArvStyleProperties.h"
#include "ui/HdrPaint.h"

#include <gtest/gtest.h>

#include <cmath>

using arv::test::describe;
using arv::test::looksAccent;
using arv::test::near;
using arv::test::paintOnBlack;

namespace
{
// Accent used when a component carries no usable accent property; it is also the expected value in
// the absent and refused cases below, and the halo expectations are built from it.
const juce::Colour defaultAccent (0xffffa24a);
} // namespace

// Only int and int64 values count: an int64 keeps its low 32 bits, so 0x1ff45c8ee gives
// 0xff45c8ee, and a small int keeps its zero alpha instead of being made opaque; strings, doubles
// and bools fall back to the default accent.
TEST (ArvLookAndFeel, AccentPropertyAcceptsOnlyIntegers)
{
    // present = false leaves the property unset, so an absent property and a property set to a
    // refused type can both be checked to fall back.
    const struct
    {
        const char* what;
        juce::var value;
        bool present;
        juce::uint32 expected;
    } cases[] = {
        { "absent", {}, false, 0xffffa24a },
        { "int (ARGB wrapped negative)", juce::var ((int) 0xff45c8ee), true, 0xff45c8ee },
        { "int64, zero-extended", juce::var ((juce::int64) 0xff45c8eeLL), true, 0xff45c8ee },
        { "int64 with high bits: low 32 count", juce::var ((juce::int64) 0x1ff45c8eeLL), true, 0xff45c8ee },
        { "small int keeps its zero alpha", juce::var (0x0050d5a6), true, 0x0050d5a6 },
        { "string", juce::var ("0xff45c8ee"), true, 0xffffa24a },
        { "double", juce::var (4282779886.0), true, 0xffffa24a },
        { "bool", juce::var (true), true, 0xffffa24a },
    };

    for (const auto& c : cases)
    {
        // A fresh component for each case, so a property set by one case cannot leak into the
        // next.
        juce::Component component;
        if (c.present)
            component.getProperties().set (arv::styleProperty::accent, c.value);

        EXPECT_EQ (arv::ArvLookAndFeel::accentColourFor (component).getARGB(), c.expected) << c.what;
    }
}

TEST (ArvLookAndFeel, ColourSchemeReachesChildControls)
{
    arv::ArvLookAndFeel laf;
    juce::Component window;
    juce::ComboBox box;
    juce::TextButton button;
    window.addAndMakeVisible (box);
    window.addAndMakeVisible (button);
    // The box and button have no look and feel of their own, so findColour reaches this one
    // through their parent.
    window.setLookAndFeel (&laf);

    EXPECT_EQ (box.findColour (juce::ComboBox::backgroundColourId).getARGB(), 0xff34363bu);
    EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId).getARGB(), 0xffffa24au);
    // A PopupMenu colour ID is looked up through the box, because findColour falls back to the
    // look and feel's table for any ID.
    EXPECT_EQ (box.findColour (juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0x1aa57affu);

    // Detached so the window no longer points at laf when the objects are torn down.
    window.setLookAndFeel (nullptr);
}

// One table of drawings: each case renders offscreen and reads a few pixels whose colour says
// whether the part was drawn the way the window needs it.
TEST (ArvLookAndFeel, DrawingTable)
{
    arv::ArvLookAndFeel laf;

    // Both switches are 120 x 24 and differ only in toggle state, so pixels at the same spots show
    // the track and knob swapping sides.
    juce::ToggleButton switchOn ("Tracking"), switchOff ("Tracking");
    switchOn.setToggleState (true, juce::dontSendNotification);
    for (auto* b : { &switchOn, &switchOff })
        b->setBounds (0, 0, 120, 24);

    juce::TextButton tabSelected, tabUnselected;
    for (auto* b : { &tabSelected, &tabUnselected })
    {
        // The folderTab property switches these buttons to the tab drawing; toggle state picks
        // selected or unselected.
        b->getProperties().set (arv::styleProperty::folderTab, true);
        b->setBounds (0, 0, 100, 30);
    }
    tabSelected.setToggleState (true, juce::dontSendNotification);

    // The ranges tell the rotary drawing where the arc starts: the symmetric bipolar range from
    // zero, the unipolar one from its start; only the distance slider carries the
    // overallDistanceSlider property.
    juce::Slider bipolar, unipolar, distance;
    bipolar.setRange (-12.0, 12.0);
    unipolar.setRange (0.0, 1.0);
    distance.setRange (0.0, 1.0);
    distance.getProperties().set (arv::styleProperty::overallDistanceSlider, true);

    // Rotary geometry for an 80 x 80 area: centre (40, 40), arc radius 29.5; JUCE's default angles
    // put zero of a symmetric range at the top.
    const float start = juce::MathConstants<float>::pi * 1.2f, end = juce::MathConstants<float>::pi * 2.8f;
    // Turns an angle measured clockwise from the top into a pixel on the arc. Example: 2π gives x
    // 40 and y 40 − 29.5 = 10.5, rounded to 11; start (1.2π) gives about (23, 64). Start and end
    // average to 2π, so proportion 0.5 on the bipolar slider lies at the top.
    const auto onArc = [] (float angle) {
        return juce::Point<int> ((int) std::lround (40.0f + std::sin (angle) * 29.5f),
                                 (int) std::lround (40.0f - std::cos (angle) * 29.5f));
    };
    // The slider supplies only range and properties; the knob position comes from proportion, so
    // one slider serves several cases.
    const auto rotary = [&] (juce::Slider& s, float proportion) {
        return [&s, proportion, &laf, start, end] (juce::Graphics& g)
        { laf.drawRotarySlider (g, 0, 0, 80, 80, proportion, start, end, s); };
    };
    // Overall distance in 200 x 24: track from x 21 to 179, centre 100, bar row y 12.
    const auto distanceAt = [&] (float pos)
    {
        // pos is in pixels along the track: at 40 the bar runs from 40 to the centre 100 and
        // covers x 60; at 160 it runs from 100 to 160 and covers x 140.
        return [&laf, &distance, pos] (juce::Graphics& g)
        { laf.drawLinearSlider (g, 0, 0, 200, 24, pos, 21.0f, 179.0f, juce::Slider::LinearHorizontal, distance); };
    };
    const auto snapshotOf = [&] (juce::Component& c)
    {
        return [&c, &laf] (juce::Graphics& g)
        {
            // The look and feel is attached only while the snapshot is taken, so the components
            // never keep a pointer to laf between cases.
            c.setLookAndFeel (&laf);
            g.drawImageAt (c.createComponentSnapshot (c.getLocalBounds()), 0, 0);
            c.setLookAndFeel (nullptr);
        };
    };

    // accent and notAccent classify the pixel with looksAccent; exact compares it with the colour
    // field within a tolerance of 4.
    enum class Expect
    {
        accent,
        notAccent,
        exact
    };
    const struct
    {
        const char* what;
        int width, height;
        std::function<void (juce::Graphics&)> paint;
        juce::Point<int> pixel;
        Expect expect;
        // Left empty by every accent and notAccent case; read only for exact.
        juce::Colour colour; // for exact
    } cases[] = {
        { "switch on: track in the accent", 120, 24, snapshotOf (switchOn), { 8, 12 }, Expect::accent, {} },
        { "switch on: knob on the right", 120, 24, snapshotOf (switchOn), { 24, 12 }, Expect::exact, juce::Colour (0xfff1f1f3) },
        { "switch off: knob on the left", 120, 24, snapshotOf (switchOff), { 8, 12 }, Expect::exact, juce::Colour (0xffa7a9ae) },
        { "switch off: grey track", 120, 24, snapshotOf (switchOff), { 24, 12 }, Expect::exact, juce::Colour (0xff46494d) },
        { "selected tab: page colour", 100, 30, snapshotOf (tabSelected), { 5, 25 }, Expect::exact, juce::Colour (0xff24262a) },
        { "selected tab: covers its bottom edge", 100, 30, snapshotOf (tabSelected), { 50, 29 }, Expect::exact, juce::Colour (0xff24262a) },
        { "selected tab: slanted corner stays open", 100, 30, snapshotOf (tabSelected), { 97, 3 }, Expect::exact, juce::Colours::black },
        { "unselected tab: body, not page colour",
          100,
          30,
          snapshotOf (tabUnselected),
          { 5, 25 },
          Expect::exact,
          juce::Colour (0xff2d2f33) },
        { "unselected tab: slanted corner stays open",
          100,
          30,
          snapshotOf (tabUnselected),
          { 97, 3 },
          Expect::exact,
          juce::Colours::black },
        { "bipolar at 0: no arc at the zero angle",
          80,
          80,
          rotary (bipolar, 0.5f),
          onArc (2.0f * juce::MathConstants<float>::pi),
          Expect::notAccent,
          {} },
        { "bipolar at 0: no arc to the right",
          80,
          80,
          rotary (bipolar, 0.5f),
          onArc (2.4f * juce::MathConstants<float>::pi),
          Expect::notAccent,
          {} },
        { "bipolar at max: arc from zero to the right",
          80,
          80,
          rotary (bipolar, 1.0f),
          onArc (2.4f * juce::MathConstants<float>::pi),
          Expect::accent,
          {} },
        { "bipolar at max: no arc left of zero",
          80,
          80,
          rotary (bipolar, 1.0f),
          onArc (1.6f * juce::MathConstants<float>::pi),
          Expect::notAccent,
          {} },
        { "unipolar at min: no dot at the start", 80, 80, rotary (unipolar, 0.0f), onArc (start), Expect::notAccent, {} },
        { "unipolar at max: arc at the top",
          80,
          80,
          rotary (unipolar, 1.0f),
          onArc (2.0f * juce::MathConstants<float>::pi),
          Expect::accent,
          {} },
        { "distance at centre: no bar on the left", 200, 24, distanceAt (100.0f), { 60, 12 }, Expect::notAccent, {} },
        { "distance at centre: no bar on the right", 200, 24, distanceAt (100.0f), { 140, 12 }, Expect::notAccent, {} },
        { "distance near: bar from centre leftwards", 200, 24, distanceAt (40.0f), { 60, 12 }, Expect::accent, {} },
        { "distance near: nothing right of centre", 200, 24, distanceAt (40.0f), { 140, 12 }, Expect::notAccent, {} },
        { "distance far: bar from centre rightwards", 200, 24, distanceAt (160.0f), { 140, 12 }, Expect::accent, {} },
    };

    for (const auto& c : cases)
    {
        // Each case paints a fresh image on black, so a corner or arc point left unpainted reads
        // as black, as the slanted-corner cases expect.
        const auto image = paintOnBlack (c.width, c.height, c.paint);
        const auto pixel = image.getPixelAt (c.pixel.x, c.pixel.y);

        switch (c.expect)
        {
            case Expect::accent: EXPECT_TRUE (looksAccent (pixel)) << c.what << ": " << describe (pixel); break;
            case Expect::notAccent: EXPECT_FALSE (looksAccent (pixel)) << c.what << ": " << describe (pixel); break;
            case Expect::exact:
                EXPECT_TRUE (near (pixel, c.colour, 4)) << c.what << ": " << describe (pixel) << " vs " << describe (c.colour);
                break;
        }
    }
}

TEST (ArvLookAndFeel, DisabledLabelDrawsAtHalfAlpha)
{
    arv::ArvLookAndFeel laf;
    juce::Label label ({}, "Room");
    label.setBounds (0, 0, 120, 30);
    label.setFont (juce::Font (22.0f));
    label.setColour (juce::Label::textColourId, juce::Colours::white);
    label.setLookAndFeel (&laf);

    // Takes the strongest alpha over the whole snapshot rather than one pixel, so the result does
    // not depend on where the glyphs land.
    const auto strongestAlpha = [&label] (bool enabled)
    {
        label.setEnabled (enabled);
        const auto image = label.createComponentSnapshot (label.getLocalBounds());
        int strongest = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                strongest = juce::jmax (strongest, (int) image.getPixelAt (x, y).getAlpha());
        return strongest;
    };

    EXPECT_GE (strongestAlpha (true), 250);
    // Disabled text must come out at about half of 255, within 3.
    EXPECT_NEAR (strongestAlpha (false), 128, 3);
    label.setLookAndFeel (nullptr);
}

TEST (ArvLookAndFeel, SwitchHaloBlendsAtNormalAlphaUnlessBothPaintFlagsAreSet)
{
    arv::ArvLookAndFeel laf;
    juce::ToggleButton button ("Tracking");
    button.setBounds (0, 0, 120, 24);

    // (32, 12) lies in the halo only: just right of the 32-pixel track, well inside the 36-pixel halo.
    const auto haloPixel = [&]
    { return paintOnBlack (120, 24, [&] (juce::Graphics& g) { laf.drawToggleButton (g, button, true, false); }).getPixelAt (32, 12); };

    // With both paint flags off, the halo pixel is the default accent at alpha 26 blended over
    // black.
    const auto normal = haloPixel();
    EXPECT_TRUE (near (normal, juce::Colours::black.overlaidWith (defaultAccent.withAlpha ((juce::uint8) 26)), 2)) << describe (normal);

    {
        // One flag alone must leave the halo exactly as it is normally.
        arv::ScopedHdrPaintFlags rangeOnly (true, false);
        EXPECT_TRUE (near (haloPixel(), normal, 0));
    }
    {
        // With both flags set, the halo is drawn at alpha 251 instead of 26.
        arv::ScopedHdrPaintFlags both (true, true);
        const auto reserved = haloPixel();
        EXPECT_TRUE (near (reserved, juce::Colours::black.overlaidWith (defaultAccent.withAlpha ((juce::uint8) 251)), 2))
            << describe (reserved);
    }
    // After the scopes end the halo is back to normal, so the flags are restored when
    // ScopedHdrPaintFlags goes out of scope.
    EXPECT_TRUE (near (haloPixel(), normal, 0));
}

TEST (ArvLookAndFeel, PresetIconFollowsThePropertyExactly)
{
    arv::ArvLookAndFeel laf;
    juce::TextButton button ("Save");
    button.setBounds (0, 0, 40, 34);

    // The save icon's badge disc sits in the bottom-right corner (off its black plus); the folder icon leaves it empty.
    const auto badge = [&] (const juce::var& icon)
    {
        // The property is set on the same button before each paint, so each call shows only the
        // icon named by this value.
        button.getProperties().set (arv::styleProperty::presetIcon, icon);
        return paintOnBlack (40, 34, [&] (juce::Graphics& g) { laf.drawButtonText (g, button, false, false); }).getPixelAt (30, 30);
    };

    EXPECT_TRUE (looksAccent (badge ("save")));
    // "Save" differs from "save" only in case and must still draw no badge, so the match is exact.
    for (const char* other : { "Save", "export", "load" })
        EXPECT_FALSE (looksAccent (badge (other))) << other;
}

TEST (ArvLookAndFeel, NarrowPopupItemsDrawNoTextAndNarrowSeparatorsNothing)
{
    arv::ArvLookAndFeel laf;
    const auto inkIn = [&] (int width, bool separator)
    {
        const auto image = paintOnBlack (
            40, 24,
            [&] (juce::Graphics& g) {
                // The item area is width pixels wide inside a 40-pixel image; any ink outside that
                // area would also be counted.
                laf.drawPopupMenuItem (g, { 0, 0, width, 24 }, separator, true, false, false, false, "Room", {}, nullptr, nullptr);
            });
        int ink = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 40; ++x)
                ink += image.getPixelAt (x, y).getBrightness() > 0.05f ? 1 : 0;
        return ink;
    };

    // A 7-pixel item must draw no text, and a 19-pixel separator nothing at all, while a full
    // 40-pixel separator does draw.
    EXPECT_EQ (inkIn (7, false), 0);
    EXPECT_EQ (inkIn (19, true), 0);
    EXPECT_GT (inkIn (40, true), 0);
}

// Part of the empty-font-path run (its name starts with ArvFonts): controls that never chose a
// typeface, or chose one by name, still draw text from the embedded faces.
TEST (ArvFontsInControls, TextDrawsWithoutSystemFonts)
{
    arv::ArvLookAndFeel laf;
    juce::Label defaultFont ({}, "Room size"), namedFont ({}, "Room size");
    // Asks for a face by name; the test expects text even when that name matches no installed
    // font.
    namedFont.setFont (juce::Font ("Segoe UI", 14.0f, juce::Font::bold));
    juce::TextButton button ("Recenter");
    juce::ToggleButton toggle ("Tracking On");
    juce::ComboBox box;
    box.addItem ("Medium room", 1);
    box.setSelectedId (1, juce::dontSendNotification);

    // Each control gets the same 160 x 28 bounds and is drawn from a snapshot onto black.
    juce::Component* controls[] = { &defaultFont, &namedFont, &button, &toggle, &box };
    for (auto* c : controls)
    {
        c->setBounds (0, 0, 160, 28);
        c->setLookAndFeel (&laf);
        const auto image =
            paintOnBlack (160, 28, [c] (juce::Graphics& g) { g.drawImageAt (c->createComponentSnapshot (c->getLocalBounds()), 0, 0); });

        int textInk = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                textInk += image.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;

        EXPECT_GT (textInk, 20) << c->getName() << " " << typeid (*c).name();
        c->setLookAndFeel (nullptr);
    }
}

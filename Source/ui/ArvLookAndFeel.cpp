/*
 * Draws the plug-in's controls, menus, tooltips and scrollbars in one palette, with every font
 * taken from the embedded faces. JUCE calls the overridden draw and font methods. Component
 * properties under styleProperty keys pick the variants: a folder tab, a preset icon, the
 * overall-distance slider, a slider value label, and a per-component accent colour read by
 * accentColourFor. The constructor sets the default colour ids once. The shared free helpers below
 * clamp sizes and set up fills and strokes. Many shapes start at half-unit offsets and use the
 * size minus one, so one-unit outlines stay inside the component.
 */
#include "ui/ArvLookAndFeel.h"

#include "ui/ArvFonts.h"
#include "ui/ArvPalette.h"
#include "ui/ArvSliderValueLabel.h"
#include "ui/ArvStyleProperties.h"
#include "ui/HdrPaint.h"

#include <cmath>

namespace arv
{
namespace
{
using juce::Colour;
using juce::uint8;

// Palette roles as this class uses them.
const Colour tabBody = palette::colour (0);
const Colour text = palette::colour (1);
const Colour outline = palette::colour (2);
const Colour muted = palette::colour (4);
const Colour badgeHalo = palette::colour (5);
const Colour selectedTab = palette::colour (7);
const Colour hover = palette::colour (9);
const Colour defaultAccent = palette::colour (10);
const Colour track = palette::colour (11);
const Colour controlFill = palette::colour (13);
const Colour switchOff = palette::colour (14);

// Sizes are often a component's width or height minus padding; these clamp them at zero, so a
// 10-wide box minus 16 gives 0 rather than -6.
float nonNegative (float v) { return juce::jmax (0.0f, v); }
int nonNegative (int v) { return juce::jmax (0, v); }

// A missing property reads as false; any stored value is converted to bool.
bool flag (const juce::Component& c, const juce::Identifier& name) { return (bool) c.getProperties().getWithDefault (name, false); }

// Only the width and height are clamped, not the position, so rect (2, 2, -3, 5) becomes a 0-wide
// rectangle at (2, 2).
juce::Rectangle<float> rect (float x, float y, float w, float h) { return { x, y, nonNegative (w), nonNegative (h) }; }

void fillRounded (juce::Graphics& g, Colour c, juce::Rectangle<float> r, float corner)
{
    g.setColour (c);
    g.fillRoundedRectangle (r, corner);
}

// This only sets the fill; the caller must fill a shape afterwards. Both ends share centreX, so
// the gradient runs straight down from y0 to y1.
void fillVerticalGradient (juce::Graphics& g, Colour top, Colour bottom, float centreX, float y0, float y1)
{
    g.setGradientFill (juce::ColourGradient (top, centreX, y0, bottom, centreX, y1, false));
}

// Curved joins and rounded caps, for the soft strokes: icon outlines, arcs and the menu tick.
void strokeRounded (juce::Graphics& g, const juce::Path& p, Colour c, float thickness)
{
    g.setColour (c);
    g.strokePath (p, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Mitred joins and flat ends keep the tab's cut corner and the combo arrow's point sharp.
void strokeMitred (juce::Graphics& g, const juce::Path& p, Colour c, float thickness)
{
    g.setColour (c);
    g.strokePath (p, juce::PathStrokeType (thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

// Converts a centre and a diameter into the top-left box that fillEllipse expects.
void fillCentredEllipse (juce::Graphics& g, Colour c, float cx, float cy, float diameter)
{
    g.setColour (c);
    g.fillEllipse (cx - diameter * 0.5f, cy - diameter * 0.5f, diameter, diameter);
}

// The outline is open along the bottom edge at y = h. The left side rises to y 9 and curves into
// the top at x 8. The top runs to w - 15, then slants down to the right edge at y 14. For w = 100,
// the top spans x 8 to 85, then cuts to (100, 14).
juce::Path folderTabOutline (float w, float h)
{
    juce::Path p;
    p.startNewSubPath (0.0f, h);
    p.lineTo (0.0f, 9.0f);
    p.quadraticTo (0.0f, 2.0f, 8.0f, 2.0f);
    p.lineTo (w - 15.0f, 2.0f);
    p.lineTo (w, 14.0f);
    p.lineTo (w, h);
    p.closeSubPath();
    return p;
}
} // namespace

ArvLookAndFeel::ArvLookAndFeel()
{
    // No default typeface name: JUCE resolves names through the process-wide default look-and-feel
    // (changing it would touch every other plug-in in the host), so fonts come from the getters below.
    applyColourScheme();
}

// Maps JUCE colour ids to palette roles on the look-and-feel, so components without their own
// colours find these. Outlines and some backgrounds are transparent because the draw methods below
// paint those parts themselves.
void ArvLookAndFeel::applyColourScheme()
{
    const struct
    {
        int id;
        Colour colour;
    } scheme[] = {
        { juce::Label::textColourId, text },
        { juce::Label::outlineColourId, juce::Colours::transparentBlack },
        { juce::TextButton::buttonColourId, controlFill },
        { juce::TextButton::buttonOnColourId, defaultAccent },
        { juce::ComboBox::backgroundColourId, controlFill },
        { juce::ComboBox::outlineColourId, juce::Colours::transparentBlack },
        { juce::ComboBox::textColourId, text },
        { juce::ComboBox::arrowColourId, text },
        { juce::PopupMenu::backgroundColourId, juce::Colours::transparentBlack },
        { juce::PopupMenu::textColourId, text },
        { juce::PopupMenu::highlightedBackgroundColourId, hover.withAlpha ((uint8) 26) },
        { juce::PopupMenu::highlightedTextColourId, text },
        { juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack },
        { juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack },
        { juce::Slider::textBoxTextColourId, text },
        { juce::ToggleButton::textColourId, text },
        { juce::TextEditor::backgroundColourId, controlFill },
        { juce::TextEditor::textColourId, text },
        { juce::TextEditor::outlineColourId, juce::Colours::transparentBlack },
        { juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack },
    };

    for (const auto& entry : scheme)
        setColour (entry.id, entry.colour);
}

// A missing property, or one holding a string, double or bool, gives defaultAccent. An integer is
// read as a 32-bit ARGB value, and a 64-bit one keeps only its low 32 bits.
Colour ArvLookAndFeel::accentColourFor (const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer (styleProperty::accent);

    // A bool is stored as its own type in a var, so only genuine integers reach the colour.
    if (value != nullptr && (value->isInt() || value->isInt64()))
        return Colour ((juce::uint32) ((juce::uint64) (juce::int64) *value & 0xffffffffu));

    return defaultAccent;
}

juce::Font ArvLookAndFeel::embeddedFontLike (const juce::Font& font)
{
    // The bold face is chosen when the font is flagged bold or its style name contains "bold" in
    // any case. A "Bold Italic" font therefore gets the bold face; italic is not carried over.
    const bool isBold = font.isBold() || font.getTypefaceStyle().containsIgnoreCase ("bold");
    auto result = isBold ? fonts::bold (font.getHeight()) : fonts::plain (font.getHeight());
    // Keeping the horizontal scale and kerning lets drawFittedText's squeezing and the label's
    // spacing still apply to the swapped face.
    return result.withHorizontalScale (font.getHorizontalScale()).withExtraKerningFactor (font.getExtraKerningFactor());
}

//==============================================================================
void ArvLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                                    int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown)
{
    const auto fx = (float) x, fy = (float) y, fw = (float) width, fh = (float) height;
    // The track is inset 2 units on every side.
    fillRounded (g, track.withAlpha ((uint8) 184), rect (fx + 2.0f, fy + 2.0f, fw - 4.0f, fh - 4.0f), 4.0f);

    // The thumb takes the accent only while pressed. Its alpha is 230 while hovered or pressed,
    // and 148 at rest.
    const auto thumbColour = (isMouseDown ? defaultAccent : muted).withAlpha ((uint8) (isMouseOver || isMouseDown ? 230 : 148));
    const auto start = (float) thumbStartPosition, size = (float) thumbSize;
    // The thumb is inset 3 across the bar and 1 along it. For a vertical bar 12 wide with the
    // thumb at 40 and 30 long, it becomes (x + 3, 41, 6, 28).
    const auto thumb = isScrollbarVertical ? rect (fx + 3.0f, start + 1.0f, fw - 6.0f, size - 2.0f)
                                           : rect (start + 1.0f, fy + 3.0f, size - 2.0f, fh - 6.0f);
    fillRounded (g, thumbColour, thumb, 4.0f);
}

//==============================================================================
void ArvLookAndFeel::drawFolderTabBackground (juce::Graphics& g, juce::Button& button, bool highlighted, bool down)
{
    const auto w = (float) button.getWidth(), h = (float) button.getHeight();
    const auto path = folderTabOutline (w, h);

    // A toggled tab is drawn flat, with no gradient and no outline.
    if (button.getToggleState())
    {
        // The current page's tab has the page's colour and covers its bottom edge, so it joins the page.
        g.setColour (selectedTab);
        g.fillPath (path);
        // The strip is 3 units tall and starts 2 above the bottom, so it reaches one unit past the
        // button's edge. It is inset 1 from each side.
        g.fillRect (rect (1.0f, h - 2.0f, w - 2.0f, 3.0f));
        return;
    }

    // Pressed beats hovered when both are true: 0.12 brighter against 0.08.
    const auto base = down ? tabBody.brighter (0.12f) : (highlighted ? tabBody.brighter (0.08f) : tabBody);
    fillVerticalGradient (g, base.brighter (0.045f), base.darker (0.1f), w * 0.5f, 0.0f, h);
    g.fillPath (path);
    // Only unselected tabs get this faint mitred outline.
    strokeMitred (g, path, outline.withAlpha ((uint8) 87), 0.8f);
}

void ArvLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const Colour& backgroundColour, bool highlighted,
                                           bool down)
{
    // Folder tabs bypass the rounded button look entirely.
    if (flag (button, styleProperty::folderTab))
    {
        drawFolderTabBackground (g, button, highlighted, down);
        return;
    }

    const auto accent = accentColourFor (button);
    // W and H are one less than the size, so shapes that start at 0.5 end inside the bounds. An 80
    // by 24 button gives a body from (0.5, 0.5) to (79.5, 23.5).
    const auto W = nonNegative ((float) button.getWidth() - 1.0f), H = nonNegative ((float) button.getHeight() - 1.0f);
    // A toggled button uses the component's accent at alpha 224 instead of the colour JUCE passes
    // in.
    auto base = button.getToggleState() ? accent.withAlpha ((uint8) 224) : backgroundColour;
    base = down ? base.brighter (0.16f) : (highlighted ? base.brighter (0.09f) : base);
    // When pressed, the body drops from 0.5 to 1.0 and the shadow rises from 1.5 to 1.0, so the
    // button sits on its shadow.
    const auto bodyY = down ? 1.0f : 0.5f;

    fillRounded (g, juce::Colours::black.withAlpha ((uint8) 46), rect (0.5f, down ? 1.0f : 1.5f, W, H), 7.0f);

    // The hover halo reaches 1.5 units outside the button on each side and shows only where
    // painting is not clipped.
    if (highlighted)
        fillRounded (g, accent.withAlpha ((uint8) 13), rect (-1.5f, -1.5f, W + 4.0f, H + 4.0f), 8.0f);

    fillVerticalGradient (g, base.brighter (down ? 0.05f : 0.025f), base.darker (down ? 0.02f : 0.08f), W * 0.5f + 0.5f, 0.5f, H + 0.5f);
    g.fillRoundedRectangle (rect (0.5f, bodyY, W, H), 7.0f);

    // A faint white line near the top edge, drawn over the body gradient.
    g.setColour (juce::Colours::white.withAlpha ((uint8) 6));
    g.drawLine (3.5f, 1.5f, W - 2.5f, 1.5f, 0.8f);

    // The outline strengthens from alpha 87 to 148 on hover.
    g.setColour (outline.withAlpha ((uint8) (highlighted ? 148 : 87)));
    g.drawRoundedRectangle (rect (0.8f, 0.8f, W - 0.6f, H - 0.6f), 7.0f, 1.0f);
}

juce::Font ArvLookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    // Tabs use slightly larger text than other buttons, and toggled buttons turn bold. The height
    // argument from JUCE is ignored.
    const auto height = flag (button, styleProperty::folderTab) ? 13.5f : 12.5f;
    return button.getToggleState() ? fonts::bold (height) : fonts::plain (height);
}

void ArvLookAndFeel::drawPresetIcon (juce::Graphics& g, juce::Button& button, bool down)
{
    const auto w = (float) button.getWidth(), h = (float) button.getHeight();
    // The icon never shrinks below a 10-pixel sheet, whatever the button's size.
    const auto R = nonNegative (w - 20.0f) + 10.0f, B = nonNegative (h - 20.0f) + 10.0f;
    const auto iconColour = text.withAlpha ((uint8) (down ? 184 : 240));
    const auto glow = text.withAlpha ((uint8) 31);
    // Only the exact value "save" draws the floppy-style sheet; any other non-empty value draws a
    // folder.
    const auto isSave = button.getProperties()[styleProperty::presetIcon].toString() == "save";

    juce::Path outlinePath;
    if (isSave)
    {
        // The save sheet has its top-right corner cut off by 5 units.
        outlinePath.startNewSubPath (10.0f, 10.0f);
        outlinePath.lineTo (R - 5.0f, 10.0f);
        outlinePath.lineTo (R, 15.0f);
        outlinePath.lineTo (R, B);
        outlinePath.lineTo (10.0f, B);
    }
    else
    {
        // The folder outline steps up 3 units from x 18 to 21, forming the tab on its top edge.
        outlinePath.startNewSubPath (10.0f, 15.0f);
        outlinePath.lineTo (18.0f, 15.0f);
        outlinePath.lineTo (21.0f, 12.0f);
        outlinePath.lineTo (R, 12.0f);
        outlinePath.lineTo (R, B);
        outlinePath.lineTo (10.0f, B);
    }
    outlinePath.closeSubPath();
    // A wide faint stroke first, then the thin icon stroke over it, gives a soft glow.
    strokeRounded (g, outlinePath, glow, 5.0f);
    strokeRounded (g, outlinePath, iconColour, 1.8f);

    g.setColour (iconColour);

    // The folder needs only one line across its front, so it stops here.
    if (! isSave)
    {
        g.drawLine (12.0f, 19.0f, R - 2.0f, 19.0f, 1.4f);
        return;
    }

    // Two rounded slots on the save sheet: a narrow one near the top and a taller one at the
    // bottom edge.
    g.drawRoundedRectangle (rect (14.0f, 12.0f, w - 29.0f, 6.0f), 1.0f, 1.4f);
    g.drawRoundedRectangle (rect (14.0f, B - 8.0f, w - 28.0f, 8.0f), 1.0f, 1.4f);

    // The badge is centred 6.5 units in from the bottom-right corner. It is three widening discs
    // at rising alphas under an 11-unit accent disc, with a black plus 5.6 units across.
    const auto cx = w - 6.5f, cy = h - 6.5f;
    fillCentredEllipse (g, withHdrAlpha (badgeHalo, 9, 250), cx, cy, 16.0f);
    fillCentredEllipse (g, withHdrAlpha (badgeHalo, 26, 251), cx, cy, 14.4f);
    fillCentredEllipse (g, withHdrAlpha (badgeHalo, 51, 252), cx, cy, 12.7f);
    fillCentredEllipse (g, withHdrAlpha (defaultAccent, 255, 254), cx, cy, 11.0f);
    g.setColour (juce::Colours::black);
    g.drawLine (cx - 2.8f, cy, cx + 2.8f, cy, 1.5f);
    g.drawLine (cx, cy - 2.8f, cx, cy + 2.8f, 1.5f);
}

void ArvLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    // Any non-empty presetIcon value replaces the button text with the icon.
    if (button.getProperties()[styleProperty::presetIcon].toString().isNotEmpty())
    {
        drawPresetIcon (g, button, down);
        return;
    }

    const bool isTab = flag (button, styleProperty::folderTab);
    const bool on = button.getToggleState();

    // Toggled non-tab buttons sit on an accent fill, so their text takes the track colour.
    // Untoggled text is slightly transparent until hovered or pressed.
    Colour colour;
    if (isTab && on)
        colour = withHdrAlpha (defaultAccent.brighter (0.1f), 255, 249); // the palette's accent, not the control's
    else if (on)
        colour = track;
    else
        colour = text.withAlpha ((uint8) (highlighted || down ? 255 : 230));

    g.setColour (colour);
    // The same font getTextButtonFont gives, so bold follows the toggle state here too.
    g.setFont (getTextButtonFont (button, button.getHeight()));
    // Text is inset 8 units at the sides and 2 at top and bottom. It stays on one line and shrinks
    // to fit.
    g.drawFittedText (button.getButtonText(),
                      juce::Rectangle<int> (8, 2, nonNegative (button.getWidth() - 16), nonNegative (button.getHeight() - 4)),
                      juce::Justification::centred, 1);
}

void ArvLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const auto accent = accentColourFor (button);
    const bool on = button.getToggleState();
    // The 16-unit track is centred vertically; a 24-high button gives top = 4, and the knob then
    // sits at y 7.
    const auto top = (float) button.getHeight() * 0.5f - 8.0f;

    auto trackColour = on ? withHdrAlpha (accent, 255, 247) : switchOff;
    trackColour = down ? trackColour.brighter (0.16f) : (highlighted ? trackColour.brighter (0.12f) : trackColour);

    if (highlighted)
        fillRounded (g, withHdrAlpha (accent, 26, 251), rect (-2.0f, top - 2.0f, 36.0f, 20.0f), 10.0f);

    fillRounded (g, trackColour, rect (0.0f, top, 32.0f, 16.0f), 8.0f);

    g.setColour (on ? withHdrAlpha (text, 255, 254) : muted);
    // The 10-unit knob sits 3 units inside the 32-unit track: at x 3 when off and x 19 when on.
    g.fillEllipse (on ? 19.0f : 3.0f, top + 3.0f, 10.0f, 10.0f);

    g.setColour (text);
    g.setFont (fonts::plain (12.5f));
    // The label starts at x 40, 8 units past the track, and is clipped to the button.
    g.drawText (button.getButtonText(), juce::Rectangle<int> (40, 0, nonNegative (button.getWidth() - 40), button.getHeight()),
                juce::Justification::centredLeft, true);
}

//==============================================================================
void ArvLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // Half-unit inset on every side so the 1-unit outline fits within the menu window.
    const auto r = rect (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);
    fillVerticalGradient (g, controlFill.brighter (0.025f), controlFill.darker (0.08f), r.getCentreX(), r.getY(), r.getBottom());
    g.fillRoundedRectangle (r, 6.0f);
    g.setColour (outline.withAlpha ((uint8) 163));
    g.drawRoundedRectangle (r, 6.0f, 1.0f);
}

void ArvLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                        bool isHighlighted, bool isTicked, bool, const juce::String& itemText,
                                        const juce::String& shortcutKeyText, const juce::Drawable* icon, const Colour* textColour)
{
    if (isSeparator)
    {
        const auto length = nonNegative (area.getWidth() - 20);
        g.setColour (outline.withAlpha ((uint8) 199));
        g.fillRect (area.getX() + (area.getWidth() - length) / 2, area.getY() + area.getHeight() / 2, length, 1);
        return;
    }

    // The content is inset 4 at the sides and 1 at top and bottom. x and iw shrink further as the
    // bar, slot and shortcut take their room.
    auto x = (float) area.getX() + 4.0f, iw = nonNegative ((float) area.getWidth() - 8.0f);
    const auto y = (float) area.getY() + 1.0f, ih = nonNegative ((float) area.getHeight() - 2.0f);

    // Highlighted enabled items get an accent wash and a 3-unit bar at the left. The bar's width
    // is taken from the content, so the text shifts right by 3.
    if (isHighlighted && isActive)
    {
        fillRounded (g, defaultAccent.withAlpha ((uint8) 41), rect (x, y, iw, ih), 4.0f);
        const auto bar = juce::jmin (iw, 3.0f);
        fillRounded (g, defaultAccent, rect (x, y, bar, ih), 1.5f);
        x += bar;
        iw -= bar;
    }

    const auto opacity = isActive ? 1.0f : 0.42f;
    // The slot is kept even without an icon: 18 units for the tick column, or 20 with an icon.
    // Item text therefore lines up whether or not items are ticked.
    const auto slot = juce::jmin (iw, icon != nullptr ? 20.0f : 18.0f);

    if (icon != nullptr)
        icon->drawWithin (g, rect (x, y, slot, ih), juce::RectanglePlacement::centred, opacity);

    iw -= slot;
    const auto tx = x + slot;

    if (isTicked)
    {
        // The tick is placed from the item's own left edge, so it does not move with the highlight
        // bar.
        const auto cy = (float) area.getY() + (float) area.getHeight() * 0.5f;
        const auto ax = (float) area.getX();
        juce::Path tick;
        tick.startNewSubPath (ax + 7.0f, cy);
        tick.lineTo (ax + 10.0f, cy + 3.0f);
        tick.lineTo (ax + 15.0f, cy - 3.0f);
        strokeRounded (g, tick, defaultAccent, 2.0f);
    }

    // A shortcut gets up to 92 units at the right; otherwise 8 units of padding. For a 200-wide
    // unhighlighted item, text starts 26 in and is 158 wide.
    const auto shortcutRoom = juce::jmin (iw, shortcutKeyText.isNotEmpty() ? 92.0f : 8.0f);
    const auto textArea = rect (tx + 4.0f, y, iw - shortcutRoom - 8.0f, ih);

    g.setColour ((textColour != nullptr ? *textColour : text).withMultipliedAlpha (opacity));
    g.setFont (getPopupMenuFont());
    // Nothing is drawn when the slot, bar and shortcut leave no width.
    if (textArea.getWidth() > 0.0f)
        g.drawFittedText (itemText, textArea.getSmallestIntegerContainer(), juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour (muted.withMultipliedAlpha (opacity));
        g.setFont (fonts::plain (11.0f));
        g.drawFittedText (shortcutKeyText, rect (tx + iw - shortcutRoom, y, shortcutRoom, ih).getSmallestIntegerContainer(),
                          juce::Justification::centredRight, 1);
    }
}

juce::Font ArvLookAndFeel::getPopupMenuFont() { return fonts::plain (12.5f); }

//==============================================================================
void ArvLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int, juce::ComboBox& box)
{
    const auto W = nonNegative ((float) width - 1.0f), H = nonNegative ((float) height - 1.0f);
    // Passing true counts the mouse over the box's child label as being over the box.
    const bool over = box.isMouseOver (true);

    if (over)
        fillRounded (g, hover.withAlpha ((uint8) 10), rect (-1.5f, -1.5f, W + 4.0f, H + 4.0f), 8.0f);

    fillVerticalGradient (g, controlFill.brighter (isButtonDown ? 0.08f : 0.025f), controlFill.darker (0.08f), W * 0.5f + 0.5f, 0.5f,
                          H + 0.5f);
    g.fillRoundedRectangle (rect (0.5f, 0.5f, W, H), 7.0f);

    g.setColour (over ? hover.withAlpha ((uint8) 102) : outline.withAlpha ((uint8) 148));
    g.drawRoundedRectangle (rect (0.8f, 0.8f, W - 0.6f, H - 0.6f), 7.0f, 1.0f);

    // The arrow's tip is centred 17.5 units from the right edge, at mid-height.
    const auto ax = (float) width - 17.5f, cy = H * 0.5f + 0.5f;
    juce::Path arrow;
    arrow.startNewSubPath (ax - 5.0f, cy - 2.5f);
    arrow.lineTo (ax, cy + 3.0f);
    arrow.lineTo (ax + 5.0f, cy - 2.5f);
    // A wide faint stroke under the 1.8-unit arrow gives it a glow.
    strokeMitred (g, arrow, hover.withAlpha ((uint8) 31), 4.0f);
    strokeMitred (g, arrow, text, 1.8f);
}

juce::Font ArvLookAndFeel::getComboBoxFont (juce::ComboBox&) { return fonts::plain (11.0f); }

void ArvLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label is inset 27 on both sides, which clears the arrow while keeping centred text
    // centred in the box. A box 150 wide gets a label from x 27 to 123.
    label.setBounds (27, 1, nonNegative (box.getWidth() - 54), nonNegative (box.getHeight() - 2));

    // Setting an equal font or justification would still repaint; the box re-positions often.
    const auto font = getComboBoxFont (box);
    if (label.getFont() != font)
        label.setFont (font);

    if (label.getJustificationType() != juce::Justification::centred)
        label.setJustificationType (juce::Justification::centred);
}

//==============================================================================
void ArvLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // Slider value labels are marked in createSliderTextBox, so they never fill a background.
    if (! flag (label, styleProperty::sliderValue))
        g.fillAll (label.findColour (juce::Label::backgroundColourId));

    // While the label is being edited, its text editor draws the text.
    if (label.isBeingEdited())
        return;

    const auto font = getLabelFont (label);
    const auto area = getLabelBorderSize (label).subtractedFrom (label.getLocalBounds());
    // As many lines as whole font heights fit, but at least one. A 40-high area with a 12.5 font
    // allows 3.
    const auto lines = juce::jmax (1, (int) ((float) area.getHeight() / font.getHeight()));

    // Disabled labels draw their text at half alpha.
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (label.isEnabled() ? 1.0f : 0.5f));
    g.setFont (font);
    g.drawFittedText (label.getText(), area, label.getJustificationType(), lines, label.getMinimumHorizontalScale());
}

juce::Font ArvLookAndFeel::getLabelFont (juce::Label& label) { return embeddedFontLike (label.getFont()); }

//==============================================================================
void ArvLookAndFeel::drawOverallDistanceSlider (juce::Graphics& g, float x, float y, float width, float height, float sliderPos,
                                                juce::Slider& slider)
{
    const auto accent = accentColourFor (slider);
    // The "-" and "+" cells are each up to 18 units wide. On a very narrow slider the "+" cell
    // gets what is left after the "-".
    const auto a = juce::jmin (width, 18.0f);
    const auto b = juce::jmin (nonNegative (width - a), 18.0f);

    g.setColour (muted);
    g.setFont (fonts::bold (15.0f));
    g.drawText ("-", rect (x, y, a, height), juce::Justification::centred, false);
    g.drawText ("+", rect (x + width - b, y, b, height), juce::Justification::centred, false);

    // The track's vertical margin is 28% of the height, but at least 3. For 200 by 30, the track
    // starts 21 in, is 158 wide and 13.2 tall.
    const auto m = juce::jmax (3.0f, 0.28f * height);
    const auto trackArea = rect (x + a + 3.0f, y + m, width - a - b - 6.0f, height - 2.0f * m);
    const auto tx = trackArea.getX(), ty = trackArea.getY(), tw = trackArea.getWidth(), th = trackArea.getHeight();
    fillRounded (g, juce::Colours::black.withAlpha ((uint8) 148), trackArea, th * 0.5f);

    const auto cx = tx + tw * 0.5f;
    g.setColour (muted.withAlpha ((uint8) 166));
    // A centre mark 4 units taller than the track marks the neutral position.
    g.fillRect (rect (cx - 0.5f, ty - 2.0f, 1.0f, th + 4.0f));

    // Within half a pixel of the centre the distance is neutral: no bar, not a one-pixel sliver.
    if (std::abs (sliderPos - cx) > 0.5f)
        fillRounded (g, withHdrAlpha (accent, 255, 249), rect (juce::jmin (sliderPos, cx), ty + 2.0f, std::abs (sliderPos - cx), th - 4.0f),
                     2.5f);

    // The thumb is 10 wide and reaches 4 units above and below the track. A shadow is drawn first,
    // then three widening glow layers, then the body.
    const auto l = sliderPos - 5.0f, t = ty - 4.0f, k = th + 8.0f;
    fillRounded (g, juce::Colours::black.withAlpha ((uint8) 148), rect (l, t + 1.5f, 10.0f, k), 3.0f);
    fillRounded (g, withHdrAlpha (accent, 9, 250), rect (l - 3.0f, t - 3.0f, 16.0f, k + 6.0f), 5.0f);
    fillRounded (g, withHdrAlpha (accent, 26, 251), rect (l - 2.0f, t - 2.0f, 14.0f, k + 4.0f), 4.5f);
    fillRounded (g, withHdrAlpha (accent, 51, 252), rect (l - 1.0f, t - 1.0f, 12.0f, k + 2.0f), 4.0f);
    fillRounded (g, withHdrAlpha (accent.brighter (0.12f), 255, 247), rect (l, t, 10.0f, k), 3.0f);
}

void ArvLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                                       float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Only sliders flagged overallDistanceSlider get the centred design; all others keep JUCE's
    // drawing.
    if (flag (slider, styleProperty::overallDistanceSlider))
        drawOverallDistanceSlider (g, (float) x, (float) y, (float) width, (float) height, sliderPos, slider);
    else
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void ArvLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float startAngle,
                                       float endAngle, juce::Slider& slider)
{
    const auto accent = accentColourFor (slider);
    // The dial's diameter is 14 less than the shorter side, but never under 12.
    const auto D = juce::jmax (12.0f, (float) juce::jmin (width, height) - 14.0f);
    const auto R = D * 0.5f;
    const auto cx = (float) x + (float) width * 0.5f, cy = (float) y + (float) height * 0.5f;
    const auto r = R - 3.5f;
    // sliderPos is the normalised position, 0 to 1, across the sweep.
    const auto angle = startAngle + sliderPos * (endAngle - startAngle);

    // A range that spans zero grows its arc from zero outwards, so "no change" shows as no arc.
    auto arcFrom = startAngle, arcTo = angle;
    const auto minimum = slider.getMinimum(), maximum = slider.getMaximum();
    if (minimum < 0.0 && maximum > 0.0)
    {
        // The fraction of the range below zero sets zero's angle. With a range of -12 to 12 and a
        // sweep from -2.4 to 2.4, zero falls at angle 0.
        const auto zero = startAngle + (endAngle - startAngle) * (float) ((0.0 - minimum) / (maximum - minimum));
        arcFrom = juce::jmin (angle, zero);
        arcTo = juce::jmax (angle, zero);
    }

    juce::Path background;
    // The full sweep is drawn first as a dark groove under an outline-coloured ring.
    background.addCentredArc (cx, cy, r, r, 0.0f, startAngle, endAngle, true);
    strokeRounded (g, background, juce::Colours::black.withAlpha ((uint8) 76), 4.8f);
    strokeRounded (g, background, outline.withAlpha ((uint8) 224), 3.0f);

    // An empty span would still stroke a round dot with rounded ends.
    if (std::abs (arcTo - arcFrom) > 1.0e-4f)
    {
        juce::Path value;
        value.addCentredArc (cx, cy, r, r, 0.0f, arcFrom, arcTo, true);
        // The value arc goes from widest and faintest to a narrow bright core.
        strokeRounded (g, value, withHdrAlpha (accent, 9, 250), 5.5f);
        strokeRounded (g, value, withHdrAlpha (accent, 26, 251), 4.5f);
        strokeRounded (g, value, withHdrAlpha (accent, 51, 252), 3.5f);
        strokeRounded (g, value, withHdrAlpha (accent, 255, 249), 2.5f);
        strokeRounded (g, value, withHdrAlpha (accent.brighter (0.16f), 209, 253), 0.85f);
    }

    // The knob is inset 7 from the ring's outer edge, with its shadow one unit lower.
    const auto k = nonNegative (D - 14.0f);
    const auto kx = cx - R + 7.0f, ky = cy - R + 7.0f;
    g.setColour (juce::Colours::black.withAlpha ((uint8) 61));
    g.fillEllipse (kx, ky + 1.0f, k, k);
    fillVerticalGradient (g, controlFill.brighter (0.025f), controlFill.darker (0.075f), kx + k * 0.5f, ky, ky + k);
    g.fillEllipse (kx, ky, k, k);
    g.setColour (outline.withAlpha ((uint8) 184));
    g.drawEllipse (kx + 0.55f, ky + 0.55f, nonNegative (k - 1.1f), nonNegative (k - 1.1f), 1.1f);

    const auto p = juce::jmax (6.0f, R - 13.0f);
    // Angles run clockwise from twelve o'clock: x uses sin and y uses minus cos. The pointer is R
    // - 13 long, but at least 6.
    const auto ex = cx + std::sin (angle) * p, ey = cy - std::cos (angle) * p;
    const auto pointer = accent.brighter (slider.isMouseOverOrDragging() ? 0.22f : 0.1f);
    // Each row is a glow layer: alpha, the second withHdrAlpha argument and thickness, drawn
    // widest first.
    const struct
    {
        uint8 alpha, hdr;
        float thickness;
    } pointerStrokes[] = { { 9, 250, 4.5f }, { 26, 251, 3.0f }, { 51, 252, 1.9f }, { 255, 249, 1.45f }, { 209, 253, 0.58f } };

    for (const auto& s : pointerStrokes)
    {
        g.setColour (withHdrAlpha (pointer, s.alpha, s.hdr));
        g.drawLine (cx, cy, ex, ey, s.thickness);
    }

    // A hub covers the pointer's inner end.
    fillCentredEllipse (g, withHdrAlpha (pointer, 51, 252), cx, cy, 5.6f);
    fillCentredEllipse (g, withHdrAlpha (pointer, 255, 254), cx, cy, 2.2f);
}

juce::Label* ArvLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    // JUCE's own box decides the colours (with its rules for bar styles); ours takes them over and
    // adds the guard against non-finite text.
    std::unique_ptr<juce::Label> model (LookAndFeel_V4::createSliderTextBox (slider));
    auto label = std::make_unique<ArvSliderValueLabel>();
    label->setJustificationType (model->getJustificationType());
    label->setKeyboardType (juce::TextInputTarget::decimalKeyboard);

    // Only colours the model set explicitly are copied, so the rest fall back to the usual colour
    // lookup.
    for (int id : std::initializer_list<int> { juce::Label::textColourId, juce::Label::backgroundColourId, juce::Label::outlineColourId,
                                               juce::TextEditor::textColourId, juce::TextEditor::backgroundColourId,
                                               juce::TextEditor::outlineColourId, juce::TextEditor::highlightColourId })
        if (model->isColourSpecified (id))
            label->setColour (id, model->findColour (id));

    // This flag makes drawLabel skip the background fill.
    label->getProperties().set (styleProperty::sliderValue, true);

    const auto font = fonts::plain (9.0f);
    // An equal font is not set again; a new one is set and then repainted.
    if (label->getFont() != font)
    {
        label->setFont (font);
        label->repaint();
    }
    label->setOpaque (false);

    // These settings override what was copied above. Backgrounds and outlines always end up
    // transparent and text always uses the palette text, while a copied highlight colour survives.
    for (int id :
         std::initializer_list<int> { juce::Label::backgroundColourId, juce::Label::outlineColourId, juce::TextEditor::backgroundColourId,
                                      juce::TextEditor::outlineColourId, juce::TextEditor::focusedOutlineColourId })
        label->setColour (id, juce::Colours::transparentBlack);
    label->setColour (juce::Label::textColourId, text);
    label->setColour (juce::TextEditor::textColourId, text);

    return label.release();
}

juce::Font ArvLookAndFeel::getSliderPopupFont (juce::Slider&) { return fonts::bold (15.0f); }

//==============================================================================
juce::Font ArvLookAndFeel::getAlertWindowTitleFont() { return fonts::bold (18.0f); }
juce::Font ArvLookAndFeel::getAlertWindowMessageFont() { return fonts::plain (15.0f); }
juce::Font ArvLookAndFeel::getAlertWindowFont() { return fonts::plain (12.0f); }
// Tab text is 60% of the tab bar's height.
juce::Font ArvLookAndFeel::getTabButtonFont (juce::TabBarButton&, float height) { return fonts::plain (height * 0.6f); }

namespace
{
juce::TextLayout layoutTooltip (const juce::String& tipText, Colour colour)
{
    juce::AttributedString s;
    s.setJustification (juce::Justification::centred);
    s.append (tipText, fonts::bold (13.0f), colour);

    juce::TextLayout layout;
    // Lines are balanced at a width of up to 400 units, in bold 13, centred.
    layout.createLayoutWithBalancedLineLengths (s, 400.0f);
    return layout;
}
} // namespace

juce::Rectangle<int> ArvLookAndFeel::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                                       juce::Rectangle<int> parentArea)
{
    // The colour does not change the size, so black is used just for measuring.
    const auto layout = layoutTooltip (tipText, juce::Colours::black);
    // The padding is 14 across and 6 down, while drawTooltip insets the text 6 and 3. This leaves
    // one spare unit on each side horizontally.
    const auto w = (int) (layout.getWidth() + 14.0f), h = (int) (layout.getHeight() + 6.0f);

    // The tip sits right of and below the pointer unless the pointer is in the right or lower half
    // of the parent area, in which case it flips. It is then kept inside that area. With a parent
    // 800 wide and a pointer at x 600, a 100-wide tip starts at x 488.
    return juce::Rectangle<int> (screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24,
                                 screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6, w, h)
        .constrainedWithin (parentArea);
}

void ArvLookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& tipText, int width, int height)
{
    const auto bounds = juce::Rectangle<int> (width, height).toFloat();
    fillRounded (g, findColour (juce::TooltipWindow::backgroundColourId), bounds, 5.0f);
    g.setColour (findColour (juce::TooltipWindow::outlineColourId));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 5.0f, 1.0f);
    // The text is laid out again with the real text colour, inside the same insets
    // getTooltipBounds allowed for.
    layoutTooltip (tipText, findColour (juce::TooltipWindow::textColourId))
        .draw (g, { 6.0f, 3.0f, (float) width - 12.0f, (float) height - 6.0f });
}
} // namespace arv

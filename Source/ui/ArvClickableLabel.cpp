/*
 * A label that paints the fixed logotype in three pieces instead of its own text, and calls
 * onClick on a left-button release that was not a drag. Hit-testing is limited to the width of the
 * label's text plus 8, so clicks beside the word are ignored. drawTextWithHalo gives a piece a
 * glow by drawing it four times, one unit out in each direction, before drawing it on top.
 */
#include "ui/ArvClickableLabel.h"

#include "ui/HdrPaint.h"

#include <cmath>

namespace arv
{
ArvClickableLabel::~ArvClickableLabel()
{
    // The handler usually captures the window; drop it before any of the label goes.
    onClick = nullptr;
}

std::array<juce::String, 3> ArvClickableLabel::logotypeSegments() { return { "Auri", "v", "ale" }; }

void ArvClickableLabel::drawTextWithHalo (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                                          juce::Justification justification, juce::Colour colour, float haloStrength,
                                          float minimumHorizontalScale)
{
    // Only strengths above 0.1 glow: the outer pieces pass 0.035 and get none, the middle one
    // passes 0.18.
    const bool halo = haloStrength > 0.1f;

    if (halo)
    {
        g.setColour (withHdrAlpha (colour, 9, 250));

        // Left, right, up and down one unit each form the ring around the glyphs.
        for (auto offset : { juce::Point<int> (-1, 0), juce::Point<int> (1, 0), juce::Point<int> (0, -1), juce::Point<int> (0, 1) })
            g.drawFittedText (text, area + offset, justification, 1, minimumHorizontalScale);
    }

    // Drawn last so the sharp text sits over its halo.
    g.setColour (withHdrAlpha (colour, 255, halo ? 249 : 248));
    g.drawFittedText (text, area, justification, 1, minimumHorizontalScale);
}

bool ArvClickableLabel::hitTest (int x, int y)
{
    const auto textWidth = getFont().getStringWidthFloat (getText());
    // Text 60.2 units wide accepts x from 0 to 69, over the label's whole height.
    return x >= 0 && x <= (int) std::ceil (textWidth) + 8 && y >= 0 && y < getHeight();
}

void ArvClickableLabel::mouseUp (const juce::MouseEvent& e)
{
    // A drag or a right-button release is not a click.
    if (e.mouseWasDraggedSinceMouseDown() || e.mods.isRightButtonDown())
        return;

    if (onClick != nullptr)
        onClick();
}

void ArvClickableLabel::paint (juce::Graphics& g)
{
    const auto font = getFont();
    const auto segments = logotypeSegments();
    std::array<int, 3> widths {};

    // Rounded up so the next piece starts past the end of this one and the pieces never overlap.
    for (size_t i = 0; i < segments.size(); ++i)
        widths[i] = (int) std::ceil (font.getStringWidthFloat (segments[i]));

    const auto h = getHeight();
    g.setFont (font);

    // One word in three pieces set edge to edge, so the name still reads as one word; only the
    // middle piece is coloured and glows.
    const juce::Colour light (0xfff1f1f3), violet (0xff7c7cf4);
    // Each piece starts at the sum of the rounded widths before it; the boxes are one or two units
    // wider than the text, and the scale of 1.0 keeps the text from being squeezed.
    drawTextWithHalo (g, segments[0], { 0, 0, widths[0] + 1, h }, juce::Justification::centredLeft, light, 0.035f, 1.0f);
    drawTextWithHalo (g, segments[1], { widths[0], 0, widths[1] + 2, h }, juce::Justification::centredLeft, violet, 0.18f, 1.0f);
    drawTextWithHalo (g, segments[2], { widths[0] + widths[1], 0, widths[2] + 2, h }, juce::Justification::centredLeft, light, 0.035f,
                      1.0f);
}
} // namespace arv

/*
 * Paints the fixed-size About panel. It draws a dark rounded body, a gradient header band with an
 * accent bar, the name and maker line, then the description and the HRTF credit separated by thin
 * rules. The texts come from static functions that paint calls and tests can call alone.
 * placementIn computes the rectangle the window gives the panel.
 */
#include "ui/AboutAurivaleComponent.h"

#include "ui/ArvFonts.h"

namespace arv
{
AboutAurivaleComponent::AboutAurivaleComponent()
{
    // The coordinates in paint assume this size.
    setSize (panelWidth, panelHeight);
    setAccessible (true);
    setTitle ("About Aurivale");
    setDescription ("Aurivale software information");
}

juce::String AboutAurivaleComponent::descriptionText()
{
    return "Aurivale lets you monitor multichannel loudspeaker mixes, from stereo up to 9.1.6, on headphones. "
           "Each speaker is rendered binaurally through HRTFs in a virtual room with early reflections and "
           "reverberation, and webcam head tracking keeps the speakers in place as you turn your head.";
}

juce::String AboutAurivaleComponent::hrtfCreditText()
{
    // The set embedded at build time: Debian's libmysofa package ships the measurements, the build equalises them.
    return "MIT KEMAR, normal pinna, diffuse-field equalised - measured by Bill Gardner and Keith Martin at the MIT Media Lab.";
}

// Each axis is placed alone, with a 20-unit margin. For content 1000 and panel 500, the start is
// 250 and the size 500. For content 400, the centred start of -50 is below 20, so it starts at 20
// with size 360. For content 30, the size is 0.
juce::Rectangle<int> AboutAurivaleComponent::placementIn (int contentWidth, int contentHeight) noexcept
{
    const auto place = [] (int content, int panel)
    {
        const auto centred = content / 2 - panel / 2;
        const auto available = juce::jmax (0, content - 40);
        // The upper bound keeps the far edge 20 units in when the centred start would push the
        // panel past it.
        const auto start = centred < 20 ? 20 : juce::jmin (centred, 20 + juce::jmax (0, available - panel));
        return std::pair<int, int> (start, juce::jmin (available, panel));
    };

    const auto [x, w] = place (contentWidth, panelWidth);
    const auto [y, h] = place (contentHeight, panelHeight);
    return { x, y, w, h };
}

void AboutAurivaleComponent::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // The integer width sizes the text boxes and rules that follow the panel's width.
    const auto wi = getWidth();

    g.setColour (juce::Colour (0xff24262a));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 8.0f);

    // The gradient ends at 82 while the band runs to 88, so the band's last rows already match the
    // body colour and blend into it.
    g.setGradientFill (juce::ColourGradient::vertical (juce::Colour (0xff34363b).brighter (0.08f), 0.0f, juce::Colour (0xff24262a), 82.0f));
    g.fillRoundedRectangle (0.0f, 0.0f, w, 88.0f, 8.0f);

    g.setColour (juce::Colour (0xffffa24a));
    g.fillRoundedRectangle (24.0f, 23.0f, 4.0f, 39.0f, 2.0f);

    g.setColour (juce::Colour (0xfff1f1f3));
    g.setFont (fonts::bold (26.0f).withExtraKerningFactor (0.015f));
    g.drawText ("Aurivale", juce::Rectangle<int> (42, 17, 400, 33), juce::Justification::centredLeft, false);

    g.setColour (juce::Colour (0xffa7a9ae));
    g.setFont (fonts::plain (12.5f));
    g.drawText ("by Pellucor v1.0", juce::Rectangle<int> (43, 49, 380, 20), juce::Justification::centredLeft, false);

    g.setColour (juce::Colour (0xfff1f1f3).withAlpha ((juce::uint8) 235));
    g.setFont (fonts::plain (14.0f));
    // At most four lines, each squeezed to no less than 92% width before wrapping changes; the box
    // keeps 25 units of margin on each side.
    g.drawFittedText (descriptionText(), { 25, 101, juce::jmax (0, wi - 50), 76 }, juce::Justification::topLeft, 4, 0.92f);

    g.setColour (juce::Colour (0xff46494d));
    g.fillRect (25, 177, wi - 50, 1);

    g.setColour (juce::Colour (0xffa7a9ae));
    g.setFont (fonts::bold (13.0f));
    g.drawText ("Default HRTF", juce::Rectangle<int> (25, 194, 92, 20), juce::Justification::centredLeft, true);

    g.setColour (juce::Colour (0xfff1f1f3));
    g.setFont (fonts::plain (12.0f));
    // Fixed box from 118 to 473, inside the 500-unit panel, with up to two lines.
    g.drawFittedText (hrtfCreditText(), { 118, 191, 355, 48 }, juce::Justification::topLeft, 2, 0.9f);

    g.setColour (juce::Colour (0xff46494d));
    g.fillRect (25, 247, wi - 50, 1);
}
} // namespace arv

// What the window paints itself: the body, the header band, the page area, the titled section
// panels and the cards behind rows of knobs. Controls paint over all of it.

#include "AurivaleAudioProcessorEditor.h"

#include "ui/ArvFonts.h"
#include "ui/ArvPalette.h"
#include "ui/EditorLayout.h"
#include "ui/HdrPaint.h"

namespace
{
// Opaque ARGB colours shared by the paint methods below; outlineColour is only ever drawn with
// reduced alpha, and controlFill only through darker().
const juce::Colour bodyColour (0xff292b2f);
const juce::Colour headerColour (0xff303237);
const juce::Colour pageColour (0xff24262a);
const juce::Colour outlineColour (0xff46494e);
const juce::Colour controlFill (0xff34363b);
} // namespace

void AurivaleAudioProcessorEditor::paint (juce::Graphics& g)
{
    // Black shows around the surface wherever the window's aspect differs from the surface's.
    g.fillAll (juce::Colours::black);
    // Every coordinate after this point is in the surface's own units, and contentTransform maps
    // them into the window.
    g.addTransform (contentTransform);

    g.setColour (bodyColour);
    g.fillRoundedRectangle (0.5f, 0.5f, 1239.0f, 851.0f, 12.0f);

    // The header band has rounded upper corners only.
    g.setColour (headerColour);
    g.fillRoundedRectangle (0.5f, 0.5f, 1239.0f, 125.0f, 12.0f);
    // This square strip covers the header's lowest 25 units, more than the 12-unit corner radius,
    // so the lower corners come out square.
    g.fillRect (0.5f, 100.0f, 1239.0f, 25.0f);

    g.setColour (pageColour);
    g.fillRoundedRectangle (14.0f, 128.0f, 1212.0f, 710.0f, 9.0f);
    g.setColour (outlineColour.withAlpha ((juce::uint8) 87));
    // The outline sits half a unit inside the fill and is one unit smaller, so the 1-unit stroke
    // stays within the filled area.
    g.drawRoundedRectangle (14.5f, 128.5f, 1211.0f, 709.0f, 9.0f, 1.0f);

    // Panels are drawn in sectionPanels order, so a later panel covers an earlier one wherever
    // they overlap.
    for (const auto& panel : sectionPanels)
        paintSectionPanel (g, panel);

    // Cards come after the panels, so they always lie over them.
    paintControlCards (g);
}

void AurivaleAudioProcessorEditor::paintSectionPanel (juce::Graphics& g, const SectionPanel& panel) const
{
    const auto [x, y, w, h] = std::tuple (panel.bounds.getX(), panel.bounds.getY(), panel.bounds.getWidth(), panel.bounds.getHeight());

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 46));
    // A translucent copy one unit lower shows as a shadow beneath the panel's bottom edge.
    g.fillRoundedRectangle (x, y + 1.0f, w, h, 8.0f);
    g.setColour (pageColour);
    g.fillRoundedRectangle (x, y, w, h, 8.0f);
    g.setColour (outlineColour.withAlpha ((juce::uint8) 87));
    // The jmax calls stop the size going negative for a panel smaller than the inset.
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 8.0f, 1.0f);
    g.setColour (panel.accent.withAlpha ((juce::uint8) 6));
    // The accent line sits one unit inside the outline, and its radius is 7 rather than 8 so it
    // follows the outer curve.
    g.drawRoundedRectangle (x + 1.5f, y + 1.5f, juce::jmax (w - 3.0f, 0.0f), juce::jmax (h - 3.0f, 0.0f), 7.0f, 1.0f);

    // Badge, dot and title are centred together over the panel.
    const auto font = arv::fonts::bold (10.5f);
    const auto tw = font.getStringWidthFloat (panel.title);
    // The 13 units are the dot and the gap before the title. For tw = 60, x = 0 and w = 200: left
    // = 100 − 36.5 = 63.5, and the title starts at 76.5.
    const auto left = x + w / 2.0f - (tw + 13.0f) / 2.0f;

    g.setColour (arv::withHdrAlpha (panel.accent, 26, 251));
    // The badge runs from 2 units left of the dot to 2 units past its right edge (left − 2 to left
    // + 9).
    g.fillRoundedRectangle (left - 2.0f, y + 6.0f, 11.0f, 9.0f, 3.0f);
    g.setColour (arv::withHdrAlpha (panel.accent, 255, 246));
    g.fillRoundedRectangle (left, y + 8.0f, 7.0f, 5.0f, 1.5f);
    g.setColour (arv::withHdrAlpha (arv::palette::mutedText, 255, 248));
    g.setFont (font);
    // The box is 2 units wider than the measured text so the ellipsis flag does not shorten the
    // title. It is 21 units tall, and the text is centred vertically in it.
    g.drawText (panel.title, juce::Rectangle<float> (left + 13.0f, y, tw + 2.0f, 21.0f), juce::Justification::centredLeft, true);
}

void AurivaleAudioProcessorEditor::paintControlCards (juce::Graphics& g) const
{
    // cardRows turns controlCards into rows, each with its bounds and the x positions of its
    // dividers.
    for (const auto& row : arv::editorLayout::cardRows (controlCards))
    {
        const auto r = row.bounds;
        g.setColour (controlFill.darker (0.09f));
        g.fillRoundedRectangle (r, 4.0f);
        g.setColour (outlineColour.withAlpha ((juce::uint8) 41));
        g.drawRoundedRectangle (r.getX() + 0.4f, r.getY() + 0.4f, juce::jmax (r.getWidth() - 0.8f, 0.0f),
                                juce::jmax (r.getHeight() - 0.8f, 0.0f), 4.0f, 0.8f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 5));
        // A faint highlight along the top edge stops 7 units short of each end, clear of the
        // 4-unit corners.
        g.drawLine (r.getX() + 7.0f, r.getY() + 1.0f, r.getRight() - 7.0f, r.getY() + 1.0f, 1.0f);

        for (auto xd : row.dividerXs)
        {
            const auto top = r.getY() + 7.0f, bottom = r.getBottom() - 7.0f;
            // The gradient runs from top to bottom and is transparent at both ends. It reaches
            // alpha 26 at 18% and 82%, and peaks at 87 in the middle.
            juce::ColourGradient gradient (arv::palette::mutedText.withAlpha ((juce::uint8) 0), xd, top,
                                           arv::palette::mutedText.withAlpha ((juce::uint8) 0), xd, bottom, false);
            gradient.addColour (0.18, arv::palette::mutedText.withAlpha ((juce::uint8) 26));
            gradient.addColour (0.5, arv::palette::mutedText.withAlpha ((juce::uint8) 87));
            gradient.addColour (0.82, arv::palette::mutedText.withAlpha ((juce::uint8) 26));
            g.setGradientFill (gradient);
            // The 1-unit rectangle is centred on xd, and its height of r.getHeight() − 14 matches
            // the 7-unit margins above.
            g.fillRect (juce::Rectangle<float> (xd - 0.5f, top, 1.0f, r.getHeight() - 14.0f));
        }
    }
}

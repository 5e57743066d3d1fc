/*
 * Turns linear block peaks into dB levels and a peak hold, and draws them as two segmented bars
 * under a readout. setLevels and mouseDown only update the stored levels and then call
 * repaintIfChanged. That method compares an Appearance snapshot (lit segment counts and readout
 * text) with the last one shown and repaints only when it differs. paint recomputes the same
 * values from the stored levels.
 */
#include "StereoLevelMeterComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"
#include "HdrPaint.h"

#include <cmath>

namespace arv
{
namespace
{
constexpr int greenIndex = 12;
constexpr int amberIndex = 5;
constexpr int redIndex = 8;
} // namespace

// shown starts as the silent appearance, so a first setLevels with silence repaints nothing.
StereoLevelMeterComponent::StereoLevelMeterComponent() { shown = getAppearance(); }

float StereoLevelMeterComponent::gainToDecibels (float magnitude) noexcept
{
    // A non-finite peak means the audio path is already broken; the meter shows silence rather
    // than a readout of "inf" or "nan" that would stay in the hold until a click.
    if (! std::isfinite (magnitude) || ! (magnitude > 0.000001f))
        return silenceDb;

    // A peak of 0.5 gives about -6.02 dB and 1.0 gives 0 dB; peaks above 1.0 give positive values.
    return 20.0f * std::log10 (magnitude);
}

int StereoLevelMeterComponent::litSegmentsFor (float levelDb) noexcept
{
    // -60 dB or below lights nothing and 0 dB or above lights all thirteen segments; -6 dB gives
    // 0.9 * 13 = 11.7, so 12 segments.
    const auto fraction = juce::jlimit (0.0f, 1.0f, (levelDb + 60.0f) / 60.0f);
    return juce::roundToInt ((float) numSegments * fraction);
}

juce::String StereoLevelMeterComponent::readoutFor (float peakHoldDb)
{
    // Silence (-100) and any level at -99.5 or lower show "-inf"; -6.02 reads "-6.0 dB".
    if (peakHoldDb <= -99.5f)
        return "-inf";

    return juce::String (peakHoldDb, 1) + " dB";
}

int StereoLevelMeterComponent::segmentPaletteIndex (int segment) noexcept
{
    // Segments 0 to 8 take the first colour, 9 and 10 the second, and 11 and 12 the third.
    if (segment <= 8)
        return greenIndex;
    if (segment <= 10)
        return amberIndex;
    return redIndex;
}

bool StereoLevelMeterComponent::setLevels (float left, float right)
{
    leftDb = gainToDecibels (std::abs (left));
    rightDb = gainToDecibels (std::abs (right));
    // The hold only rises here; mouseDown is the one place that lowers it.
    peakHoldDb = juce::jmax (peakHoldDb, leftDb, rightDb);
    return repaintIfChanged();
}

StereoLevelMeterComponent::Appearance StereoLevelMeterComponent::getAppearance() const
{
    return { litSegmentsFor (leftDb), litSegmentsFor (rightDb), readoutFor (peakHoldDb) };
}

void StereoLevelMeterComponent::mouseDown (const juce::MouseEvent&)
{
    // Clearing repaints only if the readout changes, so not when it already shows "-inf".
    peakHoldDb = silenceDb;
    repaintIfChanged();
}

bool StereoLevelMeterComponent::repaintIfChanged()
{
    auto now = getAppearance();
    if (now == shown)
        return false;

    shown = std::move (now);
    repaint();
    return true;
}

void StereoLevelMeterComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto bounds = getLocalBounds().toFloat();

    g.setColour (palette::colour (13).darker (0.06f));
    g.fillRoundedRectangle (bounds, 4.0f);
    g.setColour (palette::colour (2).withAlpha ((juce::uint8) 133));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 4.0f, 0.7f);

    g.setColour (palette::colour (4));
    g.setFont (fonts::bold (9.5f));
    g.drawText (readoutFor (peakHoldDb), juce::Rectangle<int> (0, 0, w, juce::jmin (h, 15)), juce::Justification::centred, true);

    // t is the height inside 3-pixel margins above and below, m the readout row of at most 15
    // pixels, and u the width inside 5-pixel side margins. At 60 by 120 pixels: t 114, m 15, u 50,
    // left bar 23 wide, gap 3, right bar 24, both 99 high from y 18.
    const auto t = juce::jmax (0, h - 6);
    const auto m = juce::jmin (t, 15);
    const auto u = juce::jmax (0, w - 10);
    // Integer division toward zero, so a meter narrower than 13 pixels has no room for bars.
    const auto leftWidth = juce::jlimit (0, u, (w - 13) / 2);
    const auto gap = juce::jmin (u - leftWidth, 3);
    const auto barHeight = t - m;

    drawMeterBar (g, { 5, m + 3, leftWidth, barHeight }, leftDb);
    drawMeterBar (g, { 5 + leftWidth + gap, m + 3, u - leftWidth - gap, barHeight }, rightDb);
}

void StereoLevelMeterComponent::drawMeterBar (juce::Graphics& g, juce::Rectangle<int> bar, float levelDb) const
{
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 133));
    g.fillRoundedRectangle (bar.toFloat(), 2.0f);

    const auto lit = litSegmentsFor (levelDb);
    // Thirteen segments and twelve 2-pixel gaps fill the bar, so the 24 pixels of gaps come off
    // first. A 99-pixel bar gives 75 / 13 = 5-pixel segments and leaves 10 pixels unused at the
    // top.
    const auto segmentHeight = juce::jmax (1, (bar.getHeight() - 24) / numSegments);

    for (int i = 0; i < numSegments; ++i)
    {
        const auto colour = palette::colour (segmentPaletteIndex (i));
        const auto hdrByte = (juce::uint8) (i <= 10 ? 246 : 247);
        // Lit segments take the full colour; unlit ones stay faintly visible at an alpha of 26 out
        // of 255.
        g.setColour (i < lit ? withHdrAlpha (colour, 255, hdrByte) : colour.withAlpha ((juce::uint8) 26));

        // Segment i sits i segments and i gaps above the bar's bottom edge, so segment 0 is at the
        // bottom.
        const auto top = bar.getY() + bar.getHeight() - 2 * i - (i + 1) * segmentHeight;
        g.fillRoundedRectangle (juce::Rectangle<float> ((float) bar.getX() + 1.0f, (float) top, (float) juce::jmax (1, bar.getWidth() - 2),
                                                        (float) segmentHeight),
                                1.0f);
    }
}
} // namespace arv

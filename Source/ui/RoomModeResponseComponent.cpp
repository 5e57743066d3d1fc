/*
 * Draws the left, centre and right room-response curves. setData sanitises each incoming snapshot
 * and repaints only when it differs from the stored one. paint lays out a PlotMapping from the
 * component's size, then draws the dB and frequency grids, a legend of the valid curves, and each
 * valid curve as stacked strokes, finishing with the summary line. While the HDR paint flags are
 * set, those strokes and the title use reserved alpha bytes. buildCurvePath clips each curve to a
 * band one pixel inside the ±12 dB edges.
 */
#include "RoomModeResponseComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"
#include "HdrPaint.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace arv
{
namespace
{
// Palette indices, one per curve in the same order as curveLetters, which labels the legend.
constexpr int curvePaletteIndex[numRoomResponseCurves] = { 10, 6, 9 }; // left, centre, right
const char* const curveLetters[numRoomResponseCurves] = { "L", "C", "R" };
} // namespace

RoomModeResponseComponent::PlotMapping RoomModeResponseComponent::PlotMapping::forSize (int width, int height,
                                                                                        float maxFrequencyHz) noexcept
{
    // Fixed margins for the labels and title are taken off the size, clamped at 0 so a small
    // component gives 0 rather than a negative extent.
    const auto q = (float) juce::jmax (0, width - 62);
    const auto r = (float) juce::jmax (0, height - 40);
    PlotMapping mapping;
    // A further 5 px (4 px in height) is removed, never more than what is left. Width 100 gives q
    // 38 and plotWidth 33; width 64 gives q 2 and plotWidth 0, which canDraw rejects.
    mapping.plotWidth = q - juce::jmin (q, 5.0f);
    mapping.plotHeight = r - juce::jmin (r, 4.0f);
    // Kept within 21..500 Hz so frequencyToX never divides by log(1) = 0.
    mapping.maxFrequencyHz = juce::jlimit (minMaxFrequencyHz, maxMaxFrequencyHz, maxFrequencyHz);
    return mapping;
}

float RoomModeResponseComponent::PlotMapping::frequencyToX (float frequencyHz) const noexcept
{
    // Log axis: 20 Hz maps to left and maxFrequencyHz to left + plotWidth. With a maximum of 320,
    // 80 Hz lies halfway, since log(4) / log(16) = 0.5.
    return left + plotWidth * std::log (frequencyHz / 20.0f) / std::log (maxFrequencyHz / 20.0f);
}

float RoomModeResponseComponent::PlotMapping::pointX (int pointIndex) const noexcept
{
    // Point 0 sits at left and the last point at the plot's right edge, evenly spaced between.
    return left + plotWidth * (float) pointIndex / (float) (numRoomResponsePoints - 1);
}

RoomModeResponseComponent::RoomModeResponseComponent()
{
    for (auto& curve : data.curveDb)
        curve.fill (0.0f);
    data.valid.fill (false);
    data.modeGain = 0.0f;
    data.pathCount = 0;
    // Matches PlotMapping's default, and is the fallback sanitised uses when the first snapshot's
    // maximum is non-finite.
    data.maxFrequencyHz = 320.0f;
}

juce::Path RoomModeResponseComponent::buildCurvePath (const std::array<float, numRoomResponsePoints>& curveDb, const PlotMapping& mapping)
{
    juce::Path path;
    // The band edges sit one pixel's worth of dB inside ±12. With plotHeight 240, one pixel is 0.1
    // dB, so lo = -11.9 and hi = 11.9.
    const auto onePixelDb = 2.0f * rangeDb / juce::jmax (1.0f, mapping.plotHeight);
    const auto lo = -rangeDb + onePixelDb;
    const auto hi = rangeDb - onePixelDb;

    // havePrevious means a finite point came just before; previousInside means it lay in the band;
    // segmentOpen means the path has a subpath that this point can extend.
    bool havePrevious = false, previousInside = false, segmentOpen = false;
    float previousValue = 0.0f, previousX = 0.0f;

    for (int i = 0; i < numRoomResponsePoints; ++i)
    {
        const auto v = curveDb[(size_t) i];
        const auto x = mapping.pointX (i);

        if (! std::isfinite (v))
        {
            // A point the model could not compute is a gap, not a crossing of the band.
            segmentOpen = false;
            havePrevious = false;
            continue;
        }

        const auto y = mapping.dbToY (v);
        const auto inside = lo <= v && v <= hi;

        // The curve crossed a band edge between the previous point and this one; the crossing
        // point is interpolated linearly in dB.
        if (havePrevious && previousInside != inside)
        {
            // The crossing is at the lower edge when either value is below lo, otherwise at the
            // upper edge.
            const auto level = (previousValue < lo || v < lo) ? lo : hi;
            // v - previousValue is never zero here, because one value is inside the band and the
            // other is not. For example, going from 10 to 14 with hi 11.9 gives t = 1.9 / 4 =
            // 0.475.
            const auto t = juce::jlimit (0.0f, 1.0f, (level - previousValue) / (v - previousValue));
            // Each segment that runs out of the band ends one pixel inside the plot's edge.
            const juce::Point<float> crossing { previousX + (x - previousX) * t,
                                                level == lo ? mapping.bottom() - 1.0f : PlotMapping::top + 1.0f };

            // Leaving the band ends the subpath at the crossing; entering it starts a new subpath
            // at the crossing and draws on to this point.
            if (previousInside)
            {
                path.lineTo (crossing);
                segmentOpen = false;
            }
            else
            {
                path.startNewSubPath (crossing);
                path.lineTo (x, y);
                segmentOpen = true;
            }
        }
        else if (inside)
        {
            // Inside for both points, or a first point inside: extend the open subpath, or start
            // one after a gap.
            if (segmentOpen)
                path.lineTo (x, y);
            else
                path.startNewSubPath (x, y);
            segmentOpen = true;
        }
        else
        {
            // Outside for both points draws nothing; the next crossing starts afresh.
            segmentOpen = false;
        }

        havePrevious = true;
        previousInside = inside;
        previousValue = v;
        previousX = x;
    }

    return path;
}

juce::String RoomModeResponseComponent::summaryText (const RoomResponseSnapshot& snapshot)
{
    // Written as a negated comparison so that a NaN or negative gain also reads Bypassed; any gain
    // up to 0.00001 counts as off.
    if (! (snapshot.modeGain > 0.00001f))
        return "Bypassed";

    std::ostringstream frequency;
    frequency << snapshot.maxFrequencyHz; // at most six significant digits: 320, 187.5
    // The gain shows two decimals: 12 paths, gain 1.5 and max 320 read "12 paths  |  1.50x  |  max
    // 320 Hz".
    return juce::String (snapshot.pathCount) + " paths  |  " + juce::String (snapshot.modeGain, 2) + "x  |  max " +
           juce::String (frequency.str()) + " Hz";
}

std::array<int, 5> RoomModeResponseComponent::frequencyLabels (float maxFrequencyHz) noexcept
{
    std::array<int, 5> labels {};
    for (int i = 0; i < 5; ++i)
        labels[(size_t) i] = juce::roundToInt (20.0 * std::pow ((double) maxFrequencyHz / 20.0, i / 4.0));
    return labels;
}

RoomResponseSnapshot RoomModeResponseComponent::sanitised (const RoomResponseSnapshot& snapshot, float fallbackMaxHz) noexcept
{
    auto result = snapshot;
    // setData passes the maximum currently shown as the fallback, so a snapshot with a non-finite
    // maximum keeps the axis as it is.
    const auto maxHz = std::isfinite (snapshot.maxFrequencyHz) ? snapshot.maxFrequencyHz : fallbackMaxHz;
    result.maxFrequencyHz = juce::jlimit (minMaxFrequencyHz, maxMaxFrequencyHz, maxHz);
    if (! std::isfinite (result.modeGain))
        result.modeGain = 0.0f;
    result.pathCount = juce::jmax (0, result.pathCount);
    return result;
}

// maxFrequencyHz and pathCount compare by value, which suffices after sanitised has made the
// maximum finite.
bool RoomModeResponseComponent::sameSnapshot (const RoomResponseSnapshot& a, const RoomResponseSnapshot& b) noexcept
{
    // Bitwise on the curves, so a NaN point compares equal to itself and does not repaint forever.
    return std::memcmp (a.curveDb.data(), b.curveDb.data(), sizeof (a.curveDb)) == 0 && a.valid == b.valid &&
           std::memcmp (&a.modeGain, &b.modeGain, sizeof (float)) == 0 && a.maxFrequencyHz == b.maxFrequencyHz &&
           a.pathCount == b.pathCount;
}

bool RoomModeResponseComponent::setData (const RoomResponseSnapshot& snapshot)
{
    // Sanitised before comparing, so snapshots that differ only in what sanitised corrects cause
    // no repaint.
    const auto next = sanitised (snapshot, data.maxFrequencyHz);
    if (sameSnapshot (next, data))
        return false;

    data = next;
    repaint();
    return true;
}

void RoomModeResponseComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto bounds = getLocalBounds().toFloat();

    g.setColour (palette::colour (13).darker (0.035f));
    g.fillRoundedRectangle (bounds, 10.0f);
    g.setColour (palette::colour (2).withAlpha ((juce::uint8) 87));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 10.0f, 1.0f);

    // The title uses alpha 255 normally and reserved byte 248 while the HDR paint flags are set;
    // hdrAlphaTable gives that byte alpha 1 and gain 2.5.
    g.setColour (withHdrAlpha (palette::colour (1), 255, 248));
    g.setFont (fonts::bold (11.5f));
    g.drawText ("L / C / R Room Response", juce::Rectangle<int> (6, 0, juce::jmax (0, w - 12), juce::jmin (h, 18)),
                juce::Justification::centredLeft, true);

    const auto mapping = PlotMapping::forSize (w, h, data.maxFrequencyHz);
    // A component too small for a plot shows only its frame and title.
    if (! mapping.canDraw())
        return;

    const auto left = PlotMapping::left;

    g.setFont (fonts::plain (9.0f));
    // Grid lines run every 6 dB from -12 to +12, with the 0 dB line in its own colour. The labels
    // are right-aligned in a column that ends at x 28, just left of the plot at 31.
    for (int v = -12; v <= 12; v += 6)
    {
        const auto y = juce::roundToInt (mapping.dbToY ((float) v));
        g.setColour (palette::colour (v == 0 ? 2 : 14));
        g.fillRect (juce::Rectangle<float> (left, (float) y, mapping.plotWidth, 1.0f));
        g.setColour (palette::colour (4));
        g.drawText ((v > 0 ? "+" : "") + juce::String (v), juce::Rectangle<int> (1, y - 6, 27, 12), juce::Justification::centredRight,
                    false);
    }

    const auto labels = frequencyLabels (mapping.maxFrequencyHz);
    for (int i = 0; i < 5; ++i)
    {
        // Recomputed in float for placement, while the labels come rounded from frequencyLabels.
        // The grid line is snapped to a whole pixel, but its label is centred on the exact x.
        const auto f = 20.0f * std::pow (mapping.maxFrequencyHz / 20.0f, (float) i / 4.0f);
        const auto x = mapping.frequencyToX (f);
        g.setColour (palette::colour (14));
        g.fillRect (juce::Rectangle<float> ((float) juce::roundToInt (x), PlotMapping::top, 1.0f, mapping.plotHeight));
        g.setColour (palette::colour (4));
        g.drawText (juce::String (labels[(size_t) i]), juce::Rectangle<float> (x - 17.0f, mapping.bottom(), 34.0f, 13.0f),
                    juce::Justification::centred, false);
    }

    {
        // The legend sits in the top right, at most 126 px wide. Each valid curve gets a cell of
        // up to 28 px holding a short colour line and its letter; skipped curves take no space.
        const auto m = juce::jmin (w, 126);
        auto x = (float) (w - m + 3);
        auto room = (float) juce::jmax (0, m - 6);
        for (int c = 0; c < numRoomResponseCurves; ++c)
        {
            if (! data.valid[(size_t) c])
                continue;
            // room shrinks by each cell, so in a narrow component later cells get narrower, down
            // to zero width.
            const auto cell = juce::jmin (room, 28.0f);
            g.setColour (palette::colour (curvePaletteIndex[c]));
            g.drawLine (x, 9.0f, x + 8.0f, 9.0f, 2.0f);
            g.setColour (palette::colour (4));
            g.drawText (curveLetters[c], juce::Rectangle<float> (x, 0.0f, cell, (float) juce::jmin (h, 18)), juce::Justification::centred,
                        false);
            x += cell;
            room -= cell;
        }
    }

    const juce::PathStrokeType::JointStyle joint = juce::PathStrokeType::mitered;
    const juce::PathStrokeType::EndCapStyle cap = juce::PathStrokeType::butt;
    for (int c = 0; c < numRoomResponseCurves; ++c)
    {
        if (! data.valid[(size_t) c])
            continue;

        // Rebuilt on every paint from the stored curve.
        const auto path = buildCurvePath (data.curveDb[(size_t) c], mapping);
        const auto colour = palette::colour (curvePaletteIndex[c]);
        // Five strokes, from wide and faint to thin and bright, build a glow. While the HDR flags
        // are set, their alphas become reserved bytes 250, 251, 252, 249 and 253, which a
        // converting renderer draws with the table's alpha and gain.
        g.setColour (withHdrAlpha (colour, 9, 250));
        g.strokePath (path, { 4.25f, joint, cap });
        g.setColour (withHdrAlpha (colour, 26, 251));
        g.strokePath (path, { 3.25f, joint, cap });
        g.setColour (withHdrAlpha (colour, 51, 252));
        g.strokePath (path, { 2.25f, joint, cap });
        g.setColour (withHdrAlpha (colour, 255, 249));
        g.strokePath (path, { 1.25f, joint, cap });
        g.setColour (withHdrAlpha (colour.brighter (0.12f), 209, 253));
        g.strokePath (path, { 0.48f, joint, cap });
    }

    // The summary sits in the bottom right, at most 150 px wide and 16 px tall, inset 4 px on each
    // side.
    const auto n = juce::jmin (w, 150);
    const auto band = juce::jmin (h, 16);
    g.setColour (palette::colour (4));
    g.setFont (fonts::plain (9.5f));
    g.drawText (summaryText (data), juce::Rectangle<int> (w - n + 4, h - band, juce::jmax (0, n - 8), band),
                juce::Justification::centredRight, true);
}
} // namespace arv

#include "ViewTestSupport.h"
#include "ui/RoomModeResponseComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int graphWidth = 400, graphHeight = 240;

bool isOrange (juce::Colour c) { return (int) c.getRed() - (int) c.getBlue() > 40; }

/** A left curve at 0 dB that rises (or falls) to `peakDb` over its middle third. */
RoomResponseSnapshot snapshotWithExcursion (float peakDb)
{
    RoomResponseSnapshot s;
    s.valid = { true, false, false };
    s.modeGain = 1.0f;
    s.pathCount = 14;
    s.maxFrequencyHz = 320.0f;
    for (int i = 0; i < numRoomResponsePoints; ++i)
        s.curveDb[0][(size_t) i] = (i >= 64 && i < 128) ? peakDb : 0.0f;
    return s;
}
} // namespace

TEST (RoomModeResponse, CurvesBeyondTwelveDecibelsStayInsideThePlot)
{
    struct Case
    {
        float peakDb;
        bool above;
    };

    for (const auto c : { Case { 20.0f, true }, Case { -20.0f, false }, Case { 1.0e6f, true } })
    {
        RoomModeResponseComponent graph;
        graph.setSize (graphWidth, graphHeight);
        graph.setData (snapshotWithExcursion (c.peakDb));

        const auto mapping = RoomModeResponseComponent::PlotMapping::forSize (graphWidth, graphHeight, 320.0f);
        const auto plotTop = (int) RoomModeResponseComponent::PlotMapping::top;
        const auto plotBottom = (int) mapping.bottom();
        const auto image = snapshotOf (graph);

        // The curve is drawn at all (0 dB lies inside the band)...
        EXPECT_GT (countPixels (image, { 31, plotTop + 2, (int) mapping.plotWidth, plotBottom - plotTop - 4 }, isOrange), 50);

        // ...and no curve pixel lies beyond the plot's edge. The legend at the top right is orange
        // by design, so the band above the plot is checked left of it.
        const auto outside = c.above ? juce::Rectangle<int> (0, 0, graphWidth - 127, plotTop)
                                     : juce::Rectangle<int> (0, plotBottom + 1, graphWidth, graphHeight - plotBottom - 1);
        EXPECT_EQ (countPixels (image, outside, isOrange), 0) << "peak " << c.peakDb;

        const auto bounds = RoomModeResponseComponent::buildCurvePath (graph.getData().curveDb[0], mapping).getBounds();
        EXPECT_GE (bounds.getY(), RoomModeResponseComponent::PlotMapping::top + 1.0f - 1.0e-3f);
        EXPECT_LE (bounds.getBottom(), mapping.bottom() - 1.0f + 1.0e-3f);
    }
}

TEST (RoomModeResponse, CurveLeavesAGapWhereItIsOutOfBandOrNotANumber)
{
    const auto mapping = RoomModeResponseComponent::PlotMapping::forSize (graphWidth, graphHeight, 320.0f);
    std::array<float, numRoomResponsePoints> curve {};
    curve[100] = std::numeric_limits<float>::quiet_NaN();

    // A NaN point splits the curve in two pieces and puts nothing non-finite into the path.
    const auto path = RoomModeResponseComponent::buildCurvePath (curve, mapping);
    const auto bounds = path.getBounds();
    EXPECT_TRUE (std::isfinite (bounds.getX()) && std::isfinite (bounds.getY()) && std::isfinite (bounds.getWidth()));
    int subPaths = 0;
    for (juce::Path::Iterator it (path); it.next();)
        if (it.elementType == juce::Path::Iterator::startNewSubPath)
            ++subPaths;
    EXPECT_EQ (subPaths, 2);

    // Two neighbours outside on opposite sides draw nothing between them.
    curve.fill (20.0f);
    for (size_t i = 0; i < curve.size(); i += 2)
        curve[i] = -20.0f;
    EXPECT_TRUE (RoomModeResponseComponent::buildCurvePath (curve, mapping).getBounds().isEmpty());
}

TEST (RoomModeResponse, NoValidCurveDrawsNoCurveOrLegend)
{
    RoomModeResponseComponent graph;
    graph.setSize (graphWidth, graphHeight);
    auto s = snapshotWithExcursion (3.0f);
    s.valid = { false, false, false };
    graph.setData (s);
    EXPECT_EQ (countPixels (snapshotOf (graph), { 0, 0, graphWidth, graphHeight }, [] (juce::Colour c) { return chroma (c) > 30; }), 0);

    // The same data with one valid curve does draw coloured pixels, so the check above can fail.
    s.valid = { false, true, false };
    graph.setData (s);
    EXPECT_GT (countPixels (snapshotOf (graph), { 0, 0, graphWidth, graphHeight }, [] (juce::Colour c) { return chroma (c) > 30; }), 50);
}

TEST (RoomModeResponse, SummaryTexts)
{
    struct Case
    {
        float modeGain;
        int paths;
        float maxHz;
        const char* text;
    };
    const Case cases[] = {
        { 0.0f, 14, 320.0f, "Bypassed" },
        { 0.00001f, 14, 320.0f, "Bypassed" },
        { 0.5f, 14, 320.0f, "14 paths  |  0.50x  |  max 320 Hz" },
        { 2.4f, 14, 320.0f, "14 paths  |  2.40x  |  max 320 Hz" },
        { 1.0f, 3, 187.5f, "3 paths  |  1.00x  |  max 187.5 Hz" },
        { std::numeric_limits<float>::quiet_NaN(), 3, 320.0f, "Bypassed" },
    };

    for (const auto& c : cases)
    {
        RoomModeResponseComponent graph;
        RoomResponseSnapshot s;
        s.modeGain = c.modeGain;
        s.pathCount = c.paths;
        s.maxFrequencyHz = c.maxHz;
        graph.setData (s);
        EXPECT_EQ (RoomModeResponseComponent::summaryText (graph.getData()), juce::String (c.text));
    }
}

TEST (RoomModeResponse, FrequencyLabels)
{
    using Labels = std::array<int, 5>;
    EXPECT_EQ (RoomModeResponseComponent::frequencyLabels (320.0f), (Labels { 20, 40, 80, 160, 320 }));
    EXPECT_EQ (RoomModeResponseComponent::frequencyLabels (500.0f), (Labels { 20, 45, 100, 224, 500 }));
}

TEST (RoomModeResponse, MaximumFrequencyIsKeptWhereTheAxisHasWidth)
{
    struct Case
    {
        float given;
        float kept;
    };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // 20 Hz would make the axis zero wide (ln 1); NaN keeps the value shown before (320).
    for (const auto c : { Case { 20.0f, 21.0f }, Case { 0.0f, 21.0f }, Case { -5.0f, 21.0f }, Case { 1000.0f, 500.0f },
                          Case { nan, 320.0f }, Case { 187.5f, 187.5f } })
    {
        RoomModeResponseComponent graph;
        graph.setSize (graphWidth, graphHeight);
        RoomResponseSnapshot s;
        s.valid = { true, true, true };
        s.maxFrequencyHz = c.given;
        graph.setData (s);
        EXPECT_EQ (graph.getData().maxFrequencyHz, c.kept) << c.given;

        const auto mapping = RoomModeResponseComponent::PlotMapping::forSize (graphWidth, graphHeight, graph.getData().maxFrequencyHz);
        EXPECT_NEAR (mapping.frequencyToX (graph.getData().maxFrequencyHz), 31.0f + mapping.plotWidth, 1.0e-3f);
        EXPECT_GT (countPixels (snapshotOf (graph), { 0, 0, graphWidth, graphHeight }, [] (juce::Colour px) { return chroma (px) > 30; }),
                   50);
    }
}

TEST (RoomModeResponse, RepaintsOnlyForADifferentSnapshot)
{
    RoomModeResponseComponent graph;
    auto s = snapshotWithExcursion (3.0f);
    s.curveDb[1][7] = std::numeric_limits<float>::quiet_NaN();

    EXPECT_TRUE (graph.setData (s));
    EXPECT_FALSE (graph.setData (s)); // recomputed with the same inputs; the NaN point compares equal to itself

    s.curveDb[0][100] += 0.25f;
    EXPECT_TRUE (graph.setData (s));
    s.valid[2] = true;
    EXPECT_TRUE (graph.setData (s));
    EXPECT_FALSE (graph.setData (s));
}

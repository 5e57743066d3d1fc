#include "ViewTestSupport.h"
#include "ui/StereoLevelMeterComponent.h"

#include <gtest/gtest.h>

#include <limits>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int meterWidth = 40, meterHeight = 140;

/** Lit segments of one bar, read from the pixels at each segment's centre (bottom segment first). */
int litSegmentsInSnapshot (const juce::Image& image, int barCentreX)
{
    // The bars start 18 px down and are 119 px high in a 40 x 140 meter; segments are 7 px with 2 px gaps.
    const auto barBottom = 18 + 119;
    int lit = 0;
    for (int i = 0; i < StereoLevelMeterComponent::numSegments; ++i)
    {
        const auto centreY = barBottom - 2 * i - (i + 1) * 7 + 3;
        const auto pixel = image.getPixelAt (barCentreX, centreY);
        const auto bright = std::max ({ pixel.getRed(), pixel.getGreen(), pixel.getBlue() }) > 120;
        if (bright)
        {
            EXPECT_EQ (lit, i) << "segment " << i << " lit above an unlit one";
            ++lit;
        }
    }
    return lit;
}
} // namespace

TEST (StereoLevelMeter, LevelsLightSegmentsAndSetTheReadout)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        float level;
        int lit;
        const char* readout;
    };
    const Case cases[] = {
        { 0.0f, 0, "-inf" },      { 1.0f, 13, "0.0 dB" },  { 0.5f, 12, "-6.0 dB" }, { 0.001f, 0, "-60.0 dB" },
        { -0.5f, 12, "-6.0 dB" }, { 1.41f, 13, "3.0 dB" }, { nan, 0, "-inf" },      { inf, 0, "-inf" },
    };

    for (const auto& c : cases)
    {
        StereoLevelMeterComponent meter;
        meter.setSize (meterWidth, meterHeight);
        meter.setLevels (c.level, c.level);

        const auto image = snapshotOf (meter);
        EXPECT_EQ (litSegmentsInSnapshot (image, 11), c.lit) << "left bar, level " << c.level;
        EXPECT_EQ (litSegmentsInSnapshot (image, 27), c.lit) << "right bar, level " << c.level;
        EXPECT_EQ (meter.getAppearance().readout, juce::String (c.readout)) << "level " << c.level;
    }
}

TEST (StereoLevelMeter, BarsFollowTheirOwnChannel)
{
    StereoLevelMeterComponent meter;
    meter.setSize (meterWidth, meterHeight);
    meter.setLevels (1.0f, 0.0f);

    const auto image = snapshotOf (meter);
    EXPECT_EQ (litSegmentsInSnapshot (image, 11), 13);
    EXPECT_EQ (litSegmentsInSnapshot (image, 27), 0);
}

TEST (StereoLevelMeter, HoldKeepsThePeakUntilAClick)
{
    StereoLevelMeterComponent meter;
    meter.setSize (meterWidth, meterHeight);

    meter.setLevels (0.5f, 0.1f);
    meter.setLevels (0.01f, 0.01f);
    EXPECT_EQ (meter.getAppearance().readout, "-6.0 dB");

    for (const auto mods : { leftButton(), rightButton() })
    {
        meter.setLevels (0.5f, 0.1f);
        meter.mouseDown (mouseEventAt (meter, { 20.0f, 60.0f }, mods));
        EXPECT_EQ (meter.getAppearance().readout, "-inf");
        // The bars still show the last levels; only the hold was cleared.
        EXPECT_EQ (litSegmentsInSnapshot (snapshotOf (meter), 11), 12);
    }

    meter.setLevels (0.01f, 0.01f);
    EXPECT_EQ (meter.getAppearance().readout, "-40.0 dB");
}

TEST (StereoLevelMeter, RepaintsOnlyWhenWhatItShowsChanges)
{
    StereoLevelMeterComponent meter;
    meter.setSize (meterWidth, meterHeight);

    EXPECT_TRUE (meter.setLevels (0.5f, 0.25f));
    EXPECT_FALSE (meter.setLevels (0.5f, 0.25f));  // the same peaks on the next tick
    EXPECT_FALSE (meter.setLevels (-0.5f, 0.25f)); // the same magnitude
    EXPECT_TRUE (meter.setLevels (0.26f, 0.25f));  // the left bar drops two segments
    EXPECT_FALSE (meter.setLevels (0.25f, 0.25f)); // within the same segment, hold unchanged

    meter.mouseDown (mouseEventAt (meter, { 20.0f, 60.0f }, leftButton()));
    EXPECT_TRUE (meter.setLevels (0.25f, 0.25f)); // the cleared hold takes the new level
}

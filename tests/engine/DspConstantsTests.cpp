#include "engine/DspConstants.h"
#include "engine/Geometry.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace arv;

// Each single-precision constant is the float nearest its value: one step off would shift every coefficient and
// position computed from it.
TEST (DspConstants, SinglePrecisionConstantsAreTheNearestFloats)
{
    struct Case
    {
        const char* name;
        float constant;
        double exact;
    };
    for (const auto& c : { Case { "pi", piF, 3.14159265358979323846 }, Case { "2 pi", twoPiF, 6.28318530717958647693 },
                           Case { "pi / 2", halfPiF, 1.57079632679489661923 } })
    {
        const auto error = std::abs ((double) c.constant - c.exact);
        EXPECT_LE (error, std::abs ((double) std::nextafter (c.constant, 0.0f) - c.exact)) << c.name;
        EXPECT_LE (error, std::abs ((double) std::nextafter (c.constant, 10.0f) - c.exact)) << c.name;
    }
    EXPECT_NEAR (pi, 3.14159265358979323846, 1.0e-15);
    EXPECT_NEAR (twoPi, 6.28318530717958647693, 1.0e-15);
}

TEST (DspConstants, AMissingRoomBecomesTheFallbackControlRoom)
{
    // 5.3 x 7.5 x 3.5 m, centred on the listener's floor position, for extents that are no numbers.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float wanted[] = { -2.65f, -3.75f, 0.0f, 2.65f, 3.75f, 3.5f };
    struct Case
    {
        float width, length, height;
    };
    for (const auto& c : { Case { nan, inf, nan }, Case { -inf, nan, inf }, Case { inf, -inf, -inf } })
    {
        const auto box = makeRoomBox (c.width, c.length, c.height);
        const float made[] = { box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ };
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (made[i], wanted[i]) << c.width << " x " << c.length << " x " << c.height << ", extent " << i;
    }
}

TEST (DspConstants, DegreesBecomeRadiansToWithinAFloatStep)
{
    struct Case
    {
        float degrees;
        float radians;
    };
    // The quarter turns land exactly on the shared constants.
    for (const auto& c :
         { Case { 180.0f, piF }, Case { -180.0f, -piF }, Case { 90.0f, halfPiF }, Case { 360.0f, twoPiF }, Case { 0.0f, 0.0f } })
        EXPECT_EQ (degreesToRadians (c.degrees), c.radians) << c.degrees;

    for (const auto degrees : { -135.0f, -30.0f, 12.5f, 45.0f, 110.0f, 150.0f, 179.9f })
    {
        const auto exact = (double) degrees * 3.14159265358979323846 / 180.0;
        EXPECT_NEAR (degreesToRadians (degrees), exact, 2.0 * std::abs (std::nextafter ((float) exact, 10.0f) - (float) exact)) << degrees;
    }
}

TEST (DspConstants, CoefficientsAreTheValuesTheEnginesComputed)
{
    for (const auto rate : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        for (const auto hz : { 20.0f, 180.0f, 320.0f, 700.0f, 710.0f, 2800.0f, 9000.0f, 20000.0f })
        {
            // Single-precision stores of the propagation filter, the reverb unit and the early reflections.
            const auto asFloat = (float) onePoleCoefficient (hz, rate);
            EXPECT_EQ (asFloat, (float) (1.0 - std::exp (-6.283185307179586 * (double) hz / rate))) << hz << " Hz at " << rate;
            EXPECT_EQ (asFloat, (float) (1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * hz / rate)));
            EXPECT_EQ (asFloat, (float) (1.0 - std::exp (-2.0 * 3.14159265358979 * (double) hz / rate)));

            // The response model and the wet path keep it in double and clamp it themselves.
            EXPECT_EQ (std::clamp (onePoleCoefficient (hz, rate), 0.0, 1.0),
                       std::clamp (1.0 - std::exp (-6.283185307179586 * (double) hz / rate), 0.0, 1.0));
        }

        for (const auto seconds : { 0.02, 0.05, 0.35, 1.0, (double) 0.02f })
        {
            EXPECT_EQ (timeConstantCoefficient (seconds, rate), 1.0 - std::exp (-1.0 / (rate * seconds))) << seconds << " s at " << rate;
            EXPECT_EQ (timeConstantCoefficient (seconds, rate), 1.0 - std::exp (-1.0 / (seconds * rate)));
        }
    }

    // A step through the smoother reaches 1 - 1/e after one time constant.
    const auto a = timeConstantCoefficient (0.01, 48000.0);
    double y = 0.0;
    for (int i = 0; i < 480; ++i)
        y += (1.0 - y) * a;
    EXPECT_NEAR (y, 1.0 - std::exp (-1.0), 1.0e-9);
}

#include "engine/DspConstants.h"
#include "engine/Geometry.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace arv;

// The engines wrote these constants and formulas out themselves before; the shared ones must give the very same
// values, or every coefficient and position would shift by a rounding step.
TEST (DspConstants, ConstantsAreTheValuesTheEnginesUsed)
{
    EXPECT_EQ (pi, juce::MathConstants<double>::pi);
    EXPECT_EQ (twoPi, 2.0 * juce::MathConstants<double>::pi);
    EXPECT_EQ (piF, 3.1415927f);
    EXPECT_EQ (twoPiF, 6.2831853f);
    EXPECT_EQ (twoPiF, (float) twoPi);
    EXPECT_EQ (halfPiF, (float) (pi / 2.0));
    EXPECT_EQ (speedOfSoundMetresPerSecond, 343.0f);
    EXPECT_EQ ((double) speedOfSoundMetresPerSecond, 343.0);

    const auto fromNothing = makeRoomBox (std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                          std::numeric_limits<float>::quiet_NaN());
    const float wanted[] = { -2.65f, -3.75f, 0.0f, 2.65f, 3.75f, 3.5f };
    const float fallback[] = { fallbackRoomBox.minX, fallbackRoomBox.minY, fallbackRoomBox.minZ,
                               fallbackRoomBox.maxX, fallbackRoomBox.maxY, fallbackRoomBox.maxZ };
    const float made[] = { fromNothing.minX, fromNothing.minY, fromNothing.minZ, fromNothing.maxX, fromNothing.maxY, fromNothing.maxZ };
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (fallback[i], wanted[i]) << i;
        EXPECT_EQ (made[i], wanted[i]) << i;
    }

    for (const auto degrees : { -180.0f, -135.0f, -30.0f, 0.0f, 12.5f, 45.0f, 110.0f, 150.0f, 179.9f })
        EXPECT_EQ (degreesToRadians (degrees), degrees * 3.1415927f / 180.0f) << degrees;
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

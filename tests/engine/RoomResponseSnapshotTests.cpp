#include "engine/RoomResponseSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace arv;

TEST (RoomResponseSnapshot, AxisRunsLogarithmicallyFromTwentyHertzToTheTop)
{
    EXPECT_DOUBLE_EQ (roomResponseFrequencyAt (0, 500.0), 20.0);
    EXPECT_NEAR (roomResponseFrequencyAt (191, 500.0), 500.0, 1e-9);
    EXPECT_NEAR (roomResponseFrequencyAt (191, 320.0), 320.0, 1e-9);
    // Equal steps in log frequency: the middle point is the geometric mean.
    EXPECT_NEAR (roomResponseFrequencyAt (191, 500.0) / roomResponseFrequencyAt (95, 500.0) -
                     roomResponseFrequencyAt (96, 500.0) / roomResponseFrequencyAt (0, 500.0),
                 0.0, 1e-9);
}

TEST (RoomResponseSnapshot, CurveIsReadBetweenPointsAndClampedAtTheEnds)
{
    std::array<float, numRoomResponsePoints> curve {};
    for (int i = 0; i < numRoomResponsePoints; ++i)
        curve[(size_t) i] = (float) i;

    // On the 500 Hz axis, point i sits at 20 * 25^(i / 191): the curve reads back its own index.
    for (double x : { 0.0, 10.5, 54.57, 190.25 })
    {
        const auto f = (float) (20.0 * std::pow (25.0, x / 191.0));
        EXPECT_NEAR (responseCurveAt (curve, 500.0f, f), x, 1e-3) << x;
    }

    EXPECT_EQ (responseCurveAt (curve, 500.0f, 5.0f), 0.0f);
    EXPECT_EQ (responseCurveAt (curve, 500.0f, 2000.0f), 191.0f);
    EXPECT_EQ (responseCurveAt (curve, 500.0f, std::numeric_limits<float>::quiet_NaN()), 0.0f);
    // An axis below 21 Hz is read as 21 Hz.
    EXPECT_EQ (responseCurveAt (curve, 10.0f, 21.0f), 191.0f);
}

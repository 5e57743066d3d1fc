/*
 * Converts between point indices of a snapshot's log-spaced frequency axis and frequencies, and
 * reads a curve at any frequency by interpolating between the two nearest points.
 */
#include "RoomResponseSnapshot.h"

#include <algorithm>
#include <cmath>

namespace arv
{
double roomResponseFrequencyAt (int pointIndex, double maxFrequencyHz) noexcept
{
    return 20.0 * std::pow (maxFrequencyHz / 20.0, (double) pointIndex / (double) (numRoomResponsePoints - 1));
}

float responseCurveAt (const std::array<float, numRoomResponsePoints>& curve, float maxFrequencyHz, float frequencyHz) noexcept
{
    constexpr int last = numRoomResponsePoints - 1;

    // A NaN frequency or axis reads point 0 rather than indexing with NaN.
    auto t = std::log (frequencyHz / 20.0f) / std::log (std::max (21.0f, maxFrequencyHz) / 20.0f);
    t = std::isnan (t) ? 0.0f : std::clamp (t, 0.0f, 1.0f);

    // With t = 0.5, x = 95.5, so k = 95 and the value lies halfway between points 95 and 96; at t
    // = 1, k and next are both 191.
    const auto x = (float) last * t;
    const auto k = std::clamp ((int) std::floor (x), 0, last);
    const auto next = std::min (k + 1, last);
    return curve[(size_t) k] + (curve[(size_t) next] - curve[(size_t) k]) * (x - (float) k);
}
} // namespace arv

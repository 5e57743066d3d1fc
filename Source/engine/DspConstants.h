#pragma once

#include <cmath>

/**
    Constants and one-line formulas the engine files share. Each comes in the precision its users
    compute in; a caller that wants the other one converts, and one that clamps says so itself.
*/
namespace arv
{
constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

// The floats nearest pi, 2 pi and pi / 2.
constexpr float piF = 3.1415927f;
constexpr float twoPiF = 6.2831855f;
constexpr float halfPiF = 1.5707964f;

/** Metres per second in air at about 20 degrees C: every travel time, delay and image-source path uses it. */
constexpr float speedOfSoundMetresPerSecond = 343.0f;

/** The room that stands in for a missing or broken one: a mid-sized control room, in metres. */
constexpr float fallbackRoomWidthM = 5.3f;
constexpr float fallbackRoomLengthM = 7.5f;
constexpr float fallbackRoomHeightM = 3.5f;

/** Degrees to radians in single precision, multiplied before the division as every caller did. */
inline float degreesToRadians (float degrees) noexcept { return degrees * piF / 180.0f; }

/** y += (x - y) * a for a first-order low-pass with its -3 dB point at frequencyHz (unclamped: a frequency far
    above the sample rate gives a value near 1, a negative one a value below 0). */
inline double onePoleCoefficient (double frequencyHz, double sampleRate) noexcept
{
    return 1.0 - std::exp (-twoPi * frequencyHz / sampleRate);
}

/** y += (x - y) * a for a smoother that covers 63 % of a step in timeConstantSeconds. */
inline double timeConstantCoefficient (double timeConstantSeconds, double sampleRate) noexcept
{
    return 1.0 - std::exp (-1.0 / (timeConstantSeconds * sampleRate));
}
} // namespace arv

#pragma once

#include <array>

namespace arv
{
constexpr int numRoomResponsePoints = 192;
constexpr int numRoomResponseCurves = 3; // left, centre, right

/**
    The modelled low-frequency room response at the left, centre and right loudspeakers, in dB
    relative to each loudspeaker's direct sound, on a log frequency axis from 20 Hz to
    maxFrequencyHz (see roomResponseFrequencyAt). A plain value: copied between threads whole.
*/
struct RoomResponseSnapshot
{
    std::array<std::array<float, numRoomResponsePoints>, numRoomResponseCurves> curveDb {};
    std::array<bool, numRoomResponseCurves> valid {};
    float modeGain = 0.0f;         // level factor of the reflections, 0..3
    float maxFrequencyHz = 320.0f; // top of the frequency axis, 21..500
    int pathCount = 0;             // reflection paths that went into the model
};

/** Frequency of point i (0..191) of a snapshot's axis: 20 * (maxFrequencyHz / 20)^(i / 191). */
double roomResponseFrequencyAt (int pointIndex, double maxFrequencyHz) noexcept;

/**
    Value of one curve at frequency f, linearly interpolated between the two neighbouring points of
    the axis; frequencies outside 20 Hz..maxFrequencyHz read the end points.
*/
float responseCurveAt (const std::array<float, numRoomResponsePoints>& curve, float maxFrequencyHz, float frequencyHz) noexcept;
} // namespace arv

#pragma once

#include "Float4.h"

namespace arv
{
/** Any thread. True when every sample is finite. x * 0 is 0 for every finite x and NaN for an infinity or a NaN,
    so one sum over the block answers for all of it and stays cheap enough for the audio thread (four sums side by
    side, so that no addition waits for the one before). */
inline bool isFiniteBlock (const float* samples, int numSamples) noexcept
{
    auto probes = Float4::zero();
    int i = 0;
    for (; i + 4 <= numSamples; i += 4)
        probes += Float4::load (samples + i) * Float4::zero();
    float probe = 0.0f;
    for (; i < numSamples; ++i)
        probe += samples[i] * 0.0f;
    return probe == 0.0f && probes.equals (Float4::zero());
}

/** Any thread. True when every value is finite (the filter states an engine keeps between blocks). */
template <typename... Values> bool areFinite (Values... values) noexcept { return ((values * Values (0) == Values (0)) && ...); }
} // namespace arv

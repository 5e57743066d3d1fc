#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace arv::test
{
/** The values a host or a broken plug-in before us can hand over in place of a sample. */
inline const std::array<float, 3> badSamples { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                               -std::numeric_limits<float>::infinity() };

/** True when the first numSamples of the first numChannels channels (all, when negative) are finite. */
inline bool allFinite (const juce::AudioBuffer<float>& buffer, int numSamples, int numChannels = -1)
{
    const auto channels = numChannels < 0 ? buffer.getNumChannels() : std::min (numChannels, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                return false;
    return true;
}
} // namespace arv::test

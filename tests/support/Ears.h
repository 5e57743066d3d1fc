#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace arv::test
{
/** Both ears of a render, with the measures that tell a binaural image from the mono downmix fallback and compare
    its level. */
struct Ears
{
    std::vector<float> left, right;

    /** Appends the first two channels of a rendered block. */
    void append (const juce::AudioBuffer<float>& rendered, int numSamples)
    {
        left.insert (left.end(), rendered.getReadPointer (0), rendered.getReadPointer (0) + numSamples);
        right.insert (right.end(), rendered.getReadPointer (1), rendered.getReadPointer (1) + numSamples);
    }

    /** How far the ears differ: rms of the side over rms of the mid; 0 for the mono downmix fallback. */
    double sideOverMid (std::size_t from, std::size_t count) const
    {
        double side = 0.0, mid = 0.0;
        for (std::size_t n = from; n < std::min (from + count, left.size()); ++n)
        {
            side += (double) (left[n] - right[n]) * (left[n] - right[n]);
            mid += (double) (left[n] + right[n]) * (left[n] + right[n]);
        }
        return mid > 0.0 ? std::sqrt (side / mid) : 0.0;
    }

    double rms (std::size_t from, std::size_t count) const
    {
        double sum = 0.0;
        std::size_t n = from;
        for (; n < std::min (from + count, left.size()); ++n)
            sum += 0.5 * ((double) left[n] * left[n] + (double) right[n] * right[n]);
        return n > from ? std::sqrt (sum / (double) (n - from)) : 0.0;
    }

    /** The first sample that carries sound: the direct sound reaches the ears after its travel time. */
    std::size_t onset() const
    {
        std::size_t n = 0;
        while (n < left.size() && std::abs (left[n]) + std::abs (right[n]) < 1.0e-4f)
            ++n;
        return n;
    }
};
} // namespace arv::test

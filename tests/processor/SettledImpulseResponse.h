#pragma once

#include "ProcessorTestSupport.h"
#include "support/Ears.h"

#include <gtest/gtest.h>

#include <cmath>

namespace arv::test
{
/** The two ears' responses to a unit impulse into one input over `length` samples, rendered in host blocks of
    blockSize, followed by as much silence again so that the next render starts clean (the room paths off). */
inline Ears renderImpulse (AurivaleAudioProcessor& p, int input, int blockSize, int length)
{
    juce::MidiBuffer midi;
    Ears ears;
    auto buffer = makeHostBuffer (blockSize);
    for (int done = 0; done < 2 * length; done += blockSize)
    {
        buffer.clear();
        if (done == 0)
            buffer.setSample (input, 0, 1.0f);
        p.processBlock (buffer, midi);
        if (done < length)
            ears.append (buffer, std::min (blockSize, length - done));
    }
    return ears;
}

/** Whether two renders are the same to within 1e-5 of their rms (and not silent). */
inline bool sameSignals (const Ears& a, const Ears& b)
{
    if (a.left.empty() || a.left.size() != b.left.size())
        return false;
    double difference = 0.0, energy = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        difference += std::pow ((double) a.left[i] - b.left[i], 2.0) + std::pow ((double) a.right[i] - b.right[i], 2.0);
        energy += (double) a.left[i] * a.left[i] + (double) a.right[i] * a.right[i];
    }
    return energy > 1.0e-6 && difference < 1.0e-10 * energy;
}

/** An input's response to a unit impulse once every install and pose rebuild has landed: the render counts once it
    repeats exactly, both times through an installed set (until then the downmix fallback plays). Empty, with a test
    failure, when it never settles. */
inline Ears settledImpulseResponse (AurivaleAudioProcessor& p, int input, int blockSize, int length)
{
    Ears previous, ears;
    const bool settled = input >= 0 && pumpUntil (
                                           [&]
                                           {
                                               const bool binaural = p.isBinauralActive();
                                               previous = std::move (ears);
                                               ears = renderImpulse (p, input, blockSize, length);
                                               if (! binaural)
                                                   ears = {};
                                               return sameSignals (previous, ears);
                                           },
                                           30000);
    EXPECT_TRUE (settled) << "input " << input << ": the rendered response never settled";
    return settled ? ears : Ears {};
}
} // namespace arv::test

// The host's block size is a matter of scheduling, not of sound: the same input rendered in blocks of 256 and in the
// large blocks hosts use for heavy sessions and exports comes out the same. Noise on every input, every room path on,
// rendered offline so that every filter set lands at the same sample in both renders; an impulse would hide a line
// that a long block overwrites before it is read.

#include "ProcessorTestSupport.h"
#include "support/Ears.h"
#include "support/SignalDifference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int fiveOneLayout = 1;
constexpr int fiveOneInputs = 6;
constexpr int referenceBlock = 256;

/** One second of seeded noise on the 5.1 inputs after half a second of silence, the default room with every path on,
    rendered offline in blocks of blockSize (the processor prepared for that size, as a host announces it). */
Ears renderNoiseInBlocks (double sampleRate, int blockSize)
{
    AurivaleAudioProcessor p;
    setParameter (p, "speakerLayout", (float) fiveOneLayout);
    // Dry and wet both heard; the defaults already run the reflections, the reverb with its directional field, the
    // room modes and the distance filter.
    setParameter (p, "reflectionMixAmount", 50.0f);
    for (const auto* id :
         { "earlyReflectionsAmount", "virtualReverbAmount", "directionalReverbAmount", "roomModesAmount", "distanceDrrAmount" })
        EXPECT_GT (p.parameters.getRawParameterValue (id)->load(), 0.0f) << id;
    p.setNonRealtime (true);
    p.prepareToPlay (sampleRate, blockSize);

    const auto total = (int) sampleRate;
    juce::AudioBuffer<float> input (fiveOneInputs, total);
    for (int ch = 0; ch < fiveOneInputs; ++ch)
    {
        juce::Random random (4400 + ch);
        for (int n = 0; n < total; ++n)
            input.setSample (ch, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
    }

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (blockSize);
    // Half a second of silence first, its last block shorter, so that the noise starts at the same sample in every
    // render: the glides of a fresh start (the gains, the sends, the equaliser) and the settings that land only on a
    // second block are behind it, as in a session that plays on.
    const auto silence = (int) (0.5 * sampleRate);
    for (int start = 0; start < silence; start += blockSize)
    {
        buffer.setSize (16, std::min (blockSize, silence - start), false, false, true);
        buffer.clear();
        p.processBlock (buffer, midi);
    }

    Ears out;
    for (int start = 0; start < total; start += blockSize)
    {
        const auto n = std::min (blockSize, total - start);
        buffer.setSize (16, n, false, false, true);
        buffer.clear();
        for (int ch = 0; ch < fiveOneInputs; ++ch)
            buffer.copyFrom (ch, 0, input, ch, start, n);
        p.processBlock (buffer, midi);
        out.append (buffer, n);
    }
    EXPECT_EQ (p.getHrtfStatusText(), "Ready: built-in HRTF");
    return out;
}

void expectRendersAlikeAtEveryBlockSize (double sampleRate, const std::vector<int>& blockSizes)
{
    const auto reference = renderNoiseInBlocks (sampleRate, referenceBlock);
    ASSERT_EQ (reference.left.size(), (size_t) sampleRate);
    ASSERT_GT (reference.rms (0, reference.left.size()), 1.0e-3) << "the reference render is silent";

    for (const auto blockSize : blockSizes)
    {
        SCOPED_TRACE (testing::Message() << sampleRate << " Hz in blocks of " << blockSize);
        const auto rendered = renderNoiseInBlocks (sampleRate, blockSize);
        ASSERT_EQ (rendered.left.size(), reference.left.size());
        const auto difference = SignalDifference().add (reference.left, rendered.left).add (reference.right, rendered.right).ratio();
        std::cout << sampleRate << " Hz, blocks of " << blockSize << ": rms of the difference " << difference << " of the rms in blocks of "
                  << referenceBlock << "\n";
        // Within the rounding of the convolutions, whose partitions differ with the block size (about 3e-7).
        EXPECT_LT (difference, 1.0e-5);
    }
}
} // namespace

TEST (ProcessorBlockSize, LargeHostBlocksSoundAsSmallOnesAt44k1)
{
    expectRendersAlikeAtEveryBlockSize (44100.0, { 2048, 3000, 4096, 8192 });
}

TEST (ProcessorBlockSize, LargeHostBlocksSoundAsSmallOnesAt48k)
{
    expectRendersAlikeAtEveryBlockSize (48000.0, { 2048, 3000, 4096, 8192 });
}

TEST (ProcessorBlockSize, TheLargestHostBlockSoundsAsSmallOnesAt192k) { expectRendersAlikeAtEveryBlockSize (192000.0, { 16384 }); }

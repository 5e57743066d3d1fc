// The host's block size is a matter of scheduling, not of sound: the same input rendered in blocks of 256 and in the
// large blocks hosts use for heavy sessions and exports comes out the same. Noise on every input, every room path on,
// rendered offline so that every filter set lands at the same sample in both renders; an impulse would hide a line
// that a long block overwrites before it is read.

#include "ProcessorTestSupport.h"
#include "support/Ears.h"
#include "support/SignalDifference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int fiveOneLayout = 1;
constexpr int fiveOneInputs = 6;
constexpr int referenceBlock = 256;

/** Seeded noise at a level, one input's worth. */
std::vector<float> noise (int seed, int length, float level)
{
    juce::Random random (seed);
    std::vector<float> x ((size_t) length);
    for (auto& v : x)
        v = level * (random.nextFloat() * 2.0f - 1.0f);
    return x;
}

/** The 5.1 inputs (input, then sample) rendered offline in blocks of blockSize (the processor prepared for that size,
    as a host announces it), after half a second of silence, with the default room and every path on at the given
    reflection mix. */
Ears renderInBlocks (double sampleRate, int blockSize, const std::vector<std::vector<float>>& inputs, float reflectionMix = 50.0f)
{
    AurivaleAudioProcessor p;
    setParameter (p, "speakerLayout", (float) fiveOneLayout);
    // Dry and wet both heard; the defaults already run the reflections, the reverb with its directional field, the
    // room modes and the distance filter.
    setParameter (p, "reflectionMixAmount", reflectionMix);
    for (const auto* id :
         { "earlyReflectionsAmount", "virtualReverbAmount", "directionalReverbAmount", "roomModesAmount", "distanceDrrAmount" })
        EXPECT_GT (p.parameters.getRawParameterValue (id)->load(), 0.0f) << id;
    p.setNonRealtime (true);
    p.prepareToPlay (sampleRate, blockSize);

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (blockSize);
    // Half a second of silence first, its last block shorter, so that the input starts at the same sample in every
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
    const auto total = (int) inputs[0].size();
    for (int start = 0; start < total; start += blockSize)
    {
        const auto n = std::min (blockSize, total - start);
        buffer.setSize (16, n, false, false, true);
        buffer.clear();
        for (size_t ch = 0; ch < inputs.size(); ++ch)
            buffer.copyFrom ((int) ch, 0, inputs[ch].data() + start, n);
        p.processBlock (buffer, midi);
        out.append (buffer, n);
    }
    EXPECT_EQ (p.getHrtfStatusText(), "Ready: built-in HRTF");
    return out;
}

/** One second of seeded noise on every 5.1 input. */
Ears renderNoiseInBlocks (double sampleRate, int blockSize)
{
    std::vector<std::vector<float>> inputs;
    for (int ch = 0; ch < fiveOneInputs; ++ch)
        inputs.push_back (noise (4400 + ch, (int) sampleRate, 0.1f));
    return renderInBlocks (sampleRate, blockSize, inputs);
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

// A loudspeaker that falls silent keeps its reflections until they have all arrived, however short the host's calls.
// A 0.5 s noise burst into the front left of 5.1 while the right plays on at -60 dB: the energy of what follows the
// burst, window by window up to 300 ms, is the same in short blocks as in blocks of 512. Counted in calls, the hold
// dropped the loudspeaker's reflections after 20 ms in blocks of 32 at 48 kHz, and after 5 ms at 192 kHz.
TEST (ProcessorBlockSize, ASilencedLoudspeakerKeepsItsReflectionsUntilTheyHaveArrivedAtAnyBlockSize)
{
    struct Case
    {
        double rate;
        float reflectionMix;
        std::vector<int> blocks;
    };
    const Case cases[] = { { 48000.0, 10.0f, { 32, 64, 128 } },
                           { 48000.0, 100.0f, { 32, 64, 128 } },
                           { 192000.0, 100.0f, { 32, 64, 128, 256 } } };
    const double windowsMs[] = { 0, 10, 20, 40, 60, 100, 150, 200, 300 };

    for (const auto& c : cases)
    {
        const auto burst = (int) (0.5 * c.rate), total = burst + (int) (0.3 * c.rate);
        auto front = noise (51, total, 0.1f);
        std::fill (front.begin() + burst, front.end(), 0.0f);
        const std::vector<std::vector<float>> inputs { front, noise (52, total, 0.0001f) };

        const auto windowDb = [&] (const Ears& ears, int w)
        {
            const auto from = (size_t) burst + (size_t) (windowsMs[w] * 0.001 * c.rate);
            const auto to = (size_t) burst + (size_t) (windowsMs[w + 1] * 0.001 * c.rate);
            return 20.0 * std::log10 (std::max (ears.rms (from, to - from), 1.0e-20));
        };

        const auto reference = renderInBlocks (c.rate, 512, inputs, c.reflectionMix);
        for (const auto blockSize : c.blocks)
        {
            const auto rendered = renderInBlocks (c.rate, blockSize, inputs, c.reflectionMix);
            std::cout << std::setprecision (6) << c.rate / 1000.0 << " kHz, reflection mix " << (int) c.reflectionMix << " %, blocks of "
                      << blockSize << ": after the burst, dB against blocks of 512:" << std::fixed << std::setprecision (2);
            for (int w = 0; w + 1 < (int) std::size (windowsMs); ++w)
            {
                const auto difference = windowDb (rendered, w) - windowDb (reference, w);
                std::cout << "  " << (int) windowsMs[w] << "-" << (int) windowsMs[w + 1] << " ms " << difference;
                EXPECT_NEAR (difference, 0.0, 0.5) << c.rate << " Hz, mix " << c.reflectionMix << " %, blocks of " << blockSize << ", "
                                                   << windowsMs[w] << " to " << windowsMs[w + 1] << " ms after the burst";
            }
            std::cout << std::defaultfloat << "\n";
        }
    }
}

// A loudspeaker that pauses for 150 ms keeps its place in the reflections: the front left plays on while the centre
// pauses from 1.00 to 1.15 s. Counted in calls, short blocks dropped the centre and brought it back with the
// reflections arranged differently, and the render then differed from one in blocks of 512 for good.
TEST (ProcessorBlockSize, APausedLoudspeakerKeepsItsReflectionsAtAnyBlockSize)
{
    constexpr double sampleRate = 48000.0;
    const auto total = (int) (2.15 * sampleRate);
    auto centre = noise (62, total, 0.1f);
    std::fill (centre.begin() + (int) (1.0 * sampleRate), centre.begin() + (int) (1.15 * sampleRate), 0.0f);
    const std::vector<std::vector<float>> inputs { noise (61, total, 0.1f), std::vector<float> ((size_t) total, 0.0f), centre };

    for (const float mix : { 10.0f, 100.0f })
    {
        const auto reference = renderInBlocks (sampleRate, 512, inputs, mix);
        for (const auto blockSize : { 32, 64, 128 })
        {
            const auto rendered = renderInBlocks (sampleRate, blockSize, inputs, mix);
            const auto from = (size_t) (total - (int) sampleRate);
            const auto difference =
                SignalDifference().add (reference.left, rendered.left, from).add (reference.right, rendered.right, from).ratio();
            std::cout << "reflection mix " << (int) mix << " %, blocks of " << blockSize
                      << ": the last second differs from blocks of 512 by " << difference << " of its rms\n";
            EXPECT_LT (difference, 1.0e-3) << "mix " << mix << " %, blocks of " << blockSize;
        }
    }
}

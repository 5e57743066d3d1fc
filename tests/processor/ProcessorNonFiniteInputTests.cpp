// A host that hands over one NaN or infinity must not silence the plug-in: checked through the whole
// processor on 9.1.6 with every room path sounding, against a processor that got silence in that sample.

#include "ProcessorTestSupport.h"
#include "support/BadSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace arv;
using namespace arv::test;

namespace
{

std::unique_ptr<AurivaleAudioProcessor> makeRoomProcessor()
{
    auto p = std::make_unique<AurivaleAudioProcessor>();
    setParameter (*p, "speakerLayout", 5.0f); // 9.1.6
    setParameter (*p, "roomModesAmount", 100.0f);
    setParameter (*p, "earlyReflectionsAmount", 100.0f);
    setParameter (*p, "virtualReverbAmount", 100.0f);
    setParameter (*p, "directionalReverbAmount", 100.0f);
    setParameter (*p, "distanceDrrAmount", 100.0f);
    setParameter (*p, "ambientAmount", 100.0f);
    setParameter (*p, "reflectionMixAmount", 50.0f);
    pumpUntil ([&] { return p->getSpeakerLayout().speakers.size() == 16; });
    p->prepareToPlay (rate, block);
    return p;
}

void fillNoise (juce::AudioBuffer<float>& buffer, int blockIndex)
{
    juce::Random random (blockIndex + 1);
    for (int ch = 0; ch < 16; ++ch)
        for (int n = 0; n < block; ++n)
            buffer.setSample (ch, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
}
} // namespace

TEST (ProcessorNonFiniteInput, OneBadSampleInEachInputLeavesTheOutputFiniteAtTheSameLevel)
{
    // The engines behind the inputs are checked against clean references one by one; here the whole chain must
    // stay finite in every block and keep sounding as loud as before, not silent and not louder.
    auto processor = makeRoomProcessor();
    ASSERT_TRUE (playSilenceUntil (
        *processor, [&] { return processor->isBinauralActive(); }, block, 60000))
        << "the built-in HRTF set never arrived";
    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);

    // NaN, +inf and -inf, one block after the other, each in one sample of every input.
    constexpr int firstBadBlock = 300, blocks = 600;
    const auto rms = [&]
    { return std::sqrt (0.5 * (std::pow (buffer.getRMSLevel (0, 0, block), 2.0) + std::pow (buffer.getRMSLevel (1, 0, block), 2.0))); };
    double before = 0.0, after = 0.0;
    for (int b = 0; b < blocks; ++b)
    {
        fillNoise (buffer, b);
        if (b >= firstBadBlock && b < firstBadBlock + (int) badSamples.size())
            for (int ch = 0; ch < 16; ++ch)
                buffer.setSample (ch, (ch * 31 + b) % block, badSamples[(size_t) (b - firstBadBlock)]);

        processor->processBlock (buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        if (b >= firstBadBlock)
            ASSERT_TRUE (allFinite (buffer, block, 2)) << "block " << b;
        if (b >= firstBadBlock - 100 && b < firstBadBlock)
            before += rms() / 100.0;
        if (b >= blocks - 100)
            after += rms() / 100.0;
    }
    ASSERT_GT (before, 0.01) << "the comparison needs sound";
    EXPECT_NEAR (20.0 * std::log10 (after / before), 0.0, 1.0) << "level before " << before << ", after " << after;
}

TEST (ProcessorNonFiniteInput, OutputMatchesAProcessorThatGotSilenceInThoseSamples)
{
    // Two processors brought to rest alike, then fed the same noise; one gets NaN, +inf and -inf where the other gets
    // 0. Once the room tails of those samples have died the two outputs must agree sample by sample.
    auto poisoned = makeRoomProcessor();
    auto reference = makeRoomProcessor();
    juce::MidiBuffer midi;
    auto a = makeHostBuffer (block), b = makeHostBuffer (block);
    const auto bothSettled = [&]
    {
        for (auto* p : { poisoned.get(), reference.get() })
            if (! (p->isBinauralActive() && p->isRoomModelSettled() && p->isPoseUpdateIdle()))
                return false;
        return true;
    };
    int settledBlocks = 0;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            a.clear();
            b.clear();
            poisoned->processBlock (a, midi);
            reference->processBlock (b, midi);
            // Long enough at rest for every crossfade and smoothed gain to have arrived.
            settledBlocks = bothSettled() ? settledBlocks + 1 : 0;
            return settledBlocks > 200;
        },
        120000))
        << "the processors never came to rest";

    constexpr int firstBadBlock = 20, blocks = 500, tailBlocks = 300;
    double peak = 0.0, worst = 0.0;
    for (int k = 0; k < blocks; ++k)
    {
        fillNoise (a, k);
        fillNoise (b, k);
        if (k >= firstBadBlock && k < firstBadBlock + (int) badSamples.size())
            for (int ch = 0; ch < 16; ++ch)
            {
                const auto n = (ch * 31 + k) % block;
                a.setSample (ch, n, badSamples[(size_t) (k - firstBadBlock)]);
                b.setSample (ch, n, 0.0f);
            }

        poisoned->processBlock (a, midi);
        reference->processBlock (b, midi);
        ASSERT_TRUE (allFinite (a, block, 2)) << "block " << k;
        if (k >= firstBadBlock + tailBlocks)
            for (int ch = 0; ch < 2; ++ch)
                for (int n = 0; n < block; ++n)
                {
                    peak = std::max (peak, (double) std::abs (b.getSample (ch, n)));
                    worst = std::max (worst, (double) std::abs (a.getSample (ch, n) - b.getSample (ch, n)));
                }
    }
    ASSERT_GT (peak, 0.01) << "the comparison needs sound";
    // Two instances fed identical input already differ by about 1e-4 of the peak (background work does not land on
    // the same block in both); a state the bad samples left behind would differ by far more.
    EXPECT_LE (worst, 1.0e-3 * peak) << "peak " << peak;
}

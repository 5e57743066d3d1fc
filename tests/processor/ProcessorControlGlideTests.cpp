// Moving a control while a tone plays must never click: the gains glide, and the wet paths stop and restart without
// a step. A 1 kHz tone at -12 dBFS plays into input 0 of the 2.0 layout through the built-in HRTF; a click shows as a
// one-sample jump, far above the tone's own sample-to-sample change.

#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr double toneHz = 1000.0;
constexpr float toneLevel = 0.25118864f; // -12 dBFS

/** One processor playing the tone block after block, with everything it loads and rebuilds for the tone landed. */
struct TonePlayer
{
    explicit TonePlayer (const std::map<std::string, float>& settings)
    {
        for (const auto& [id, value] : settings)
            setParameter (processor, id.c_str(), value);
        processor.prepareToPlay (rate, block);
    }

    /** Plays the tone, running the message loop, until the HRIR set, the reflections for the speaker the tone reaches
        and the room model have all landed; then long enough for the reverb and the loudness match to settle. */
    bool settle()
    {
        const bool landed = pumpUntil (
            [&]
            {
                play();
                return processor.isBinauralActive() && processor.isPoseUpdateIdle() && processor.isRoomModelSettled();
            },
            60000);
        for (int b = 0; b < 300; ++b)
            play();
        return landed;
    }

    /** One block of the tone; the output is appended to left and right. */
    void play()
    {
        auto buffer = makeHostBuffer (block);
        for (int n = 0; n < block; ++n)
            buffer.setSample (0, n,
                              toneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double) (sample + n) / rate));
        sample += block;

        juce::MidiBuffer midi;
        {
            AllocationCounter counter;
            processor.processBlock (buffer, midi);
            allocations += counter.count() + counter.lockCount();
        }
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block);
    }

    AurivaleAudioProcessor processor;
    std::int64_t sample = 0;
    std::int64_t allocations = 0;
    std::vector<float> left, right;
};

/** The largest sample-to-sample change of a channel over [from, to). */
float largestStep (const std::vector<float>& x, size_t from, size_t to)
{
    float largest = 0.0f;
    for (auto n = std::max<size_t> (from, 1); n < to && n < x.size(); ++n)
        largest = std::max (largest, std::abs (x[n] - x[n - 1]));
    return largest;
}

float peakOf (const std::vector<float>& x, size_t from, size_t to)
{
    float largest = 0.0f;
    for (auto n = from; n < to && n < x.size(); ++n)
        largest = std::max (largest, std::abs (x[n]));
    return largest;
}

/** How far a channel departs from a tone over [from, to): the largest second difference against what a sinusoid of
    the tone's frequency and the local peak level (over one period either side) can give at most. A steady or gliding
    tone stays at or near 1; a one-sample jump of j adds j to it. Stretches whose local peak lies below floor (a
    fade's first or last moments, far below the tone) are not judged. */
float departureFromTone (const std::vector<float>& x, size_t from, size_t to, float floor)
{
    const auto period = (size_t) std::lround (rate / toneHz);
    const auto curvature = (float) (4.0 * std::pow (std::sin (juce::MathConstants<double>::pi * toneHz / rate), 2.0));
    float worst = 0.0f;
    for (auto n = std::max<size_t> (from, period + 1); n + 1 < to && n + period < x.size(); ++n)
    {
        const auto local = peakOf (x, n - period, n + period + 1);
        if (local <= floor)
            continue;
        worst = std::max (worst, std::abs (x[n + 1] - 2.0f * x[n] + x[n - 1]) / (curvature * local));
    }
    return worst;
}
} // namespace

TEST (ProcessorControlGlide, GainStepOf12dBGlidesWithoutAJump)
{
    // Dry (reflection mix 0): the direct render alone; wet (100 %): the room alone, whose sum takes the output gain
    // apart from the direct path (the input gain reaches the room through the loudness match, whose own settling
    // would be measured there, not the glide). Each gain goes 0 -> -12 -> 0 -> -12 -> 0 dB, two blocks apart, so the steps land at
    // different phases of the tone. A step would change the output by up to 3/4 of its peak in one sample; a glide
    // adds at most its slope times the peak to the tone's own change. The input meters show the input as the routing
    // takes it: gliding with the input gain, untouched by the output gain.
    struct Case
    {
        const char* parameter;
        bool metered;
        float reflectionMixPercent;
    };
    const Case cases[] = { { "debugOutputGainDb", false, 0.0f }, { "inputGainDb", true, 0.0f }, { "debugOutputGainDb", false, 100.0f } };

    for (const auto& c : cases)
    {
        const auto what = std::string (c.parameter) + " at reflection mix " + std::to_string ((int) c.reflectionMixPercent) + " %";
        TonePlayer player ({ { "reflectionMixAmount", c.reflectionMixPercent } });
        ASSERT_TRUE (player.settle()) << what;
        player.allocations = 0;

        const auto steady = player.left.size();
        for (int b = 0; b < 4; ++b)
            player.play();
        const auto firstStep = player.left.size();
        float meterAfterLastStep = 0.0f;
        std::int64_t lastStep = 0;
        for (const float db : { -12.0f, 0.0f, -12.0f, 0.0f })
        {
            setParameter (player.processor, c.parameter, db);
            lastStep = player.sample;
            player.play();
            meterAfterLastStep = player.processor.getInputLevelLeft();
            player.play();
        }
        for (int b = 0; b < 4; ++b)
            player.play();
        const auto end = player.left.size();

        EXPECT_EQ (player.allocations, 0) << what;

        // The block after the last step (-12 -> 0 dB): a 20 ms glide up from 0.251 over 960 samples, as heard.
        float expectedMeter = 0.0f;
        for (int n = 0; n < block; ++n)
        {
            const auto g = c.metered ? 0.25118864f + (1.0f - 0.25118864f) * (float) (n + 1) / (0.02f * (float) rate) : 1.0f;
            const auto x = toneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double) (lastStep + n) / rate);
            expectedMeter = std::max (expectedMeter, std::abs (g * x));
        }
        EXPECT_NEAR (meterAfterLastStep, expectedMeter, 1.0e-4f) << what;

        // The quickest glide allowed (10 ms) changes the gain by 0.75 / 480 per sample at most.
        const auto slope = (1.0f - 0.25118864f) / (0.01f * (float) rate);
        for (const auto* channel : { &player.left, &player.right })
        {
            const auto& x = *channel;
            const auto own = largestStep (x, steady, firstStep);
            const auto limit = own * 1.05f + slope * peakOf (x, steady, firstStep);
            ASSERT_GT (own, 1.0e-3f) << what << ": the tone must reach the output";
            EXPECT_LE (largestStep (x, firstStep, end), limit)
                << what << ": largest change " << largestStep (x, firstStep, end) << " against the tone's " << own;
        }
    }
}

TEST (ProcessorControlGlide, WetPathsStopAndRestartWithoutAJump)
{
    // The room alone (reflection mix 100 %): each control goes to 0 and back. What a path stops or restarts with
    // reaches the output one delay later, tens of milliseconds after the step, so each step is watched for longer than
    // the longest reverb line. Distance and Reverb act on the reverb send, heard alone without the reflections.
    struct Case
    {
        const char* parameter;
        float reflectionsPercent;
    };
    const Case cases[] = { { "distanceDrrAmount", 0.0f }, { "virtualReverbAmount", 0.0f }, { "earlyReflectionsAmount", 100.0f } };
    constexpr int blocksPerStep = 60; // 0.64 s

    for (const auto& c : cases)
    {
        TonePlayer player ({ { "reflectionMixAmount", 100.0f }, { "earlyReflectionsAmount", c.reflectionsPercent } });
        ASSERT_TRUE (player.settle()) << c.parameter;
        player.allocations = 0;

        const auto steady = player.left.size();
        for (int b = 0; b < 8; ++b)
            player.play();
        const auto firstStep = player.left.size();
        for (const float percent : { 0.0f, 100.0f })
        {
            setParameter (player.processor, c.parameter, percent);
            for (int b = 0; b < blocksPerStep; ++b)
                player.play();
        }
        const auto end = player.left.size();

        EXPECT_EQ (player.allocations, 0) << c.parameter;
        for (const auto* channel : { &player.left, &player.right })
        {
            const auto& x = *channel;
            const auto level = peakOf (x, steady, firstStep);
            ASSERT_GT (level, 1.0e-3f) << c.parameter << ": the wet tone must reach the output";
            // Below -60 dB re the tone nothing is judged. A fade's corners, where its slope starts and ends, bend the
            // tone a little as each reverb line plays them back; a stop or start without a fade gives 3 and more.
            EXPECT_LE (departureFromTone (x, steady, firstStep, 1.0e-3f * level), 1.05f)
                << c.parameter << ": the steady wet tone is a tone";
            EXPECT_LE (departureFromTone (x, firstStep, end, 1.0e-3f * level), 1.25f) << c.parameter;
        }
    }
}

TEST (ProcessorControlGlide, RestoredStatePlaysAtItsGainsAtOnce)
{
    // A session opens at its stored gains: a restore sets them at once instead of gliding there from the last ones.
    juce::MemoryBlock stored;
    {
        AurivaleAudioProcessor source;
        setParameter (source, "reflectionMixAmount", 0.0f);
        setParameter (source, "debugOutputGainDb", -12.0f);
        source.getStateInformation (stored);
    }

    TonePlayer player ({ { "reflectionMixAmount", 0.0f } });
    ASSERT_TRUE (player.settle());
    const auto before = peakOf (player.left, player.left.size() - (size_t) block, player.left.size());
    ASSERT_GT (before, 1.0e-3f);

    player.processor.setStateInformation (stored.getData(), (int) stored.getSize());
    const auto restoredAt = player.left.size();
    player.play();
    // One period of the tone, at once at -12 dB (a glide would still be near 0 dB here).
    const auto period = (size_t) std::lround (rate / toneHz);
    EXPECT_NEAR (peakOf (player.left, restoredAt, restoredAt + period), 0.25118864f * before, 0.02f * before);
}

/*
 * Tests for WetPathSettings: how send amounts are derived, how a requested room-influence
 * frequency becomes a used cutoff, a wet blend and a one-pole coefficient, and how room box and
 * preset set the damping exponent. The low-pass tests run `prepare`, then frequency setters, then
 * `process`, and check bypass, priming, gliding and recovery from NaN. The last tests check that
 * `process` never allocates or locks, even while another thread changes the room. `measuredGain`
 * turns a sine's energy before and after `process` into a gain figure.
 */
#include "engine/WetPathSettings.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <thread>

using namespace arv;

namespace
{
// Passed to setters and helpers to check that a NaN input is ignored or replaced rather than
// stored.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

/** Steady-state gain of a sine at f through the low-pass (1 s of signal, last half measured). */
double measuredGain (WetPathSettings& wet, double fs, double f)
{
    // The loop runs only whole blocks, so at 48 kHz it runs 93 blocks (47616 samples) and drops
    // the last partial one.
    constexpr int blockSize = 512;
    const int total = (int) fs;
    juce::AudioBuffer<float> block (2, blockSize);
    double inEnergy = 0.0, outEnergy = 0.0;

    for (int start = 0; start + blockSize <= total; start += blockSize)
    {
        for (int j = 0; j < blockSize; ++j)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * f * (start + j) / fs);
            block.setSample (0, j, x);
            // The right channel carries the negated signal: the filter is linear, so it must come
            // out as the exact negation of the left.
            block.setSample (1, j, -x);
        }
        // Only the second half is measured, so the filter's start-up transient does not count: at
        // 48 kHz the first measured block starts at 24064 (47 × 512).
        const bool measure = start >= total / 2;
        if (measure)
            for (int j = 0; j < blockSize; ++j)
                inEnergy += (double) block.getSample (0, j) * block.getSample (0, j);

        wet.process (block, blockSize);

        if (measure)
            for (int j = 0; j < blockSize; ++j)
            {
                outEnergy += (double) block.getSample (0, j) * block.getSample (0, j);
                EXPECT_FLOAT_EQ (block.getSample (1, j), -block.getSample (0, j));
            }
    }
    // The square root of the energy ratio gives the RMS gain of the processed left channel.
    return std::sqrt (outEnergy / inEnergy);
}
} // namespace

TEST (WetPathSettings, EffectiveSendAmount)
{
    struct Case
    {
        float amount, distanceTerm, expected;
    };
    // The expected values fit amount + (1 − amount) × distanceTerm for amounts below 1, with the
    // distance term clamped to 0..1. For example 0.5 + 0.5 × 0.22 = 0.61, and 0.5 with a term of 2
    // gives 0.5 + 0.5 × 1 = 1.
    const Case cases[] = {
        { 0.5f, 0.22f, 0.61f },                                 // a small send is lifted toward 1
        { 0.0f, 0.22f, 0.22f },     { 2.4f, 1.0f, 2.4f },       // sends of 1 or more are kept
        { 5.0f, 0.0f, 3.0f },                                   // clamped to 3
        { 0.5f, 2.0f, 1.0f },                                   // distance term clamped to 1
        { -1.0f, 0.0f, 0.0f },      { notANumber, 0.5f, 0.5f }, // a NaN amount counts as 0
        { 0.5f, notANumber, 0.5f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (WetPathSettings::effectiveSendAmount (c.amount, c.distanceTerm), c.expected, 1e-6f)
            << c.amount << ", " << c.distanceTerm;
}

TEST (WetPathSettings, SendAmountsAreScaledByTheAmbientFraction)
{
    WetPathSettings wet;
    // Reflections use the same lift: 0.5 + 0.5 × 0.22 = 0.61. Reverb gives 0.3 + 0.7 × 0.28 =
    // 0.496, written here as 1 − 0.72 × 0.7.
    const auto full = wet.computeSendAmounts (0.9f, 0.5f, 0.3f, 0.22f, 0.28f);
    EXPECT_NEAR (full.modes, 0.9f, 1e-6f);
    EXPECT_NEAR (full.reflections, 0.61f, 1e-6f);
    EXPECT_NEAR (full.reverb, 1.0f - 0.72f * 0.7f, 1e-6f);

    wet.setAmbientAmount (0.5f);
    // At ambient 0.5, a modes request of 4 is clamped to 3 and then halved, giving 1.5.
    // Reflections halve from 0.61 to 0.305.
    const auto half = wet.computeSendAmounts (4.0f, 0.5f, 0.3f, 0.22f, 0.28f);
    EXPECT_NEAR (half.modes, 1.5f, 1e-6f); // modes clamped to 3 first
    EXPECT_NEAR (half.reflections, 0.305f, 1e-6f);

    // Out-of-range and NaN ambient amounts both read back as 1.
    wet.setAmbientAmount (7.0f);
    EXPECT_EQ (wet.getAmbientAmount(), 1.0f);
    wet.setAmbientAmount (notANumber);
    EXPECT_EQ (wet.getAmbientAmount(), 1.0f);
}

TEST (WetPathSettings, RoomInfluenceBlendFollowsTheTopCutoff)
{
    struct Case
    {
        double sampleRate;
        float requestHz, usedHz, blend;
    };
    // The blend ramps from 0 at the top cutoff to 1 at 2 kHz below it. At 44.1 kHz the top is 0.45
    // × 44100 = 19845 Hz, so 18845 Hz gives 1000 / 2000 = 0.5. Requests below 20 Hz are raised to
    // 20 Hz.
    const Case cases[] = {
        { 48000.0, 20000.0f, 20000.0f, 0.0f }, // the default leaves the wet sound unfiltered
        { 48000.0, 19000.0f, 19000.0f, 0.5f }, { 48000.0, 18000.0f, 18000.0f, 1.0f },
        { 48000.0, 5.0f, 20.0f, 1.0f },        { 44100.0, 20000.0f, 19845.0f, 0.0f }, // top = 0.45 fs
        { 44100.0, 18845.0f, 18845.0f, 0.5f },
    };
    for (const auto& c : cases)
    {
        WetPathSettings wet;
        wet.prepare (c.sampleRate, 512);
        wet.setRoomInfluenceFrequency (c.requestHz);
        EXPECT_NEAR (wet.getRoomInfluenceHz(), c.usedHz, 0.01f) << c.sampleRate << " " << c.requestHz;
        EXPECT_NEAR (wet.getRoomInfluenceBlend(), c.blend, 1e-5f) << c.sampleRate << " " << c.requestHz;
        // The coefficient is the one-pole form 1 − exp(−2π·f/fs), taken at the frequency actually
        // used.
        EXPECT_NEAR (wet.getRoomInfluenceCoefficient(), 1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * c.usedHz / c.sampleRate),
                     1e-6);
    }
}

TEST (WetPathSettings, NearbyRequestsChangeNothingButPrepareRecomputes)
{
    WetPathSettings wet;
    wet.prepare (48000.0, 256);
    wet.setRoomInfluenceFrequency (1000.0f);
    const auto k = wet.getRoomInfluenceCoefficient();

    // A request only 0.005 Hz away, and a NaN request, both leave the stored cutoff unchanged.
    wet.setRoomInfluenceFrequency (1000.005f);
    EXPECT_EQ (wet.getRoomInfluenceHz(), 1000.0f);
    wet.setRoomInfluenceFrequency (notANumber);
    EXPECT_EQ (wet.getRoomInfluenceHz(), 1000.0f);

    wet.prepare (96000.0, 256);
    EXPECT_EQ (wet.getRoomInfluenceHz(), 1000.0f);
    // `prepare` keeps the cutoff in Hz but recomputes the coefficient for the new rate; doubling
    // fs halves f/fs, so the coefficient shrinks.
    EXPECT_LT (wet.getRoomInfluenceCoefficient(), k);
    EXPECT_NEAR (wet.getRoomInfluenceCoefficient(), 1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * 1000.0 / 96000.0), 1e-6);
}

TEST (WetPathSettings, DampingExponentsOfThePresets)
{
    const auto box = makeRoomBox (5.3f, 7.0f, 3.8f);
    // Preset 1 gives exponent 1. The other values fit the square root of a preset's low-band RT60
    // over preset 1's, clamped to at most 2.
    const float expected[] = { 0.564f, 1.0f, 2.0f, 0.394f }; // concrete clamped from 2.18

    WetPathSettings wet;
    wet.setRoomBox (box);
    for (int p = 0; p < numRoomPresets; ++p)
    {
        wet.setRoomPreset (p);
        EXPECT_EQ (wet.getPresetIndex(), p);
        EXPECT_NEAR (wet.getDampingExponent(), expected[p], 0.001f) << roomPresets[(size_t) p].name;

        // The same materials given as a custom record give the same exponent.
        wet.setCustomMaterials (makeCustomRoomPreset (roomPresets[(size_t) p].materials));
        // Any custom material set reports preset index 4, whatever preset it copies.
        EXPECT_EQ (wet.getPresetIndex(), 4);
        EXPECT_NEAR (wet.getDampingExponent(), expected[p], 0.001f);
    }

    // Checks the unclamped ratio behind preset 2's clamped exponent of 2.
    EXPECT_NEAR (std::sqrt (lowBandRt60ForPreset (box, 2) / lowBandRt60ForPreset (box, 1)), 2.18f, 0.01f);

    // An out-of-range preset reads back as index 3, the last of the four presets checked above.
    wet.setRoomPreset (9);
    EXPECT_EQ (wet.getPresetIndex(), 3);
}

TEST (WetPathSettings, DampingCurve)
{
    WetPathSettings wet;
    wet.setRoomBox (makeRoomBox (5.3f, 7.0f, 3.8f));

    wet.setRoomPreset (2); // exponent 2
    // The curve is x raised to the exponent: 0.5² = 0.25. Inputs above 1 give 1, and NaN gives 0.
    EXPECT_NEAR (wet.dampingCurve (0.5f), 0.25f, 1e-6f);
    EXPECT_EQ (wet.dampingCurve (3.0f), 1.0f);
    EXPECT_EQ (wet.dampingCurve (notANumber), 0.0f);

    wet.setRoomPreset (3); // exponent 0.394
    // 0.5^0.394 ≈ 0.761.
    EXPECT_NEAR (wet.dampingCurve (0.5f), 0.76f, 0.005f);
}

TEST (WetPathSettings, InvalidBoxFallsBack)
{
    WetPathSettings wet;
    // A box with zero extents and a NaN coordinate is replaced by a 5.3 × 7.5 × 3.5 default.
    wet.setRoomBox (RoomBox { 0.0f, 0.0f, 0.0f, notANumber, 1.0f, 1.0f });
    const auto b = wet.getRoomBox();
    EXPECT_NEAR (b.maxX - b.minX, 5.3f, 1e-5f);
    EXPECT_NEAR (b.maxY - b.minY, 7.5f, 1e-5f);
    EXPECT_NEAR (b.maxZ - b.minZ, 3.5f, 1e-5f);
}

TEST (WetPathSettings, LowPassMatchesTwoOnePoleStages)
{
    constexpr double fs = 48000.0;
    WetPathSettings wet;
    wet.prepare (fs, 512);
    wet.setRoomInfluenceFrequency (1000.0f); // blend 1: the low-passed signal replaces the input
    // At 1000 Hz the blend is 1, so `reset` returns false (not bypassed) and the output is the
    // low-passed signal alone.
    EXPECT_FALSE (wet.reset());

    const double a = wet.getRoomInfluenceCoefficient();
    for (double f : { 100.0, 1000.0, 5000.0 })
    {
        const auto w = 2.0 * juce::MathConstants<double>::pi * f / fs;
        // The gain of one stage at angular frequency w is |a / (1 − (1 − a)·e^(−jw))|. Two stages
        // in series give its square.
        const auto onePole = a / std::abs (1.0 - (1.0 - a) * std::exp (std::complex<double> (0.0, -w)));
        EXPECT_NEAR (measuredGain (wet, fs, f), onePole * onePole, 0.002) << f << " Hz";
    }
}

TEST (WetPathSettings, TopCutoffBypassesAndLeavesTheBufferUntouched)
{
    WetPathSettings wet;
    wet.prepare (48000.0, 256);
    wet.setRoomInfluenceFrequency (20000.0f);
    // At the top cutoff the blend is 0, and `reset` reports the bypass.
    EXPECT_TRUE (wet.reset());

    juce::AudioBuffer<float> block (2, 256);
    for (int j = 0; j < 256; ++j)
    {
        block.setSample (0, j, (float) ((j * 37) % 101) / 50.0f - 1.0f);
        block.setSample (1, j, (float) ((j * 53) % 97) / 48.0f - 1.0f);
    }
    juce::AudioBuffer<float> input (block);
    wet.process (block, 256);
    EXPECT_TRUE (wet.isBypassed());
    // The bypass must leave the buffer bit-exact, so exact equality is checked rather than a
    // tolerance.
    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < 256; ++j)
            ASSERT_EQ (block.getSample (ch, j), input.getSample (ch, j));

    // Blocks longer than prepared, and an unprepared object, are left alone as well.
    WetPathSettings unprepared;
    unprepared.setRoomInfluenceFrequency (500.0f);
    unprepared.process (block, 256);
    wet.setRoomInfluenceFrequency (500.0f);
    juce::AudioBuffer<float> longer (2, 512);
    longer.clear();
    longer.setSample (0, 0, 1.0f);
    // The 512-sample block exceeds the 256 prepared, so it is left unfiltered: the impulse stays
    // at exactly 1.
    wet.process (longer, 512);
    EXPECT_EQ (longer.getSample (0, 0), 1.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < 256; ++j)
            ASSERT_EQ (block.getSample (ch, j), input.getSample (ch, j));
}

TEST (WetPathSettings, FirstBlockPrimesFromTheSignalAndCutoffChangesGlide)
{
    WetPathSettings wet;
    wet.prepare (48000.0, 480);
    wet.setRoomInfluenceFrequency (200.0f);
    wet.reset();

    // A constant signal passes at once: the stages start at the first sample, not at 0.
    juce::AudioBuffer<float> block (2, 480);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.8f, 480);
    // Because both stages start at the first sample's value, a constant 0.8 comes out unchanged
    // from sample 0 on.
    wet.process (block, 480);
    EXPECT_FALSE (wet.isBypassed());
    for (int j = 0; j < 480; ++j)
        ASSERT_NEAR (block.getSample (0, j), 0.8f, 1e-6f);

    // From the unfiltered top to a low cutoff, the blend glides in over 50 ms: the first 10 ms of
    // a 5 kHz tone is still mostly there, a second later it is gone.
    WetPathSettings glide;
    glide.prepare (48000.0, 480);
    // One block at the default top cutoff comes first, so the later change to 100 Hz glides in
    // from blend 0.
    glide.process (block, 480);
    glide.setRoomInfluenceFrequency (100.0f);

    auto tonePeak = [&glide]
    {
        juce::AudioBuffer<float> tone (2, 480);
        for (int j = 0; j < 480; ++j)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * 5000.0 * j / 48000.0);
            tone.setSample (0, j, x);
            tone.setSample (1, j, x);
        }
        glide.process (tone, 480);
        return tone.getMagnitude (0, 0, 480);
    };

    // Each block is 480 samples, 10 ms at 48 kHz, so the first block is only a fifth of the way
    // into the 50 ms glide.
    EXPECT_GT (tonePeak(), 0.8f);
    for (int b = 0; b < 100; ++b)
        tonePeak();
    // After about a second at 100 Hz, a 5 kHz tone is almost fully removed.
    EXPECT_LT (tonePeak(), 0.01f);
}

TEST (WetPathSettings, NonFiniteInputDoesNotStickInTheLowPass)
{
    WetPathSettings wet;
    wet.prepare (48000.0, 128);
    wet.setRoomInfluenceFrequency (1000.0f);
    juce::AudioBuffer<float> block (2, 128);
    block.clear();
    block.setSample (0, 5, notANumber);
    wet.process (block, 128);

    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, 128);
    // The second block starts at 0.5 and stays there only if the NaN from the first block did not
    // remain in the filter state.
    wet.process (block, 128);
    for (int ch = 0; ch < 2; ++ch)
        for (int j = 0; j < 128; ++j)
            ASSERT_NEAR (block.getSample (ch, j), 0.5f, 1e-6f);
}

TEST (WetPathSettings, ProcessDoesNotAllocate)
{
    WetPathSettings wet;
    wet.prepare (48000.0, 256);
    juce::AudioBuffer<float> block (2, 256);
    block.clear();

    arv::test::AllocationCounter counter;
    for (int b = 0; b < 8; ++b)
    {
        wet.setAmbientAmount (0.8f);
        // Blocks 0 to 3 filter at 800 Hz and blocks 4 to 7 switch to bypass, so both paths and the
        // switch between them are counted.
        wet.setRoomInfluenceFrequency (b < 4 ? 800.0f : 20000.0f);
        wet.setRoomPreset (b % 4);
        (void) wet.computeSendAmounts (0.9f, 0.5f, 0.3f, 0.1f, 0.1f);
        (void) wet.dampingCurve (0.4f);
        wet.process (block, 256);
    }
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (WetPathSettings, RoomSettingsFromAnotherThreadWhileTheAudioThreadReads)
{
    // A room-setting path writes boxes and presets while the audio thread reads the damping curve, applies a preset
    // change of its own and runs the low-pass. The audio side never allocates or takes a lock for it, always reads a
    // usable exponent, and once the writer has had the last word it reads exactly the writer's box and preset.
    WetPathSettings wet;
    wet.prepare (48000.0, 64);
    const RoomBox boxes[] = { makeRoomBox (4.0f, 6.0f, 3.0f), makeRoomBox (5.5f, 7.0f, 2.6f), makeRoomBox (8.0f, 9.0f, 4.0f) };
    const auto& lastBox = boxes[1];
    constexpr int lastPreset = 3;
    std::atomic<bool> audioDone { false };

    std::thread roomThread (
        [&]
        {
            // The writer runs until the audio loop ends, then writes a last box and preset so the
            // final state is known.
            for (int i = 0; ! audioDone; ++i)
            {
                wet.setRoomBox (boxes[i % 3]);
                wet.setRoomPreset (i % 4);
            }
            wet.setRoomBox (lastBox);
            wet.setRoomPreset (lastPreset);
        });

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    std::int64_t allocations = 0, locks = 0;
    for (int i = 0; i < 3000; ++i)
    {
        arv::test::AllocationCounter counter;
        // The curve is x raised to the exponent, so log(curve(0.5)) / log(0.5) recovers the
        // exponent in use, which must stay within the clamped range.
        const auto exponent = std::log (wet.dampingCurve (0.5f)) / std::log (0.5f);
        // The audio thread's own preset change races with the writer's changes.
        wet.setRoomPreset (1);
        wet.process (block, 64);
        allocations += counter.count();
        locks += counter.lockCount();
        ASSERT_TRUE (exponent >= 0.35f - 1.0e-4f && exponent <= 2.0f + 1.0e-4f) << exponent;
    }
    audioDone = true;
    roomThread.join();

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    // After the join, only the writer's last box and preset can be in effect, and the exponent
    // must match what that pair yields.
    const auto box = wet.getRoomBox();
    EXPECT_EQ (box.minX, lastBox.minX);
    EXPECT_EQ (box.maxY, lastBox.maxY);
    EXPECT_EQ (box.maxZ, lastBox.maxZ);
    EXPECT_EQ (wet.getPresetIndex(), lastPreset);
    EXPECT_EQ (wet.getDampingExponent(), WetPathSettings::dampingExponentFor (lastBox, lastPreset));
}

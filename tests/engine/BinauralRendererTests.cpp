#include "engine/BinauralRenderer.h"
#include "support/AllocationCounter.h"
#include "support/SignalDifference.h"
#include "support/SyntheticHrtf.h"
#include "support/SyntheticHrtfRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <utility>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr double fs = 48000.0;
constexpr float inverseSqrt2 = 0.70710677f;

SpeakerLayout oneSource (float azimuthDeg, float distanceM)
{
    return makeHeadFrameLayout ({ makeHeadFrameSource (azimuthDeg, 0.0f, distanceM) });
}

/** Sixteen sources around the head, at three heights and from 1 to 4 m away: a full layout's work. */
SpeakerLayout sixteenSpreadSources()
{
    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < 16; ++i)
        speakers.push_back (makeHeadFrameSource (-180.0f + 22.5f * (float) i, (float) (i % 3) * 20.0f, 1.0f + 0.2f * (float) i));
    return makeHeadFrameLayout (speakers);
}

juce::AudioBuffer<float> constantFeeds (int numChannels, int numSamples, float value)
{
    juce::AudioBuffer<float> feeds (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::fill (feeds.getWritePointer (c), value, numSamples);
    return feeds;
}

/** A unit-impulse data set of the default 8 taps, as every installed set hears it. */
const std::vector<float>& installedUnitImpulse()
{
    static const auto h = unitImpulseAsInstalled (8, fs);
    return h;
}

float partialSum (const std::vector<float>& h, int count)
{
    return std::accumulate (h.begin(), h.begin() + std::clamp (count, 0, (int) h.size()), 0.0f);
}

/** Expects a unit impulse fed at sample 0 in both ears of `out` over samples [from, to): read `delay` samples later
    through a delay line's band-limited kernel, then through the installed unit-impulse set's response, at `gain`. */
void expectImpulseHeardAfter (const BinauralSignal& out, float delay, int from, int to, float gain = 1.0f)
{
    const int length = 2 * to;
    std::vector<float> line ((size_t) length, 0.0f);
    line[0] = 1.0f;
    std::vector<float> delayed ((size_t) to);
    for (int n = 0; n < to; ++n)
        delayed[(size_t) n] = DelayLines::read (line.data(), length, DelayLines::behind ((double) n, (double) delay, length));

    const auto& h = installedUnitImpulse();
    for (int n = from; n < to; ++n)
    {
        float expected = 0.0f;
        for (int m = std::max (0, n - (int) h.size() + 1); m <= n; ++m)
            expected += gain * delayed[(size_t) m] * h[(size_t) (n - m)];
        ASSERT_NEAR (out.left[(size_t) n], expected, 1.0e-4f) << n;
        ASSERT_NEAR (out.right[(size_t) n], expected, 1.0e-4f) << n;
    }
    const auto peak = std::max_element (out.left.begin() + from, out.left.begin() + to) - out.left.begin();
    EXPECT_NEAR ((double) peak, (double) delay, 1.0) << "the impulse arrives after its travel time";
}

juce::AudioBuffer<float> rampFeeds (int numSamples)
{
    juce::AudioBuffer<float> feeds (1, numSamples);
    for (int n = 0; n < numSamples; ++n)
        feeds.setSample (0, n, static_cast<float> (n));
    return feeds;
}
} // namespace

TEST (BinauralRenderer, SilentBeforePrepareAndBeforeTheFirstInstall)
{
    BinauralRenderer renderer;
    auto feeds = constantFeeds (2, 64, 1.0f);
    juce::AudioBuffer<float> out (3, 64);

    const auto fillAndRender = [&]
    {
        for (int c = 0; c < 3; ++c)
            juce::FloatVectorOperations::fill (out.getWritePointer (c), 0.7f, 64);
        renderer.process (feeds, 2, out, 0, 64);
    };

    fillAndRender();
    EXPECT_EQ (out.getMagnitude (0, 0, 64), 0.0f);
    EXPECT_EQ (out.getMagnitude (1, 0, 64), 0.0f);
    EXPECT_EQ (out.getSample (2, 10), 0.7f) << "other channels are not ours";

    auto dataset = makeUnitImpulseRing (8);
    EXPECT_FALSE (renderer.installFilterSet (*dataset, oneSource (0, 2), false, 1)) << "not prepared";

    renderer.prepare (std::numeric_limits<double>::quiet_NaN(), 64);
    EXPECT_EQ (renderer.getSampleRate(), 48000.0) << "an unusable rate keeps the previous one";
    renderer.prepare (fs, 64);
    fillAndRender();
    EXPECT_FALSE (renderer.hasActiveSet());
    EXPECT_EQ (out.getMagnitude (0, 0, 64), 0.0f);
    EXPECT_EQ (out.getMagnitude (1, 0, 64), 0.0f);
    EXPECT_EQ (out.getSample (2, 10), 0.7f);
}

TEST (BinauralRenderer, FirstInstallIsHeardAtOnce)
{
    BinauralRenderer renderer;
    renderer.prepare (fs, 64);
    auto dataset = makeUnitImpulseRing (8);

    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2), false, 2));
    EXPECT_TRUE (renderer.hasActiveSet());
    EXPECT_FALSE (renderer.hasPendingSet());

    const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 64), 1, 64);
    const auto& h = installedUnitImpulse();
    for (int n = 0; n < 64; ++n)
    {
        ASSERT_NEAR (out.left[(size_t) n], inverseSqrt2 * h[(size_t) n], 1.0e-5f) << n;
        ASSERT_NEAR (out.right[(size_t) n], inverseSqrt2 * h[(size_t) n], 1.0e-5f) << n;
    }
}

TEST (BinauralRenderer, SetThatCannotTakeOverTheHistoryWarmsUpThenCrossfades)
{
    constexpr int block = 64;
    BinauralRenderer renderer;
    renderer.prepare (fs, block);
    ASSERT_EQ (renderer.getCrossfadeSamples(), 480);

    auto loud = makeUnitImpulseRing (8, 8, fs, 1.0f);
    // 700 taps reach further back than the loud set keeps: the new set must fill its convolutions first, and that
    // warm-up spans several blocks.
    auto soft = makeUnitImpulseRing (8, 700, fs, 0.5f);
    const auto sources = oneSource (0, 2);
    // Steady levels of a constant feed through each set.
    const float loudLevel = sumOf (unitImpulseAsInstalled (8, fs));
    const float softLevel = 0.5f * sumOf (unitImpulseAsInstalled (700, fs));

    ASSERT_TRUE (renderer.installFilterSet (*loud, sources, false, 1));
    const auto dc = constantFeeds (1, block, 1.0f);
    for (int b = 0; b < 16; ++b)
        renderInBlocks (renderer, dc, 1, block); // the first set is now fully rung in

    ASSERT_TRUE (renderer.installFilterSet (*soft, sources, false, 1));
    EXPECT_TRUE (renderer.hasPendingSet());

    constexpr int warmUp = 700;
    constexpr int fade = 480;
    std::vector<float> heard;
    int blocksUntilDone = 0;
    while (renderer.hasPendingSet() && blocksUntilDone < 100)
    {
        const auto out = renderInBlocks (renderer, dc, 1, block);
        heard.insert (heard.end(), out.left.begin(), out.left.end());
        ++blocksUntilDone;
    }

    // Done in the block that reaches warm-up + crossfade: 1180 samples, i.e. block 19.
    EXPECT_EQ (blocksUntilDone, (warmUp + fade + block - 1) / block);
    for (size_t i = 0; i < heard.size(); ++i)
    {
        const float f = i < (size_t) warmUp ? 0.0f : std::min (1.0f, static_cast<float> (i - warmUp) / fade);
        ASSERT_NEAR (heard[i], loudLevel + (softLevel - loudLevel) * f, 1.0e-4f) << "sample " << i;
    }

    const auto after = renderInBlocks (renderer, dc, 1, block);
    EXPECT_NEAR (after.left[10], softLevel, 1.0e-4f);
    EXPECT_NEAR (softLevel, 0.5f, 1.0e-3f) << "the low-cut keeps the level at 0 Hz";
    EXPECT_EQ (renderer.getHeardSerial(), renderer.getInstalledSerial());
}

TEST (BinauralRenderer, NextSetTakesOverTheHistoryAndIsHeardAtOnce)
{
    // A head turn: the same source through other responses of the same length. The new set starts from the history the
    // playing set has gathered, so it fades in from its first sample and is exactly what a renderer that had played it
    // all along renders.
    constexpr int block = 64;
    auto first = makeUnitImpulseRing (8, 300, fs, 1.0f, 0);
    auto second = makeUnitImpulseRing (8, 300, fs, 0.6f, 37);
    const auto sources = oneSource (30, 2);

    BinauralRenderer switching, onlyFirst, onlySecond;
    for (auto* r : { &switching, &onlyFirst, &onlySecond })
        r->prepare (fs, block);
    ASSERT_TRUE (switching.installFilterSet (*first, sources, false, 1));
    ASSERT_TRUE (onlyFirst.installFilterSet (*first, sources, false, 1));
    ASSERT_TRUE (onlySecond.installFilterSet (*second, sources, false, 1));

    juce::Random random (3);
    const auto noiseFeeds = [&] (int numSamples)
    {
        juce::AudioBuffer<float> feeds (1, numSamples);
        for (int n = 0; n < numSamples; ++n)
            feeds.setSample (0, n, random.nextFloat() * 2.0f - 1.0f);
        return feeds;
    };

    const auto before = noiseFeeds (20 * block);
    renderInBlocks (switching, before, 1, block);
    renderInBlocks (onlyFirst, before, 1, block);
    renderInBlocks (onlySecond, before, 1, block);

    ASSERT_TRUE (switching.installFilterSet (*second, sources, false, 1));
    const auto after = noiseFeeds (16 * block);
    const auto heard = renderInBlocks (switching, after, 1, block);
    const auto a = renderInBlocks (onlyFirst, after, 1, block);
    const auto b = renderInBlocks (onlySecond, after, 1, block);
    ASSERT_GT (std::abs (a.left[100] - b.left[100]), 1.0e-3f) << "the two sets must sound different";

    const int fade = switching.getCrossfadeSamples();
    for (size_t i = 0; i < heard.left.size(); ++i)
    {
        const float f = std::min (1.0f, static_cast<float> (i) / (float) fade);
        ASSERT_NEAR (heard.left[i], a.left[i] + (b.left[i] - a.left[i]) * f, 1.0e-5f) << "sample " << i;
        ASSERT_NEAR (heard.right[i], a.right[i] + (b.right[i] - a.right[i]) * f, 1.0e-5f) << "sample " << i;
    }
    EXPECT_FALSE (switching.hasPendingSet());
    EXPECT_EQ (switching.getHeardSerial(), switching.getInstalledSerial());
}

namespace
{
/** A renderer playing one source of a constant feed through a first set that has fully rung in, and the serials it
    has made heard, block by block: sets of unit impulses then show as levels, so any set heard shows in the output. */
struct LevelsRig
{
    static constexpr int block = 64;
    BinauralRenderer renderer;
    SpeakerLayout sources = oneSource (0, 2);
    juce::AudioBuffer<float> dc = constantFeeds (1, block, 1.0f);
    std::vector<std::uint64_t> heardSerials;

    explicit LevelsRig (const HrtfDataset& first)
    {
        renderer.prepare (fs, block);
        EXPECT_TRUE (renderer.installFilterSet (first, sources, false, 1));
        for (int b = 0; b < 16; ++b)
            renderInBlocks (renderer, dc, 1, block);
        heardSerials.push_back (renderer.getHeardSerial());
    }

    std::uint64_t install (const HrtfDataset& dataset)
    {
        EXPECT_TRUE (renderer.installFilterSet (dataset, sources, false, 1));
        return renderer.getInstalledSerial();
    }

    /** The left ear over `blocks` blocks, or until no set is pending when blocks is 0. */
    std::vector<float> render (int blocks)
    {
        std::vector<float> heard;
        for (int b = 0; blocks > 0 ? b < blocks : renderer.hasPendingSet() && b < 200; ++b)
        {
            const auto out = renderInBlocks (renderer, dc, 1, block);
            heard.insert (heard.end(), out.left.begin(), out.left.end());
            if (renderer.getHeardSerial() != heardSerials.back())
                heardSerials.push_back (renderer.getHeardSerial());
        }
        return heard;
    }
};

/** The level a constant feed reaches through a ring of unit impulses of these taps and amplitude. */
float levelOf (int taps, float amplitude) { return amplitude * sumOf (unitImpulseAsInstalled (taps, fs)); }
} // namespace

TEST (BinauralRenderer, WarmingSetIsReplacedByANewerOneAndNeverHeard)
{
    auto first = makeUnitImpulseRing (8, 8, fs, 1.0f);
    auto stale = makeUnitImpulseRing (8, 700, fs, 3.0f); // must warm up for 700 samples
    auto newest = makeUnitImpulseRing (8, 8, fs, 0.25f);
    LevelsRig rig (*first);

    const auto staleSerial = rig.install (*stale);
    const auto warming = rig.render (2);
    for (size_t i = 0; i < warming.size(); ++i)
        ASSERT_NEAR (warming[i], levelOf (8, 1.0f), 1.0e-4f) << "warming, sample " << i;

    const auto newestSerial = rig.install (*newest);
    const auto heard = rig.render (0);
    const int fade = rig.renderer.getCrossfadeSamples();
    ASSERT_GE ((int) heard.size(), fade);
    for (size_t i = 0; i < heard.size(); ++i)
    {
        const float f = std::min (1.0f, static_cast<float> (i) / (float) fade);
        ASSERT_NEAR (heard[i], levelOf (8, 1.0f) + (levelOf (8, 0.25f) - levelOf (8, 1.0f)) * f, 1.0e-4f) << "sample " << i;
    }
    EXPECT_EQ (rig.heardSerials, (std::vector<std::uint64_t> { staleSerial - 1, newestSerial }));
}

TEST (BinauralRenderer, WarmingSetIsNotRestartedByANewerOneThatWouldTakeLonger)
{
    // Sets that each need a full warm-up must not keep replacing each other unheard: the warming set goes on, and the
    // newer one follows it, taking over its history so that it needs no warm-up of its own.
    auto first = makeUnitImpulseRing (8, 8, fs, 1.0f);
    auto warming = makeUnitImpulseRing (8, 700, fs, 2.0f);
    auto newer = makeUnitImpulseRing (8, 700, fs, 0.5f);
    LevelsRig rig (*first);

    const auto warmingSerial = rig.install (*warming);
    auto heard = rig.render (5);
    const auto newerSerial = rig.install (*newer);
    const auto rest = rig.render (0);
    heard.insert (heard.end(), rest.begin(), rest.end());

    constexpr int warmUp = 700;
    const int block = LevelsRig::block;
    const int fade = rig.renderer.getCrossfadeSamples();
    const int secondStart = (warmUp + fade + block - 1) / block * block; // the block after the first fade ends
    ASSERT_EQ ((int) heard.size(), secondStart + (fade + block - 1) / block * block);
    for (int i = 0; i < (int) heard.size(); ++i)
    {
        float expected =
            levelOf (8, 1.0f) + (levelOf (700, 2.0f) - levelOf (8, 1.0f)) * std::clamp ((float) (i - warmUp) / fade, 0.0f, 1.0f);
        if (i >= secondStart)
            expected =
                levelOf (700, 2.0f) + (levelOf (700, 0.5f) - levelOf (700, 2.0f)) * std::min (1.0f, (float) (i - secondStart) / fade);
        ASSERT_NEAR (heard[(size_t) i], expected, 1.0e-4f) << "sample " << i;
    }
    EXPECT_EQ (rig.heardSerials, (std::vector<std::uint64_t> { warmingSerial - 1, warmingSerial, newerSerial }));
}

TEST (BinauralRenderer, SetFadingInFadesToTheEndAndOnlyTheNewestFollows)
{
    auto first = makeUnitImpulseRing (8, 8, fs, 1.0f);
    auto fading = makeUnitImpulseRing (8, 8, fs, 2.0f);
    auto superseded = makeUnitImpulseRing (8, 8, fs, 3.0f);
    auto newest = makeUnitImpulseRing (8, 8, fs, 0.5f);
    LevelsRig rig (*first);

    const auto fadingSerial = rig.install (*fading);
    auto heard = rig.render (2); // it takes over the history and fades in at once: 128 of its 480 samples are heard
    const auto supersededSerial = rig.install (*superseded);
    const auto queued = rig.render (1); // taken by the audio thread, to wait behind the fade
    heard.insert (heard.end(), queued.begin(), queued.end());
    const auto newestSerial = rig.install (*newest);
    const auto rest = rig.render (0);
    heard.insert (heard.end(), rest.begin(), rest.end());

    const int block = LevelsRig::block;
    const int fade = rig.renderer.getCrossfadeSamples();
    const int secondStart = (fade + block - 1) / block * block;
    const float a = levelOf (8, 1.0f), b = levelOf (8, 2.0f), d = levelOf (8, 0.5f);
    ASSERT_EQ ((int) heard.size(), 2 * secondStart);
    for (int i = 0; i < (int) heard.size(); ++i)
    {
        const float expected = i < secondStart ? a + (b - a) * std::min (1.0f, (float) i / fade)
                                               : b + (d - b) * std::min (1.0f, (float) (i - secondStart) / fade);
        ASSERT_NEAR (heard[(size_t) i], expected, 1.0e-4f) << "sample " << i;
    }
    EXPECT_NE (supersededSerial, newestSerial);
    EXPECT_EQ (rig.heardSerials, (std::vector<std::uint64_t> { fadingSerial - 1, fadingSerial, newestSerial }));
}

TEST (BinauralRenderer, DistanceGainAndDisabledSources)
{
    struct Case
    {
        float distance;
        bool enabled;
        float expectedGain;
    };
    const Case cases[] = { { 0.05f, true, 4.0f }, { 0.25f, true, 4.0f },  { 1.0f, true, 2.0f }, { 2.0f, true, 1.0f },
                           { 4.0f, true, 0.5f },  { 10.0f, true, 0.25f }, { 2.0f, false, 0.0f } };

    auto dataset = makeUnitImpulseRing (8);
    for (const auto& c : cases)
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 512);
        auto sources = oneSource (0, c.distance);
        sources.speakers[0].enabled = c.enabled;
        ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));

        const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 4096), 1, 512);
        const float level = sumOf (installedUnitImpulse());
        EXPECT_NEAR (out.sumLeft(), c.expectedGain * inverseSqrt2 * level, 1.0e-4f) << c.distance << " m";
        EXPECT_NEAR (out.sumRight(), c.expectedGain * inverseSqrt2 * level, 1.0e-4f) << c.distance << " m";
    }
}

TEST (BinauralRenderer, SourceAtTwoMetresArrivesAfterItsTravelTime)
{
    BinauralRenderer renderer;
    renderer.prepare (fs, 128);
    auto dataset = makeUnitImpulseRing (8);
    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2.0f), true, 1));

    const float delay = static_cast<float> (fs * 2.0 / 343.0); // 279.88 samples
    EXPECT_NEAR (renderer.getTargetDelaySamples (0), delay, 1.0e-3f);

    const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 1024), 1, 128);
    expectImpulseHeardAfter (out, delay, 0, 320);

    // Far beyond the line's 50 ms the delay is held at its limit.
    BinauralRenderer far;
    far.prepare (fs, 128);
    ASSERT_TRUE (far.installFilterSet (*dataset, oneSource (0, 40.0f), true, 1));
    EXPECT_EQ (far.getTargetDelaySamples (0), static_cast<float> (far.getMaxDelaySamples()));
    EXPECT_EQ (far.getMaxDelaySamples(), 2400);
}

TEST (BinauralRenderer, FeedsThatLagHaveTheLagTakenOffTheirTravelTime)
{
    // Feeds that run a few samples behind their sources (a routing matrix's run its lag behind) are heard as the feeds
    // on time are, whether the travel time leaves the line's read on the newest sample, a fraction of a sample further
    // back than the kernel reaches, or hundreds of samples behind; in blocks of 128 and of 1.
    constexpr int lag = 3;
    for (const double rate : { 44100.0, 96000.0 })
        for (const double travel : { (double) lag, lag + 3.25, 279.5 })
            for (const int blockSize : { 128, 1 })
            {
                SCOPED_TRACE (testing::Message() << rate << " Hz, travel " << travel << " samples, blocks of " << blockSize);
                auto dataset = makeUnitImpulseRing (8, 8, rate);
                const auto sources = oneSource (20.0f, (float) (travel * 343.0 / rate));

                std::mt19937 random (7);
                std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
                juce::AudioBuffer<float> onTime (1, 1024), lagging (1, 1024);
                lagging.clear();
                for (int n = 0; n < onTime.getNumSamples(); ++n)
                    onTime.setSample (0, n, uniform (random));
                lagging.copyFrom (0, lag, onTime, 0, 0, onTime.getNumSamples() - lag);

                BinauralRenderer heard, late;
                for (auto* r : { &heard, &late })
                {
                    r->prepare (rate, 128);
                    ASSERT_TRUE (r->installFilterSet (*dataset, sources, true, 1));
                }
                ASSERT_NEAR (heard.getTargetDelaySamples (0), travel, 1.0e-3);

                const auto expected = renderInBlocks (heard, onTime, 1, blockSize);
                const auto out = renderInBlocks (late, lagging, 1, blockSize, lag);
                ASSERT_GT (*std::max_element (expected.left.begin(), expected.left.end()), 0.1f) << "the source must sound";
                for (size_t n = 0; n < expected.left.size(); ++n)
                {
                    // A travel time of exactly the lag may land a hair either side of it, between two samples.
                    ASSERT_NEAR (out.left[n], expected.left[n], 1.0e-5f) << n;
                    ASSERT_NEAR (out.right[n], expected.right[n], 1.0e-5f) << n;
                }
            }
}

TEST (BinauralRenderer, MovedSourceGlidesToItsNewDelayWithTwentyMillisecondTimeConstant)
{
    // A ramp through the delay comes out as n - d(n) (within a few hundredths of a sample), so the output reveals the
    // delay.
    constexpr int block = 256;
    BinauralRenderer renderer;
    renderer.prepare (fs, block);
    auto dataset = makeUnitImpulseRing (8);
    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2.0f), true, 1));

    const int settle = 1024;
    const int total = settle + 8192;
    const auto ramp = rampFeeds (total);

    juce::AudioBuffer<float> head (1, settle);
    head.copyFrom (0, 0, ramp, 0, 0, settle);
    const auto before = renderInBlocks (renderer, head, 1, block);
    const float d2 = static_cast<float> (fs * 2.0 / 343.0);
    // A steady ramp n - d through the set's response h comes out as sum(h) (n - d) - sum(k h[k]).
    const auto& h = installedUnitImpulse();
    double sumH = 0.0, momentH = 0.0;
    for (size_t k = 0; k < h.size(); ++k)
    {
        sumH += h[k];
        momentH += (double) k * h[k];
    }
    EXPECT_NEAR ((double) (settle - 1) - (before.left[(size_t) settle - 1] + momentH) / sumH, d2, 0.01);

    auto moved = oneSource (0, 3.0f);
    moved.speakers[0].gain = 1.5f; // cancels the distance gain, so both sets pass the ramp unscaled
    ASSERT_TRUE (renderer.installFilterSet (*dataset, moved, true, 1));

    juce::AudioBuffer<float> tail (1, total - settle);
    tail.copyFrom (0, 0, ramp, 0, settle, total - settle);
    const auto after = renderInBlocks (renderer, tail, 1, block);

    // The delay each input sample was read with, then the ramp so delayed through the set's response.
    const double d3 = fs * 3.0 / 343.0;
    const double a = 1.0 - std::exp (-1.0 / (fs * 0.02));
    std::vector<double> delayed ((size_t) total);
    double expected = d2;
    for (int m = 0; m < total; ++m)
    {
        if (m >= settle)
            expected += (d3 - expected) * a;
        delayed[(size_t) m] = std::max (0.0, (double) m - (m >= settle ? expected : (double) d2));
    }
    for (int j = 0; j < total - settle; ++j)
    {
        double y = 0.0;
        for (size_t k = 0; k < h.size(); ++k)
            y += (double) h[k] * delayed[(size_t) (settle + j) - k];
        // 0.05 samples of delay, in output units
        ASSERT_NEAR (after.left[(size_t) j], y, 0.05 * sumH) << "sample " << j;
    }
    EXPECT_NEAR (expected, d3, 0.05) << "settled after 8192 samples (8.5 time constants)";
}

TEST (BinauralRenderer, ResetTakesTheTargetDelaysAtOnce)
{
    BinauralRenderer renderer;
    renderer.prepare (fs, 128);
    auto dataset = makeUnitImpulseRing (8);
    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 1.0f), true, 1));
    renderInBlocks (renderer, constantFeeds (1, 256, 0.0f), 1, 128);
    // Wait out the (silent) pending set, then move the source: the glide starts from 140 samples.
    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 1.5f), true, 1));
    renderInBlocks (renderer, constantFeeds (1, 1024, 0.0f), 1, 128);

    renderer.reset();
    const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 512), 1, 128);
    expectImpulseHeardAfter (out, static_cast<float> (fs * 1.5 / 343.0), 0, 260, 2.0f / 1.5f); // 209.91 samples, at 1.5 m
}

TEST (BinauralRenderer, ASetArrivingWhileTheFeedsRunHearsThemAtTheirTravelTimeAtOnce)
{
    // The caller plays its fallback while no set is installed; the feeds run through the renderer all the while.
    BinauralRenderer renderer;
    renderer.prepare (fs, 128);
    renderInBlocks (renderer, constantFeeds (1, 1024, 0.0f), 1, 128);

    auto dataset = makeUnitImpulseRing (8);
    ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2.0f), true, 1));
    const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 1024), 1, 128);

    // No glide from a delay of zero: the impulse arrives where it arrives for a set installed before any audio.
    expectImpulseHeardAfter (out, static_cast<float> (fs * 2.0 / 343.0), 0, 320); // 279.88 samples
}

TEST (BinauralRenderer, NearFieldAmountScalesTheEars)
{
    // A source 10 cm from the left ear: each ear is scaled by 1 + (weight - 1) * amount, the amount clamped to 0..1
    // and a non-finite amount counting as 0.
    auto dataset = makeUnitImpulseRing (8);
    auto sources = makeHeadFrameLayout ({ makeHeadFrameSource (-90.0f, 0.0f, 0.1f) });
    const auto weights = nearFieldEarWeights (sources.speakers[0]);
    ASSERT_GT (std::abs (weights.left - weights.right), 0.1f) << "the source must be near enough to weight the ears apart";

    const auto earSums = [&] (float amount)
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 256);
        renderer.setNearFieldAmount (amount);
        EXPECT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
        const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 1024), 1, 256);
        return std::pair<float, float> { out.sumLeft(), out.sumRight() };
    };
    const auto plain = earSums (0.0f);
    EXPECT_NEAR (plain.first, 4.0f * inverseSqrt2 * sumOf (installedUnitImpulse()), 1.0e-4f) << "no weighting at amount 0";

    struct Case
    {
        float amount, effective;
    };
    const Case cases[] = { { 0.5f, 0.5f },
                           { 1.0f, 1.0f },
                           { 7.0f, 1.0f },
                           { -3.0f, 0.0f },
                           { std::numeric_limits<float>::quiet_NaN(), 0.0f },
                           { std::numeric_limits<float>::infinity(), 0.0f } };
    for (const auto& c : cases)
    {
        const auto [left, right] = earSums (c.amount);
        EXPECT_NEAR (left / plain.first, 1.0f + (weights.left - 1.0f) * c.effective, 1.0e-4f) << "amount " << c.amount;
        EXPECT_NEAR (right / plain.second, 1.0f + (weights.right - 1.0f) * c.effective, 1.0e-4f) << "amount " << c.amount;
    }
}

TEST (BinauralRenderer, TinyDelayAtWritePositionZeroReadsInsideTheLine)
{
    // A delay of a hundred-thousandth of a sample: in single precision 0 - d + 2402 rounds to 2402, one past the
    // line. The renderer must read the sample just written instead, for the last delay line too.
    BinauralRenderer renderer;
    renderer.prepare (fs, 64);
    auto dataset = makeUnitImpulseRing (8);

    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < BinauralRenderer::maxSources; ++i)
        speakers.push_back (makeHeadFrameSource (0.0f, 0.0f, 1.0e-7f));
    ASSERT_TRUE (renderer.installFilterSet (*dataset, makeHeadFrameLayout (speakers), true, 1));
    ASSERT_GT (renderer.getTargetDelaySamples (63), 0.0f);
    ASSERT_EQ (static_cast<float> (renderer.getDelayLength()) - renderer.getTargetDelaySamples (63),
               static_cast<float> (renderer.getDelayLength()));

    for (int source : { 0, 63 })
    {
        renderer.reset();
        const auto out = renderInBlocks (renderer, makeImpulseFeeds (64, 64, source), 64, 64);
        // distance gain 4 (held), no delay: the set's response itself
        for (int n = 0; n < 64; ++n)
            ASSERT_NEAR (out.left[(size_t) n], 4.0f * installedUnitImpulse()[(size_t) n], 1.0e-4f)
                << "source " << source << " sample " << n;
    }
}

TEST (BinauralRenderer, RefusesNonFiniteSourcesAndData)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* what;
        std::function<void (VirtualSpeaker&)> breakSource;
    };
    const Case sourceCases[] = {
        { "distance NaN", [] (VirtualSpeaker& s) { s.distanceM = nan; } },
        { "distance infinite", [] (VirtualSpeaker& s) { s.distanceM = inf; } },
        { "azimuth NaN", [] (VirtualSpeaker& s) { s.azimuthRad = nan; } },
        { "elevation infinite", [] (VirtualSpeaker& s) { s.elevationRad = -inf; } },
        { "gain NaN", [] (VirtualSpeaker& s) { s.gain = nan; } },
    };

    auto dataset = makeUnitImpulseRing (8);
    for (const auto& c : sourceCases)
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        auto sources = makeHeadFrameLayout ({ makeHeadFrameSource (0, 0, 2), makeHeadFrameSource (30, 0, 2) });
        c.breakSource (sources.speakers[1]);
        EXPECT_FALSE (renderer.installFilterSet (*dataset, sources, true, 2)) << c.what;
        EXPECT_FALSE (renderer.hasActiveSet()) << c.what;
        EXPECT_EQ (renderer.getTargetDelaySamples (0), 0.0f) << c.what << ": nothing changed";
    }

    struct DataCase
    {
        const char* what;
        std::function<void (HrtfDataset&)> breakData;
    };
    const DataCase dataCases[] = {
        { "NaN tap",
          [] (HrtfDataset& d)
          {
              for (auto& m : d.measurements)
                  m.irLeft[2] = nan;
          } },
        { "infinite onset delay",
          [] (HrtfDataset& d)
          {
              for (auto& m : d.measurements)
                  m.delayRight = inf;
          } },
        { "onset delay of an hour",
          [] (HrtfDataset& d)
          {
              for (auto& m : d.measurements)
                  m.delayLeft = 3600.0f;
          } },
        { "no taps",
          [] (HrtfDataset& d)
          {
              d.irLength = 0;
              for (auto& m : d.measurements)
                  m.irLeft.clear(), m.irRight.clear();
          } },
        { "no measurements",
          [] (HrtfDataset& d)
          {
              d.measurements.clear();
              d.buildDirectionTree();
          } },
    };
    for (const auto& c : dataCases)
    {
        auto broken = makeUnitImpulseRing (8);
        c.breakData (*broken);
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        EXPECT_FALSE (renderer.installFilterSet (*broken, oneSource (0, 2), true, 2)) << c.what;
        EXPECT_FALSE (renderer.hasActiveSet()) << c.what;
    }

    BinauralRenderer renderer;
    renderer.prepare (fs, 64);
    EXPECT_FALSE (renderer.installFilterSet (*dataset, SpeakerLayout {}, true, 2)) << "no sources";
}

TEST (BinauralRenderer, BlocksLongerThanPreparedAreRenderedInPieces)
{
    constexpr int prepared = 64;
    BinauralRenderer reference;
    BinauralRenderer renderer;
    reference.prepare (fs, prepared);
    renderer.prepare (fs, prepared);
    auto dataset = makeUnitImpulseRing (8, 100);
    const auto sources = makeHeadFrameLayout ({ makeHeadFrameSource (0, 0, 1.0f), makeHeadFrameSource (90, 0, 0.5f) });
    ASSERT_TRUE (reference.installFilterSet (*dataset, sources, true, 2));
    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));

    juce::AudioBuffer<float> feeds (2, 300);
    for (int n = 0; n < 300; ++n)
    {
        feeds.setSample (0, n, std::sin (0.05f * (float) n));
        feeds.setSample (1, n, n % 37 == 0 ? 1.0f : 0.0f);
    }

    const auto expected = renderInBlocks (reference, feeds, 2, prepared);

    juce::AudioBuffer<float> out (2, 320);
    out.clear();
    renderer.process (feeds, 2, out, 10, 400); // also longer than what is left of the output: cut at its end
    for (int n = 0; n < 300; ++n)
    {
        ASSERT_NEAR (out.getSample (0, 10 + n), expected.left[(size_t) n], 1.0e-5f) << n;
        ASSERT_NEAR (out.getSample (1, 10 + n), expected.right[(size_t) n], 1.0e-5f) << n;
    }
    EXPECT_EQ (out.getSample (0, 5), 0.0f) << "before startSample untouched";
}

TEST (BinauralRenderer, LongHostBlocksDelayTheirSourcesAsShortBlocksDo)
{
    // Noise from sources near, far and beyond the longest delay, rendered in the blocks hosts announce for heavy
    // sessions and exports, against the same noise in blocks of 256. A block longer than a line's free room would
    // overwrite samples before they are read; noise shows it where an impulse at a block's start would not.
    struct Case
    {
        double rate;
        int block;
    };
    for (const auto c : { Case { 48000.0, 2048 }, Case { 48000.0, 4096 }, Case { 44100.0, 3000 }, Case { 48000.0, 8192 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz in blocks of " << c.block);
        auto dataset = makeUnitImpulseRing (8, 64, c.rate);
        const auto sources = makeHeadFrameLayout (
            { makeHeadFrameSource (0, 0, 2.0f), makeHeadFrameSource (90, 0, 12.0f), makeHeadFrameSource (-90, 0, 40.0f) });

        const int total = 3 * c.block + 1000;
        juce::AudioBuffer<float> feeds (3, total);
        juce::Random random (77);
        for (int ch = 0; ch < 3; ++ch)
            for (int n = 0; n < total; ++n)
                feeds.setSample (ch, n, random.nextFloat() * 2.0f - 1.0f);

        BinauralRenderer reference, renderer;
        reference.prepare (c.rate, 256);
        renderer.prepare (c.rate, c.block);
        ASSERT_TRUE (reference.installFilterSet (*dataset, sources, true, 3));
        ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 3));
        ASSERT_EQ (renderer.getTargetDelaySamples (2), (float) renderer.getMaxDelaySamples()) << "held at the longest delay";

        const auto expected = renderInBlocks (reference, feeds, 3, 256);
        const auto out = renderInBlocks (renderer, feeds, 3, c.block);
        EXPECT_LT (SignalDifference().add (expected.left, out.left).add (expected.right, out.right).ratio(), 1.0e-5);
    }
}

TEST (BinauralRenderer, PreparingAgainAtTheSameRateKeepsTheSetsForAnyBlockSize)
{
    // Two sources with responses longer than a block, so that a kept set must be cut into the new partitions.
    auto dataset = makeUnitImpulseRing (8, 300);
    const auto sources = makeHeadFrameLayout ({ makeHeadFrameSource (0, 0, 1.0f), makeHeadFrameSource (90, 0, 0.5f) });
    juce::AudioBuffer<float> feeds (2, 1200);
    for (int n = 0; n < feeds.getNumSamples(); ++n)
    {
        feeds.setSample (0, n, std::sin (0.05f * (float) n));
        feeds.setSample (1, n, n % 37 == 0 ? 1.0f : 0.0f);
    }

    for (const int block : { 64, 256, 37, 1000, 8192 })
    {
        BinauralRenderer fresh;
        fresh.prepare (fs, block);
        ASSERT_TRUE (fresh.installFilterSet (*dataset, sources, true, 2));
        const auto expected = renderInBlocks (fresh, feeds, 2, block);

        BinauralRenderer renderer;
        renderer.prepare (fs, 128);
        ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
        ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2)); // pending: the newest takes over at once
        renderInBlocks (renderer, feeds, 2, 128);

        renderer.prepare (fs, block);
        EXPECT_TRUE (renderer.hasActiveSet()) << block;
        EXPECT_FALSE (renderer.hasPendingSet()) << block;
        EXPECT_EQ (renderer.getMaxBlockSize(), block);
        const auto heard = renderInBlocks (renderer, feeds, 2, block);
        for (size_t n = 0; n < expected.left.size(); ++n)
        {
            ASSERT_NEAR (heard.left[n], expected.left[n], 1.0e-5f) << block << " " << n;
            ASSERT_NEAR (heard.right[n], expected.right[n], 1.0e-5f) << block << " " << n;
        }
        EXPECT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2)) << "a further install is accepted";
    }

    // Responses resampled for one rate are wrong at another: a new rate drops them.
    BinauralRenderer renderer;
    renderer.prepare (fs, 64);
    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
    renderer.prepare (44100.0, 64);
    EXPECT_FALSE (renderer.hasActiveSet());
    const auto silent = renderInBlocks (renderer, feeds, 2, 64);
    EXPECT_EQ (*std::max_element (silent.left.begin(), silent.left.end()), 0.0f);
}

TEST (BinauralRenderer, PreparingAgainKeepsOnlyTheNewestSetWhereverItWaits)
{
    // One set fading in, one queued behind its fade, the newest published and not yet taken: a preparation at the same
    // rate keeps the newest alone, heard from the first block as if it had been installed into a fresh renderer.
    auto first = makeUnitImpulseRing (8, 8, fs, 1.0f);
    auto fading = makeUnitImpulseRing (8, 8, fs, 2.0f);
    auto queued = makeUnitImpulseRing (8, 8, fs, 3.0f);
    auto newest = makeUnitImpulseRing (8, 300, fs, 0.5f);
    const auto sources = oneSource (0, 2);
    const auto dc = constantFeeds (1, 64, 1.0f);

    for (const bool published : { true, false })
    {
        LevelsRig rig (*first);
        rig.install (*fading);
        rig.render (2);
        rig.install (*queued);
        rig.render (1);
        const auto newestSerial = rig.install (*newest);
        if (! published)
            rig.render (1); // now queued in its turn, the other one given back
        ASSERT_TRUE (rig.renderer.hasPendingSet());

        rig.renderer.prepare (fs, 128);
        EXPECT_FALSE (rig.renderer.hasPendingSet()) << published;
        EXPECT_EQ (rig.renderer.getHeardSerial(), newestSerial) << published;
        EXPECT_EQ (rig.renderer.getInstalledSerial(), newestSerial) << published;

        BinauralRenderer fresh;
        fresh.prepare (fs, 128);
        ASSERT_TRUE (fresh.installFilterSet (*newest, sources, false, 1));
        const auto feeds = constantFeeds (1, 1024, 1.0f);
        const auto expected = renderInBlocks (fresh, feeds, 1, 128);
        const auto heard = renderInBlocks (rig.renderer, feeds, 1, 128);
        for (size_t n = 0; n < expected.left.size(); ++n)
            ASSERT_NEAR (heard.left[n], expected.left[n], 1.0e-5f) << published << " " << n;

        // Every slot the sets left behind is free again: installs and fades go on as many times as they like.
        for (int i = 0; i < 12; ++i)
        {
            ASSERT_TRUE (rig.renderer.installFilterSet (i % 2 == 0 ? *first : *newest, sources, false, 1)) << i;
            if (i % 3 == 0)
                renderInBlocks (rig.renderer, feeds, 1, 128);
        }
        while (rig.renderer.hasPendingSet())
            renderInBlocks (rig.renderer, dc, 1, 128);
        EXPECT_EQ (rig.renderer.getHeardSerial(), rig.renderer.getInstalledSerial());
    }

    // Another rate drops every set, wherever it waits, and the next install is the first again.
    LevelsRig rig (*first);
    rig.install (*fading);
    rig.render (1);
    rig.install (*queued);
    rig.renderer.prepare (44100.0, 64);
    EXPECT_FALSE (rig.renderer.hasActiveSet());
    EXPECT_FALSE (rig.renderer.hasPendingSet());
    EXPECT_EQ (rig.renderer.getHeardSerial(), 0u);
}

TEST (BinauralRenderer, ChannelAndSourceCountsAreLimited)
{
    auto dataset = makeUnitImpulseRing (8);

    // Three sources announced, one feed channel: the missing feeds count as silence.
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        ASSERT_TRUE (renderer.installFilterSet (
            *dataset, makeHeadFrameLayout ({ makeHeadFrameSource (0, 0, 2), makeHeadFrameSource (0, 0, 2), makeHeadFrameSource (0, 0, 2) }),
            false, 1));
        const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 64), 3, 64);
        EXPECT_NEAR (out.sumLeft(), partialSum (installedUnitImpulse(), 64), 1.0e-4f);
    }

    // Seventy sources and feeds: only the first 64 are rendered.
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        std::vector<VirtualSpeaker> speakers (70, makeHeadFrameSource (0, 0, 2));
        ASSERT_TRUE (renderer.installFilterSet (*dataset, makeHeadFrameLayout (speakers), false, 1));
        const auto out = renderInBlocks (renderer, makeImpulseFeeds (70, 64, -1), 70, 64);
        EXPECT_NEAR (out.sumLeft(), 64.0f * partialSum (installedUnitImpulse(), 64), 1.0e-3f);
    }

    // Feeds shorter than the block: the rest counts as silence, nothing is read past their end.
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2), false, 1));
        juce::AudioBuffer<float> out (2, 64);
        renderer.process (constantFeeds (1, 16, 1.0f), 1, out, 0, 64);
        const auto& h = installedUnitImpulse();
        for (int n = 0; n < 64; ++n)
        {
            // The 16 samples of 1 through the set's response.
            const float expected = partialSum (h, n + 1) - partialSum (h, n - 15);
            EXPECT_NEAR (out.getSample (0, n), expected, 1.0e-5f) << n;
        }
    }

    // A one-channel output is left alone.
    {
        BinauralRenderer renderer;
        renderer.prepare (fs, 64);
        ASSERT_TRUE (renderer.installFilterSet (*dataset, oneSource (0, 2), false, 1));
        juce::AudioBuffer<float> mono (1, 64);
        juce::FloatVectorOperations::fill (mono.getWritePointer (0), 0.3f, 64);
        renderer.process (makeImpulseFeeds (1, 64), 1, mono, 0, 64);
        EXPECT_EQ (mono.getSample (0, 0), 0.3f);
    }
}

TEST (BinauralRenderer, SharedQueueRendererWorks)
{
    BinauralRenderer owner;
    {
        BinauralRenderer borrower (owner.getMessageQueue());
        borrower.prepare (fs, 128);
        auto dataset = makeUnitImpulseRing (8);
        ASSERT_TRUE (borrower.installFilterSet (*dataset, oneSource (0, 2), false, 8));
        const auto out = renderInBlocks (borrower, makeImpulseFeeds (1, 128), 1, 128);
        EXPECT_NEAR (out.left[0], installedUnitImpulse()[0] / std::sqrt (8.0f), 1.0e-5f);
    }
}

TEST (BinauralRenderer, ProcessAllocatesNothingSteadyOrCrossfading)
{
    constexpr int block = 128;
    BinauralRenderer renderer;
    renderer.prepare (fs, block);
    auto dataset = makeDenseNoiseHrtf (558, fs, 30);
    const auto sources = sixteenSpreadSources();
    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
    renderer.setNearFieldAmount (0.5f);

    juce::AudioBuffer<float> feeds (16, 3 * block);
    for (int c = 0; c < 16; ++c)
        for (int n = 0; n < feeds.getNumSamples(); ++n)
            feeds.setSample (c, n, std::sin (0.01f * (float) (n * (c + 1))));
    juce::AudioBuffer<float> out (2, 3 * block);

    {
        AllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            renderer.process (feeds, 16, out, 0, block);
        EXPECT_EQ (counter.count(), 0) << "steady";
        EXPECT_EQ (counter.lockCount(), 0) << "steady";
    }

    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
    {
        AllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            renderer.process (feeds, 16, out, 0, block);
        renderer.process (feeds, 16, out, 0, 3 * block); // in pieces
        EXPECT_EQ (counter.count(), 0) << "crossfading";
        EXPECT_EQ (counter.lockCount(), 0) << "crossfading";
    }
    EXPECT_FALSE (renderer.hasPendingSet());

    // A set that must warm up (another layout), replaced while it does by one that takes over the history, which then
    // has sets queued and superseded behind its fade: every hand-over between the sets.
    auto moved = sources;
    for (auto& s : moved.speakers)
        s.azimuthRad += 0.3f;
    auto fewer = sources;
    fewer.speakers.resize (8);
    const auto renderBlocks = [&] (int count, const char* what)
    {
        AllocationCounter counter;
        for (int i = 0; i < count; ++i)
            renderer.process (feeds, 16, out, 0, block);
        EXPECT_EQ (counter.count(), 0) << what;
        EXPECT_EQ (counter.lockCount(), 0) << what;
    };
    ASSERT_TRUE (renderer.installFilterSet (*dataset, fewer, true, 2));
    renderBlocks (1, "warming up");
    ASSERT_TRUE (renderer.installFilterSet (*dataset, moved, true, 2));
    renderBlocks (1, "replacing the warming set");
    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
    renderBlocks (1, "queued behind the fade");
    ASSERT_TRUE (renderer.installFilterSet (*dataset, moved, true, 2));
    renderBlocks (20, "superseded, then faded in");
    EXPECT_FALSE (renderer.hasPendingSet());
    EXPECT_EQ (renderer.getHeardSerial(), renderer.getInstalledSerial());
}

TEST (BinauralRenderer, InstallsFromAnotherThreadWhileTheAudioThreadRenders)
{
    // The builder installs sets of rising level as fast as it can, some that take over the history and some that must
    // warm up, while the audio thread renders a constant feed without a lock. The newest set wins and sets are heard in
    // the order they were installed, so the level heard never falls: a stale set heard after a newer one would.
    constexpr int block = 64;
    constexpr int sets = 40;
    BinauralRenderer renderer;
    renderer.prepare (fs, block);
    std::vector<std::shared_ptr<HrtfDataset>> datasets;
    for (int i = 0; i < sets; ++i)
        datasets.push_back (makeUnitImpulseRing (8, i % 3 == 2 ? 700 : 16, fs, 1.0f + 0.25f * (float) i));
    const auto sources = oneSource (0, 2);
    ASSERT_TRUE (renderer.installFilterSet (*datasets[0], sources, false, 1));
    {
        // The first set rings in before the audio thread starts checking levels.
        const auto dc = constantFeeds (1, block, 1.0f);
        juce::AudioBuffer<float> out (2, block);
        for (int b = 0; b < 16; ++b)
            renderer.process (dc, 1, out, 0, block);
    }

    std::atomic<bool> stop { false };
    std::atomic<int> falls { 0 };
    std::atomic<int> serialFalls { 0 };
    std::atomic<float> lastLevel { 0.0f };
    std::atomic<int> blocksRendered { 0 };
    std::thread audio (
        [&]
        {
            const auto dc = constantFeeds (1, block, 1.0f);
            juce::AudioBuffer<float> out (2, block);
            float previous = 0.0f;
            std::uint64_t previousSerial = 0;
            while (! stop.load())
            {
                renderer.process (dc, 1, out, 0, block);
                for (int n = 0; n < block; ++n)
                {
                    const float v = out.getSample (0, n);
                    if (! std::isfinite (v) || v < previous - 1.0e-3f)
                        falls.fetch_add (1);
                    previous = v;
                }
                const auto serial = renderer.getHeardSerial();
                if (serial < previousSerial)
                    serialFalls.fetch_add (1);
                previousSerial = serial;
                lastLevel.store (previous);
                blocksRendered.fetch_add (1);
            }
        });

    for (int i = 1; i < sets; ++i)
    {
        ASSERT_TRUE (renderer.installFilterSet (*datasets[(size_t) i], sources, false, 1)) << "set " << i;
        if (i % 4 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    const auto last = renderer.getInstalledSerial();
    const auto heardLast = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (renderer.getHeardSerial() != last && juce::Time::getMillisecondCounterHiRes() < heardLast)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Let the audio thread render two more blocks after the last set took over.
    const auto seen = blocksRendered.load();
    while (blocksRendered.load() < seen + 2 && juce::Time::getMillisecondCounterHiRes() < heardLast)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    stop.store (true);
    audio.join();
    EXPECT_EQ (renderer.getHeardSerial(), last) << "the newest set is heard in the end";
    EXPECT_EQ (falls.load(), 0) << "no set is heard after a newer one";
    EXPECT_EQ (serialFalls.load(), 0);
    EXPECT_NEAR (lastLevel.load(), levelOf ((sets - 1) % 3 == 2 ? 700 : 16, 1.0f + 0.25f * (float) (sets - 1)), 1.0e-3f);
}

TEST (BinauralRenderer, InstallsOnlyDataSetsAtItsOwnRate)
{
    // A set resampled for an earlier preparation would play at the wrong pitch: it must wait for the reload.
    struct Case
    {
        double prepared, dataset;
        bool accepted;
    };
    const Case cases[] = { { 48000.0, 48000.0, true },
                           { 48000.0, 48000.4, true },
                           { 48000.0, 44100.0, false },
                           { 96000.0, 48000.0, false },
                           { 44100.0, 44100.0, true } };
    for (const auto& c : cases)
    {
        BinauralRenderer renderer;
        renderer.prepare (c.prepared, 64);
        const auto dataset = makeUnitImpulseRing (8, 8, c.dataset);
        EXPECT_EQ (renderer.installFilterSet (*dataset, oneSource (0, 2), false, 2), c.accepted)
            << "prepared " << c.prepared << ", data set " << c.dataset;
        EXPECT_EQ (renderer.hasActiveSet(), c.accepted);
    }
}

namespace
{
/** Feeds through the renderer in host calls of the given lengths (taken in turn), collecting output channels 0 and 1;
    installAt[i] (a sample position, at a call boundary) installs sets[i] there. */
BinauralSignal renderInCalls (BinauralRenderer& renderer, const juce::AudioBuffer<float>& feeds, int numSources,
                              const std::vector<int>& calls, const std::vector<std::pair<int, std::function<void()>>>& installs = {})
{
    BinauralSignal result;
    const int total = feeds.getNumSamples();
    juce::AudioBuffer<float> block (feeds.getNumChannels(), 16384);
    juce::AudioBuffer<float> out (2, 16384);
    size_t next = 0;
    for (int pos = 0, call = 0; pos < total; ++call)
    {
        if (next < installs.size() && installs[next].first == pos)
            installs[next++].second();
        int n = std::min (calls[(size_t) call % calls.size()], total - pos);
        if (next < installs.size())
            n = std::min (n, installs[next].first - pos);
        block.setSize (feeds.getNumChannels(), n, false, false, true);
        out.setSize (2, n, false, false, true);
        for (int c = 0; c < feeds.getNumChannels(); ++c)
            block.copyFrom (c, 0, feeds, c, pos, n);
        renderer.process (block, numSources, out, 0, n);
        result.left.insert (result.left.end(), out.getReadPointer (0), out.getReadPointer (0) + n);
        result.right.insert (result.right.end(), out.getReadPointer (1), out.getReadPointer (1) + n);
        pos += n;
    }
    return result;
}

/** Host calls of 1 to 64 samples, a seeded sequence, as hosts pass them when they split their blocks. */
std::vector<int> smallHostCalls (unsigned seed)
{
    std::mt19937 random (seed);
    std::vector<int> calls (1009);
    for (auto& c : calls)
        c = 1 + (int) (random() % 64u);
    return calls;
}

juce::AudioBuffer<float> noiseFeeds (int numChannels, int numSamples, int seed)
{
    juce::AudioBuffer<float> feeds (numChannels, numSamples);
    juce::Random random (seed);
    for (int c = 0; c < numChannels; ++c)
        for (int n = 0; n < numSamples; ++n)
            feeds.setSample (c, n, random.nextFloat() * 2.0f - 1.0f);
    return feeds;
}
} // namespace

TEST (BinauralRenderer, LargeAnnouncedBlockRendersSmallCallsAsASmallOneDoes)
{
    // Hosts announce a large block and then pass calls of a few samples, split at automation points or loop ends. A
    // renderer prepared for such a block renders them as one prepared for blocks of 64 renders blocks of 64, with a head
    // turn on the way (the new set takes the history over) and a stretch of large calls between the small ones; and it
    // holds its pieces and buffers to a long partition that does not grow with the announced block.
    auto dataset = makeDenseNoiseHrtf (558, fs, 15);
    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < 6; ++i)
        speakers.push_back (makeHeadFrameSource (-150.0f + 60.0f * (float) i, (float) (i % 2) * 30.0f, 0.6f + 0.8f * (float) i));
    const auto sources = makeHeadFrameLayout (speakers);
    auto turned = sources;
    for (auto& s : turned.speakers)
        s.azimuthRad += 0.2f;

    constexpr int total = 48000;
    constexpr int turn = 312 * 64; // a block boundary of the reference
    const auto feeds = noiseFeeds (6, total, 17);

    BinauralRenderer reference;
    reference.prepare (fs, 64);
    reference.setNearFieldAmount (1.0f);
    ASSERT_TRUE (reference.installFilterSet (*dataset, sources, true, 2));
    const auto expected = renderInCalls (reference, feeds, 6, { 64 },
                                         { { turn, [&] { ASSERT_TRUE (reference.installFilterSet (*dataset, turned, true, 2)); } } });

    for (const int announced : { 1024, 2048, 8192 })
    {
        SCOPED_TRACE (testing::Message() << "announced " << announced);
        BinauralRenderer renderer;
        renderer.prepare (fs, announced);
        renderer.setNearFieldAmount (1.0f);
        const auto partitions = renderer.getPartitioning();
        EXPECT_EQ (partitions.shortPartition, 64);
        EXPECT_EQ (partitions.longPartition, std::min (announced, 2048));
        EXPECT_LE (renderer.getDelayLength(), renderer.getMaxDelaySamples() + partitions.longPartition + 64)
            << "the lines hold the longest delay and a long partition, not the announced block";
        EXPECT_EQ (renderer.getMaxBlockSize(), announced);

        ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
        // Small calls, then a stretch of large ones (convolved a long partition at a time), then small ones again.
        auto calls = smallHostCalls (23);
        calls.insert (calls.begin() + 500, { announced, announced - 5, 3, announced / 2 + 1 });
        const auto heard = renderInCalls (renderer, feeds, 6, calls,
                                          { { turn, [&] { ASSERT_TRUE (renderer.installFilterSet (*dataset, turned, true, 2)); } } });
        EXPECT_EQ (renderer.getHeardSerial(), renderer.getInstalledSerial()) << "the turned set is heard";
        EXPECT_LT (SignalDifference().add (expected.left, heard.left).add (expected.right, heard.right).ratio(), 1.0e-5);
    }
}

TEST (BinauralRenderer, SetHearingASourceTheHeardSetDidNotHearWarmsUpForIt)
{
    // A source that the playing set does not hear (switched off) is not convolved, so the renderer holds no past of it.
    // A set that switches it on must not be heard at once, as if the source had been silent until then: it warms up,
    // and once faded in it renders what a set installed long before renders, whatever the announced block.
    auto dataset = makeDenseNoiseHrtf (1500, fs, 15);
    auto off = makeHeadFrameLayout ({ makeHeadFrameSource (-30, 0, 2.0f), makeHeadFrameSource (30, 0, 2.0f) });
    off.speakers[1].enabled = false;
    auto on = off;
    on.speakers[1].enabled = true;

    constexpr int total = 24000;
    constexpr int change = 128 * 64;
    const auto feeds = noiseFeeds (2, total, 29);

    for (const int announced : { 64, 8192 })
    {
        SCOPED_TRACE (testing::Message() << "announced " << announced);
        BinauralRenderer reference, renderer;
        reference.prepare (fs, announced);
        renderer.prepare (fs, announced);
        ASSERT_TRUE (reference.installFilterSet (*dataset, on, true, 2));
        ASSERT_TRUE (renderer.installFilterSet (*dataset, off, true, 2));
        const auto calls = announced == 64 ? std::vector<int> { 64 } : smallHostCalls (31);

        const auto expected = renderInCalls (reference, feeds, 2, calls);
        int heardAt = -1;
        BinauralSignal heard;
        {
            juce::AudioBuffer<float> block (2, 64), out (2, 64);
            auto sizes = calls;
            for (int pos = 0, call = 0; pos < total; ++call)
            {
                if (pos == change)
                    ASSERT_TRUE (renderer.installFilterSet (*dataset, on, true, 2));
                const int n = std::min ({ sizes[(size_t) call % sizes.size()], total - pos, pos < change ? change - pos : total });
                block.setSize (2, n, false, false, true);
                out.setSize (2, n, false, false, true);
                for (int c = 0; c < 2; ++c)
                    block.copyFrom (c, 0, feeds, c, pos, n);
                renderer.process (block, 2, out, 0, n);
                heard.left.insert (heard.left.end(), out.getReadPointer (0), out.getReadPointer (0) + n);
                heard.right.insert (heard.right.end(), out.getReadPointer (1), out.getReadPointer (1) + n);
                pos += n;
                if (heardAt < 0 && pos > change && renderer.getHeardSerial() == renderer.getInstalledSerial())
                    heardAt = pos;
            }
        }
        EXPECT_GT (heardAt, change + 1500) << "the set warmed up before it was heard";
        // Where a missing past would show: one response length from where the set is heard alone.
        ASSERT_GT (heardAt, change);
        const auto window = [&] (const std::vector<float>& v)
        { return std::vector<float> (v.begin() + std::min (heardAt, total), v.begin() + std::min (heardAt + 1500, total)); };
        EXPECT_LT (SignalDifference()
                       .add (window (expected.left), window (heard.left))
                       .add (window (expected.right), window (heard.right))
                       .ratio(),
                   1.0e-5);
    }
}

TEST (BinauralRenderer, SmallAndLargeCallsUnderALargeAnnouncedBlockAllocateNothing)
{
    BinauralRenderer renderer;
    renderer.prepare (fs, 8192);
    auto dataset = makeDenseNoiseHrtf (558, fs, 30);
    const auto sources = sixteenSpreadSources();
    ASSERT_TRUE (renderer.installFilterSet (*dataset, sources, true, 2));
    renderer.setNearFieldAmount (0.5f);

    const auto feeds = noiseFeeds (16, 8192, 37);
    juce::AudioBuffer<float> out (2, 8192);
    auto moved = sources;
    for (auto& s : moved.speakers)
        s.azimuthRad += 0.3f;

    const auto calls = smallHostCalls (41);
    const auto run = [&] (const char* what)
    {
        AllocationCounter counter;
        for (int i = 0; i < 300; ++i)
            renderer.process (feeds, 16, out, 0, calls[(size_t) i]);
        renderer.process (feeds, 16, out, 0, 8192);
        renderer.process (feeds, 16, out, 0, 5000);
        for (int i = 300; i < 400; ++i)
            renderer.process (feeds, 16, out, 0, calls[(size_t) i]);
        EXPECT_EQ (counter.count(), 0) << what;
        EXPECT_EQ (counter.lockCount(), 0) << what;
    };
    run ("steady");
    ASSERT_TRUE (renderer.installFilterSet (*dataset, moved, true, 2));
    run ("crossfading");
    EXPECT_FALSE (renderer.hasPendingSet());
}

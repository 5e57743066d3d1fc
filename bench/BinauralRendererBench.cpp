// The direct renderer's cost: 16 loudspeakers (9.1.6) at 48 kHz through the built-in HRIR set (256 taps, which the
// interaural low-cut lengthens to 10 ms); a synthetic set of the same length stands in should it fail to load. "rt_fraction" is the share
// of real time one block takes (1.0 = the whole block period).
//
// RenderCalls/<announced>/<calls>: the renderer prepared for an announced maximum block and called with blocks of a
// fixed size, or (calls 0) of sizes from 1 to 64 samples drawn from std::mt19937 seeded with 51 (1 + x mod 64), as
// hosts that split their blocks pass them; "cpu_s_per_s" is CPU seconds per second of audio.

#include "engine/BinauralRenderer.h"
#include "engine/SofaLoader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numSources = 16;
constexpr int hrirLength = 256;
constexpr float degToRad = 3.1415927f / 180.0f;

/** A 10-degree sphere of decaying-noise responses with plausible onset delays: the renderer's cost depends on the
    response length and the source count, not on what the taps hold. */
std::shared_ptr<arv::HrtfDataset> makeDataset()
{
    // Only the length and the source count matter for cost, so a fixed seed keeps every run's taps
    // the same.
    auto d = std::make_shared<arv::HrtfDataset>();
    d->sampleRate = sampleRate;
    d->irLength = hrirLength;
    std::mt19937 random (7);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    // 17 elevations (-80 to 80) by 36 azimuths (-180 to 170) give 612 measurements.
    for (int el = -80; el <= 80; el += 10)
    {
        for (int az = -180; az < 180; az += 10)
        {
            arv::HrtfMeasurement m;
            m.azimuth = (float) az * degToRad;
            m.elevation = (float) el * degToRad;
            m.distance = 1.2f;
            m.irLeft.resize (hrirLength);
            m.irRight.resize (hrirLength);
            for (int n = 0; n < hrirLength; ++n)
            {
                // Falls to 1/e at tap 60 and to about e^-4.25 by tap 255.
                const float envelope = std::exp (-(float) n / 60.0f);
                m.irLeft[(size_t) n] = uniform (random) * envelope;
                m.irRight[(size_t) n] = uniform (random) * envelope;
            }
            // Delays range from 1.0 to 1.3 ms: at azimuth 90, elevation 0, side is 1, so the left
            // ear gets 1.3 ms and the right 1.0 ms; at azimuth 0 both get 1.0 ms.
            const float side = std::sin (m.azimuth) * std::cos (m.elevation);
            m.delayLeft = 0.001f + 0.0003f * std::max (0.0f, side);
            m.delayRight = 0.001f + 0.0003f * std::max (0.0f, -side);
            d->measurements.push_back (std::move (m));
        }
    }
    d->detectDenseRing();
    d->buildDirectionTree();
    return d;
}

const arv::HrtfDataset& dataset()
{
    // Built once per process and shared by every benchmark; the synthetic set is used only when
    // the built-in load returns no dataset, and the labels report whichever length was used.
    static const auto d = []
    {
        arv::SofaLoader loader;
        auto result = loader.loadBuiltIn (sampleRate);
        return result.dataset != nullptr ? result.dataset : makeDataset();
    }();
    return *d;
}

/** The 9.1.6 directions at 2 m (heights at 2.83 m), in the head frame. */
arv::SpeakerLayout sixteenSources()
{
    // Azimuth and elevation in degrees; the third and fourth entries share the front direction,
    // and the last six sit at 45 degrees up.
    const float directions[numSources][2] = { { -30, 0 },  { 30, 0 },  { 0, 0 },     { 0, 0 },   { -110, 0 }, { 110, 0 },
                                              { -150, 0 }, { 150, 0 }, { -60, 0 },   { 60, 0 },  { -45, 45 }, { 45, 45 },
                                              { -90, 45 }, { 90, 45 }, { -135, 45 }, { 135, 45 } };
    arv::SpeakerLayout layout;
    layout.name = "9.1.6";
    for (int i = 0; i < numSources; ++i)
    {
        arv::VirtualSpeaker s;
        s.id = i;
        s.azimuthRad = directions[i][0] * degToRad;
        s.elevationRad = directions[i][1] * degToRad;
        // 2.828427 is 2 * sqrt(2), so a height speaker keeps the 2 m horizontal distance; at
        // azimuth -30, elevation 0 and 2 m the position is about (-1, 1.732, 0).
        s.distanceM = s.elevationRad > 0.0f ? 2.828427f : 2.0f;
        const float c = std::cos (s.elevationRad);
        s.position = arv::Vec3 { std::sin (s.azimuthRad) * c, std::cos (s.azimuthRad) * c, std::sin (s.elevationRad) } * s.distanceM;
        layout.speakers.push_back (s);
    }
    return layout;
}

juce::AudioBuffer<float> noiseFeeds (int blockSize)
{
    juce::AudioBuffer<float> feeds (numSources, blockSize);
    // A fixed seed gives every benchmark the same feeds for a given block size.
    std::mt19937 random (11);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    for (int c = 0; c < numSources; ++c)
        for (int n = 0; n < blockSize; ++n)
            feeds.setSample (c, n, uniform (random));
    return feeds;
}

void setRealTimeCounter (benchmark::State& state, int blockSize)
{
    // kIsRate divides by the elapsed time and kInvert turns it over, so the figure is elapsed
    // seconds per second of audio: 1000 blocks of 64 samples are 1.333 s of audio, and 13.3 ms
    // spent on them reads 0.01.
    state.counters["rt_fraction"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runOutCrossfade (arv::BinauralRenderer& renderer, const juce::AudioBuffer<float>& feeds, juce::AudioBuffer<float>& out, int blockSize)
{
    // Processes blocks until no crossfade is pending, so the next install finds the slot idle.
    while (renderer.hasPendingSet())
        renderer.process (feeds, numSources, out, 0, blockSize);
}

void BM_RenderSteady (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    arv::BinauralRenderer renderer;
    renderer.prepare (sampleRate, blockSize);
    renderer.installFilterSet (dataset(), sixteenSources(), true, 2);
    const auto feeds = noiseFeeds (blockSize);
    juce::AudioBuffer<float> out (2, blockSize);
    // Keeps denormals flushed while the decaying responses and tails are processed, for this
    // scope.
    juce::ScopedNoDenormals noDenormals;

    for (auto _ : state)
    {
        renderer.process (feeds, numSources, out, 0, blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    state.SetLabel (std::to_string (dataset().irLength) + " taps");
    setRealTimeCounter (state, blockSize);
}

void BM_RenderCrossfading (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    arv::BinauralRenderer renderer;
    renderer.prepare (sampleRate, blockSize);
    const auto sources = sixteenSources();
    renderer.installFilterSet (dataset(), sources, true, 2);
    const auto feeds = noiseFeeds (blockSize);
    juce::AudioBuffer<float> out (2, blockSize);
    juce::ScopedNoDenormals noDenormals;

    for (auto _ : state)
    {
        // A new set is installed as soon as the last one has faded in, so every timed block
        // crossfades; the install itself is kept out of the timing.
        if (! renderer.hasPendingSet())
        {
            state.PauseTiming();
            renderer.installFilterSet (dataset(), sources, true, 2);
            state.ResumeTiming();
        }
        renderer.process (feeds, numSources, out, 0, blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    setRealTimeCounter (state, blockSize);
}

void BM_RenderCalls (benchmark::State& state)
{
    const int announced = (int) state.range (0);
    const int fixed = (int) state.range (1);
    arv::BinauralRenderer renderer;
    renderer.prepare (sampleRate, announced);
    renderer.installFilterSet (dataset(), sixteenSources(), true, 2);
    constexpr int length = 3 * 16384;
    const auto feeds = noiseFeeds (length);
    juce::AudioBuffer<float> out (2, length);
    // At least 64 channels' worth of samples so that every random size from 1 to 64 fits even when
    // the announced block is smaller.
    juce::AudioBuffer<float> piece (numSources, std::max (announced, 64));
    juce::ScopedNoDenormals noDenormals;

    std::vector<int> sizes;
    std::mt19937 random (51);
    // The split is drawn once, so every iteration replays the same sizes; the last piece is cut to
    // what remains, and a fixed size of 8192 gives 6 calls for the 49152 samples.
    for (int done = 0; done < length;)
    {
        // random() % 64 gives 0 to 63, so sizes run from 1 to 64.
        const int n = std::min (length - done, fixed > 0 ? fixed : 1 + (int) (random() % 64u));
        sizes.push_back (n);
        done += n;
    }

    std::int64_t samples = 0;
    for (auto _ : state)
    {
        int at = 0;
        for (const int n : sizes)
        {
            // Shrinking with avoidReallocating set keeps the buffer's memory, so no allocation
            // falls inside the timed loop.
            piece.setSize (numSources, n, false, false, true);
            for (int c = 0; c < numSources; ++c)
                piece.copyFrom (c, 0, feeds, c, at, n);
            // Writing at the running offset fills the whole output once per iteration.
            renderer.process (piece, numSources, out, at, n);
            at += n;
        }
        benchmark::DoNotOptimize (out.getReadPointer (0));
        samples += length;
    }
    // As with rt_fraction, the inverted rate gives elapsed seconds per second of audio processed.
    state.counters["cpu_s_per_s"] =
        benchmark::Counter ((double) samples / sampleRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_InstallFilterSet (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    arv::BinauralRenderer renderer;
    renderer.prepare (sampleRate, blockSize);
    const auto sources = sixteenSources();
    const auto feeds = noiseFeeds (blockSize);
    juce::AudioBuffer<float> out (2, blockSize);
    renderer.installFilterSet (dataset(), sources, true, 2);

    for (auto _ : state)
    {
        state.PauseTiming();
        // Runs out any crossfade outside the timing so each timed install meets an idle slot, as
        // in steady use.
        runOutCrossfade (renderer, feeds, out, blockSize);
        state.ResumeTiming();
        // Includes freeing the set that last left the slot, as a head-pose rebuild does.
        benchmark::DoNotOptimize (renderer.installFilterSet (dataset(), sources, true, 2));
    }
    state.SetLabel ("16 sources, " + std::to_string (dataset().irLength) + " taps, " + std::to_string (dataset().measurements.size()) +
                    " directions");
}
} // namespace

BENCHMARK (BM_RenderSteady)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_RenderCrossfading)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
// Each pair is (announced maximum block, fixed call size), with 0 meaning random sizes from 1 to
// 64.
BENCHMARK (BM_RenderCalls)
    ->Args ({ 64, 64 })
    ->Args ({ 512, 512 })
    ->Args ({ 2048, 2048 })
    ->Args ({ 8192, 8192 })
    ->Args ({ 8192, 64 })
    ->Args ({ 8192, 32 })
    ->Args ({ 8192, 8 })
    ->Args ({ 8192, 1 })
    ->Args ({ 64, 0 })
    ->Args ({ 1024, 0 })
    ->Args ({ 2048, 0 })
    ->Args ({ 8192, 0 })
    ->Unit (benchmark::kMillisecond);
// Wall-clock time, so any work the install spends off the calling thread is counted as well.
BENCHMARK (BM_InstallFilterSet)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMillisecond)->UseRealTime();

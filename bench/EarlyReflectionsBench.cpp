#include "engine/EarlyReflectionEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

using namespace arv;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 128;
constexpr int layout916 = 5;

/**
    A stand-in data set with the shape of a measured one (a sphere of directions, 256-tap responses with
    a decaying noise tail and onset delays): the cost of a rebuild and of the cluster convolutions depends
    on the response length and the number of directions, not on the values.
*/
std::shared_ptr<HrtfDataset> makeBenchDataset()
{
    auto d = std::make_shared<HrtfDataset>();
    d->sampleRate = sampleRate;
    d->irLength = 256;
    std::mt19937 rng (7);
    std::normal_distribution<float> noise (0.0f, 1.0f);

    for (int el = -40; el <= 90; el += 10)
    {
        const auto steps = std::max (1, (int) std::round (36.0 * std::cos (el * 3.14159265 / 180.0)));
        for (int a = 0; a < steps; ++a)
        {
            HrtfMeasurement m;
            m.azimuth = (float) (-3.14159265 + 2.0 * 3.14159265 * a / steps);
            m.elevation = (float) (el * 3.14159265 / 180.0);
            m.distance = 1.4f;
            m.irLeft.resize (256);
            m.irRight.resize (256);
            for (size_t i = 0; i < 256; ++i)
            {
                const auto env = std::exp (-(float) i / 24.0f);
                m.irLeft[i] = noise (rng) * env;
                m.irRight[i] = noise (rng) * env;
            }
            m.delayLeft = 0.0003f * (1.0f - std::sin (m.azimuth));
            m.delayRight = 0.0003f * (1.0f + std::sin (m.azimuth));
            d->measurements.push_back (std::move (m));
            d->minElevation = std::min (d->minElevation, m.elevation);
            d->maxElevation = std::max (d->maxElevation, m.elevation);
        }
    }
    d->detectDenseRing();
    d->buildDirectionTree();
    return d;
}

struct DefaultRoom
{
    DefaultRoom()
    {
        engine.prepare (sampleRate, blockSize);
        engine.setRoomBox (makeRoomBox (5.3f, 7.0f, 3.8f));
        engine.setRoomPreset (0);
        engine.setAmount (3.0f);
        engine.setLowFrequencyAmount (0.0f);
        layout = buildSpeakerLayout (layout916, listener);
    }

    std::shared_ptr<HrtfDataset> dataset = makeBenchDataset();
    ListenerPose listener;
    SpeakerLayout layout;
    EarlyReflectionEngine engine;
};
} // namespace

// One block of the 9.1.6 layout's sixteen feeds through all reflection slots and clusters.
static void BM_EarlyReflectionsProcess916 (benchmark::State& state)
{
    DefaultRoom room;
    if (! room.engine.rebuildReflections (*room.dataset, room.layout, room.listener, true, true))
    {
        state.SkipWithError ("rebuild failed");
        return;
    }

    juce::AudioBuffer<float> feeds (16, blockSize), output (2, blockSize);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    for (int ch = 0; ch < 16; ++ch)
        for (int i = 0; i < blockSize; ++i)
            feeds.setSample (ch, i, dist (rng));

    for (int b = 0; b < 100; ++b) // past the fade-ins
        room.engine.process (feeds, 16, output, 0, blockSize, 1.0f);

    for (auto _ : state)
    {
        room.engine.process (feeds, 16, output, 0, blockSize, 1.0f);
        benchmark::DoNotOptimize (output.getReadPointer (0));
    }

    state.counters["slots"] = room.engine.getActiveSlotCount();
    state.counters["clusters"] = room.engine.getClusterCount();
    state.counters["realtimeFraction"] = benchmark::Counter ((double) blockSize / sampleRate,
                                                             benchmark::Counter::kIsIterationInvariantRate
                                                                 | benchmark::Counter::kInvert);
}
BENCHMARK (BM_EarlyReflectionsProcess916)->Unit (benchmark::kMicrosecond);

// One forced rebuild of the 9.1.6 layout (path search, slot matching, clustering and the cluster HRIR set).
static void BM_EarlyReflectionsRebuild916 (benchmark::State& state)
{
    DefaultRoom room;
    juce::AudioBuffer<float> feeds (16, blockSize), output (2, blockSize);
    feeds.clear();

    for (auto _ : state)
    {
        if (! room.engine.rebuildReflections (*room.dataset, room.layout, room.listener, true, true))
        {
            state.SkipWithError ("rebuild refused");
            break;
        }

        state.PauseTiming();
        // The new set crossfades in before the next install is accepted.
        for (int b = 0; b < 40 && room.engine.hasPendingFilterSet(); ++b)
            room.engine.process (feeds, 16, output, 0, blockSize, 1.0f);
        state.ResumeTiming();
    }
}
BENCHMARK (BM_EarlyReflectionsRebuild916)->Unit (benchmark::kMillisecond);

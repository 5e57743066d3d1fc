/*
 * Measures the early-reflection engine on one fixed room with the built-in HRTF set at 48 kHz,
 * feeding the sixteen channels of the 9.1.6 layout. Each benchmark builds a DefaultRoom, whose
 * constructor prepares the engine, sets the room box, preset and amounts, then builds the speaker
 * layout for its listener. rebuildReflections turns the shared dataset, layout and listener into
 * reflection slots. One benchmark times process on seeded noise after warm-up blocks; the other
 * times rebuilds alone, letting each new filter set crossfade in outside the timed region.
 */
#include "engine/EarlyReflectionEngine.h"
#include "engine/SofaLoader.h"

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

/** The built-in data set at 48 kHz, loaded once for all benchmarks. */
std::shared_ptr<HrtfDataset> builtInDataset()
{
    // A function-local static, so the set loads on the first call and every later call returns the
    // same pointer; when loading fails it stays null and both benchmarks skip.
    static const auto set = SofaLoader().loadBuiltIn (sampleRate).dataset;
    return set;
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

    // Initialised before the constructor body runs, and null when the built-in set did not load.
    std::shared_ptr<HrtfDataset> dataset = builtInDataset();
    ListenerPose listener;
    SpeakerLayout layout;
    EarlyReflectionEngine engine;
};
} // namespace

// One block of the 9.1.6 layout's sixteen feeds through all reflection slots and clusters.
static void BM_EarlyReflectionsProcess916 (benchmark::State& state)
{
    DefaultRoom room;
    if (room.dataset == nullptr)
    {
        state.SkipWithError ("built-in data set did not load");
        return;
    }
    // Without a successful rebuild the engine has no reflection slots for process to render, so a
    // refused rebuild skips the benchmark.
    if (! room.engine.rebuildReflections (*room.dataset, room.layout, room.listener, true, true))
    {
        state.SkipWithError ("rebuild failed");
        return;
    }

    juce::AudioBuffer<float> feeds (16, blockSize), output (2, blockSize);
    // The fixed seed gives the same input noise in every run.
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
    // With kIsIterationInvariantRate and kInvert this reports time per iteration over 128 / 48000
    // ≈ 2.67 ms of audio, so a block taking 0.27 ms reads as about 0.1 of real time.
    state.counters["realtimeFraction"] =
        benchmark::Counter ((double) blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_EarlyReflectionsProcess916)->Unit (benchmark::kMicrosecond);

// One forced rebuild of the 9.1.6 layout (path search, slot matching, clustering and the cluster HRIR set).
static void BM_EarlyReflectionsRebuild916 (benchmark::State& state)
{
    DefaultRoom room;
    if (room.dataset == nullptr)
    {
        state.SkipWithError ("built-in data set did not load");
        return;
    }
    juce::AudioBuffer<float> feeds (16, blockSize), output (2, blockSize);
    feeds.clear();

    for (auto _ : state)
    {
        if (! room.engine.rebuildReflections (*room.dataset, room.layout, room.listener, true, true))
        {
            state.SkipWithError ("rebuild refused");
            break;
        }

        // The crossfade blocks stay out of the timing; the loop runs at most 40 blocks and stops
        // as soon as no filter set is pending.
        state.PauseTiming();
        // The new set crossfades in before the next install is accepted.
        for (int b = 0; b < 40 && room.engine.hasPendingFilterSet(); ++b)
            room.engine.process (feeds, 16, output, 0, blockSize, 1.0f);
        state.ResumeTiming();
    }
}
BENCHMARK (BM_EarlyReflectionsRebuild916)->Unit (benchmark::kMillisecond);

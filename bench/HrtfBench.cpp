/*
 * Times three costs of the HRTF data: loading the built-in set through SofaLoader at a host rate,
 * one neighbour query through nearestMeasuredDirections over seeded random directions, and the
 * set's tree search alone for one fixed direction. Both query benchmarks load the set once and
 * skip with an error if it fails.
 */
#include "engine/HrtfDataset.h"
#include "engine/SofaLoader.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
// Arg: host sample rate in Hz. 48000 is the built-in set's own rate (no resampling); 44100 resamples every response.
void loadBuiltInSet (benchmark::State& state)
{
    arv::SofaLoader loader;
    const double rate = (double) state.range (0);
    for (auto _ : state)
    {
        auto result = loader.loadBuiltIn (rate);
        if (result.dataset == nullptr)
        {
            state.SkipWithError (result.errorMessage.c_str());
            // Leave the timing loop at once after the skip so no further loads are attempted.
            break;
        }
        benchmark::DoNotOptimize (result.dataset->measurements.data());
    }
}
BENCHMARK (loadBuiltInSet)->Arg (48000)->Arg (44100)->Unit (benchmark::kMillisecond);

// One neighbour query as the filter-set builders make it, over random directions; Arg: neighbours (k).
void nearestMeasuredDirectionsQuery (benchmark::State& state)
{
    // A function-local static loads once, on the first run, and both arguments (8 and 64) share
    // it, keeping the load out of the timings.
    static const auto set = arv::SofaLoader().loadBuiltIn (48000.0).dataset;
    if (set == nullptr)
    {
        state.SkipWithError ("built-in set did not load");
        return;
    }
    // A copy, so neighbourCount can change per argument without touching the shared static set.
    arv::HrtfDataset queried = *set;
    queried.neighbourCount = (int) state.range (0);

    // A fixed seed gives the same directions on every run, so results compare across runs.
    std::mt19937 rng (42);
    std::uniform_real_distribution<float> azimuth (-3.14159f, 3.14159f);
    std::uniform_real_distribution<float> elevation (-0.7f, 1.5f);
    std::vector<std::pair<float, float>> directions (1024);
    for (auto& d : directions)
        d = { azimuth (rng), elevation (rng) };

    arv::NearestDirectionList list;
    size_t i = 0;
    for (auto _ : state)
    {
        // The mask cycles through the 1024 directions: at i = 1024 it reads directions[0] again.
        // It holds only while the vector's size is the power of two the mask matches.
        const auto& d = directions[i++ & 1023];
        benchmark::DoNotOptimize (arv::nearestMeasuredDirections (queried, d.first, d.second, list));
        benchmark::ClobberMemory();
    }
}
BENCHMARK (nearestMeasuredDirectionsQuery)->Arg (8)->Arg (64)->Unit (benchmark::kNanosecond);

// The raw tree search (squared chord distances, no angles), k = 8.
void directionTreeFindNearest (benchmark::State& state)
{
    static const auto set = arv::SofaLoader().loadBuiltIn (48000.0).dataset;
    if (set == nullptr)
    {
        state.SkipWithError ("built-in set did not load");
        return;
    }
    const auto u = arv::directionFromAzimuthElevation (0.7, 0.2);
    arv::NearestDirectionList list;
    for (auto _ : state)
    {
        // Here k is fixed at 8, the smaller argument of the query benchmark, so the two can be
        // compared.
        benchmark::DoNotOptimize (set->tree.findNearest (u[0], u[1], u[2], 8, list));
        benchmark::ClobberMemory();
    }
}
BENCHMARK (directionTreeFindNearest)->Unit (benchmark::kNanosecond);
} // namespace

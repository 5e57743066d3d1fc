// Cost of the first two stages of the audio path for one 128-sample block at 48 kHz:
// routing 16 host inputs to 16 loudspeaker feeds, and the propagation filter on those 16 feeds.
// "realtime_x" is how many times faster than real time one block renders (a block lasts 2.667 ms).

#include "engine/RoutingMatrix.h"
#include "engine/SpeakerPropagationFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 128;
constexpr int numChannels = 16;

struct Inputs
{
    Inputs()
        : samples (numChannels, std::vector<float> (blockSize))
    {
        for (int i = 0; i < numChannels; ++i)
        {
            for (int j = 0; j < blockSize; ++j)
                samples[(size_t) i][(size_t) j] = 0.5f * std::sin (0.01f * (float) ((i + 1) * j));
            pointers.push_back (samples[(size_t) i].data());
        }
    }

    std::vector<std::vector<float>> samples;
    std::vector<const float*> pointers;
};

void setRealtimeCounter (benchmark::State& state)
{
    state.counters["realtime_x"] = benchmark::Counter (blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

/** Every one of the 256 routes active, each with its own gain and delay: the heaviest 16 x 16 case. */
void RoutingMatrix_16x16_AllRoutes (benchmark::State& state)
{
    auto matrix = std::make_unique<arv::RoutingMatrix>();
    matrix->setChannelCounts (numChannels, numChannels);
    for (int s = 0; s < numChannels; ++s)
    {
        for (int i = 0; i < numChannels; ++i)
        {
            arv::RouteInfo route;
            route.active = true;
            route.gainDb = -12.0f + 0.1f * (float) (i + s);
            route.delaySeconds = 0.0005f * (float) (i + 2 * s) + 0.00001f;
            route.polarityInverted = ((i + s) % 3) == 0;
            matrix->setRoute (i, s, route);
        }
    }
    matrix->prepare (sampleRate, blockSize);

    Inputs inputs;
    for (auto _ : state)
    {
        matrix->process (inputs.pointers.data(), numChannels, blockSize, 1.0f);
        benchmark::DoNotOptimize (matrix->getSpeakerFeeds().getReadPointer (0));
        benchmark::ClobberMemory();
    }
    setRealtimeCounter (state);
}

/** The default one-to-one routing of 16 inputs onto 16 speakers. */
void RoutingMatrix_16x16_Diagonal (benchmark::State& state)
{
    auto matrix = std::make_unique<arv::RoutingMatrix>();
    matrix->applyDefaultRouting (numChannels, numChannels, true);
    matrix->prepare (sampleRate, blockSize);

    Inputs inputs;
    for (auto _ : state)
    {
        matrix->process (inputs.pointers.data(), numChannels, blockSize, 1.0f);
        benchmark::DoNotOptimize (matrix->getSpeakerFeeds().getReadPointer (0));
        benchmark::ClobberMemory();
    }
    setRealtimeCounter (state);
}

/** All 256 routes gliding in every block: to new gains only, or to new gains and delays. */
void glidingRoutes (benchmark::State& state, bool delaysToo)
{
    auto matrix = std::make_unique<arv::RoutingMatrix>();
    matrix->setChannelCounts (numChannels, numChannels);
    matrix->prepare (sampleRate, blockSize);

    Inputs inputs;
    int block = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int s = 0; s < numChannels; ++s)
        {
            for (int i = 0; i < numChannels; ++i)
            {
                arv::RouteInfo route;
                route.active = true;
                route.gainDb = (block & 1) != 0 ? -6.0f : -3.0f;
                route.delaySeconds = delaysToo && (block & 1) != 0 ? 0.002f : 0.001f;
                matrix->setRoute (i, s, route);
            }
        }
        ++block;
        state.ResumeTiming();

        matrix->process (inputs.pointers.data(), numChannels, blockSize, 1.0f);
        benchmark::DoNotOptimize (matrix->getSpeakerFeeds().getReadPointer (0));
        benchmark::ClobberMemory();
    }
    setRealtimeCounter (state);
}

void RoutingMatrix_16x16_AllGainsGliding (benchmark::State& state) { glidingRoutes (state, false); }
void RoutingMatrix_16x16_AllGainsAndDelaysGliding (benchmark::State& state) { glidingRoutes (state, true); }

/** The 16 speakers of 9.1.6 at full distance amount, with the send gains the processor reads per block. */
void PropagationFilter_16Speakers (benchmark::State& state)
{
    arv::ListenerPose listener;
    const auto layout = arv::buildSpeakerLayout (5, listener);

    auto filter = std::make_unique<arv::SpeakerPropagationFilter>();
    filter->setDistanceAmount (1.0f);
    filter->prepare (sampleRate, blockSize);
    filter->updateSpeakers (layout, listener.position);

    juce::AudioBuffer<float> feeds (arv::RoutingMatrix::maxSpeakers, blockSize);
    feeds.clear();
    for (int c = 0; c < numChannels; ++c)
        for (int j = 0; j < blockSize; ++j)
            feeds.setSample (c, j, 0.5f * std::sin (0.01f * (float) ((c + 1) * j)));

    float early[64], reverb[64];
    for (auto _ : state)
    {
        filter->computeSendGains (early, reverb);
        const auto& out = filter->process (feeds, numChannels, blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        benchmark::DoNotOptimize (early);
        benchmark::ClobberMemory();
    }
    setRealtimeCounter (state);
}
} // namespace

BENCHMARK (RoutingMatrix_16x16_AllRoutes);
BENCHMARK (RoutingMatrix_16x16_Diagonal);
BENCHMARK (RoutingMatrix_16x16_AllGainsGliding);
BENCHMARK (RoutingMatrix_16x16_AllGainsAndDelaysGliding);
BENCHMARK (PropagationFilter_16Speakers);

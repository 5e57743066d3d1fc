// How long an HRTF set's responses may be: the whole audio callback (AurivaleAudioProcessor::processBlock) on the 9.1.6
// layout, 16 inputs of noise, every path on (direct sound, early reflections, late reverb with its directional field,
// room modes, all at their defaults), in blocks of 64 samples, with the built-in set's responses lengthened to the
// argument's number of taps at the session's rate by a decaying noise tail, as a room's response would carry.
// "rt_fraction" is the CPU time a block takes over the block's duration (1.0 = the whole real-time budget).
//
// arv::SofaLoader::maxResponseTaps is chosen from BM_Callback64_AllPaths at 48 kHz: the longest power of two whose
// callback stays within half of real time (when chosen, over three runs on a busy 8-core machine: 4096 taps 0.29 to
// 0.34, 8192 taps 0.51 to 0.61). BM_Callback64_AllPaths_96k shows the same lengths at 96 kHz, where the same taps come
// twice as often (4096 taps 0.60 to 0.72; 8192 taps 1.16 to 1.25, more than real time). Measure again after a
// change to the convolution (its partitions, its transforms) and move the limit with the figures.

#include "SettledProcessorRig.h"
#include "engine/SofaLoader.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

using namespace arv::bench;

namespace
{
/** The built-in set at the rate, each response lengthened to `taps` with noise that decays by 60 dB over the added
    taps, starting at the level of the response's last tap region. */
arv::HrtfLoadResult lengthenedBuiltInSet (double rate, int taps)
{
    auto result = arv::SofaLoader().loadBuiltIn (rate);
    if (result.dataset == nullptr)
        return result;
    auto& set = *result.dataset;
    juce::Random random (11);
    const auto own = set.irLength;
    for (auto& m : set.measurements)
        for (auto* ir : { &m.irLeft, &m.irRight })
        {
            ir->resize ((size_t) taps, 0.0f);
            for (int n = own; n < taps; ++n)
                (*ir)[(size_t) n] = 0.01f * std::pow (10.0f, -3.0f * (float) (n - own) / (float) std::max (1, taps - own)) *
                                    (random.nextFloat() * 2.0f - 1.0f);
        }
    set.irLength = std::max (taps, own);
    return result;
}

void callbackWithLongResponses (benchmark::State& state, double rate)
{
    constexpr int blockSize = 64;
    const auto taps = (int) state.range (0);

    auto rig =
        settledRigOrSkip (state, blockSize, true, rate, [taps] (double sessionRate) { return lengthenedBuiltInSet (sessionRate, taps); });
    if (! rig.has_value())
        return;

    for (auto _ : state)
    {
        rig->buffer.makeCopyOf (rig->input, true);
        rig->processor->processBlock (rig->buffer, rig->midi);
        benchmark::DoNotOptimize (rig->buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    state.counters["rt_fraction"] =
        benchmark::Counter ((double) state.iterations() * blockSize / rate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["limit_taps"] = arv::SofaLoader::maxResponseTaps;
}

void BM_Callback64_AllPaths (benchmark::State& state) { callbackWithLongResponses (state, 48000.0); }
void BM_Callback64_AllPaths_96k (benchmark::State& state) { callbackWithLongResponses (state, 96000.0); }
} // namespace

BENCHMARK (BM_Callback64_AllPaths)->RangeMultiplier (2)->Range (256, 65536)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Callback64_AllPaths_96k)->RangeMultiplier (2)->Range (256, 32768)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv) { return runBenchmarksWithMessageManager (argc, argv); }

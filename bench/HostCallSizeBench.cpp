// What host calls cost under the largest block the host announced: the whole audio callback (9.1.6 layout, noise on
// all 16 inputs, every room path at its default amount, 48 kHz), prepared for the announced maximum and then called
// with blocks of one fixed size or of a seeded pseudo-random size from 1 to 64 samples, as hosts pass them when they
// split their blocks at automation points and loop ends, or run with variable block sizes.
//
// - HostCalls/<announced>/<calls>: <calls> 0 stands for the random sizes: 1 + (x mod 64) for successive outputs x of
//   std::mt19937 seeded with 51, the same sequence in every run and every build. One pass renders 49152 samples (three
//   times 16384, so every pass starts at the same place in any partition up to that size); the last call of a pass is
//   cut to fit. "cpu_s_per_s" is the CPU time of all passes over the audio they rendered. "worst_call_ms" is the
//   slowest call of a pass, each call's time taken as the least over the passes: a call counts as costly when its own
//   work is, not when another process on the machine happened to take its core. "mean_call_us" is the mean call.
// - SmallCallsAgainstFixed64/<announced>: the random calls above under an announced maximum against blocks of 64 under
//   an announced 64, two processors in one program taking turns of 2048 samples each on the same thread, so that both
//   see the machine in the same state; "x_fixed_64" is the ratio of their CPU times over the same audio, the figure
//   to read on a machine that does other work, beside each side's "cpu_s_per_s". Under an announced 64 the small calls
//   meet a convolution partitioned by the block already: what calls of 1 to 64 samples cost by themselves.
// - InstanceMemory/<rate>/<announced>: the heap one processor holds (every arena of the C library's allocator, in use)
//   once prepared at that rate and block size, with the built-in HRTF set and every filter set it leads to installed
//   and two seconds of audio rendered; "heap_mb" in megabytes of 2^20 bytes. The figure includes the loaded HRTF data
//   set, whose size does not depend on the block size.
//
// The callback benchmarks time their calls with the thread's CPU clock; pin the program to a core
// (`taskset -c 3 ...`) on a machine that does other work.

#include "SettledProcessorRig.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using namespace arv::bench;

namespace
{
constexpr int passSamples = 3 * 16384;
constexpr int passes = 5;
constexpr int largestRandomCall = 64;

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

/** The sizes of one pass's calls: all `fixed` (0: the seeded random sizes), the last one cut to end the pass. */
std::vector<int> callSizes (int fixed)
{
    std::vector<int> sizes;
    std::mt19937 random (51);
    for (int done = 0; done < passSamples;)
    {
        const int wanted = fixed > 0 ? fixed : 1 + (int) (random() % (std::uint32_t) largestRandomCall);
        const int n = std::min (wanted, passSamples - done);
        sizes.push_back (n);
        done += n;
    }
    return sizes;
}

/** One host call of n samples of the noise from sample `at` on, through the buffer: its CPU time in seconds. */
double timedCall (AurivaleAudioProcessor& p, juce::MidiBuffer& midi, juce::AudioBuffer<float>& buffer,
                  const juce::AudioBuffer<float>& noise, int at, int n)
{
    buffer.setSize (numInputs, n, false, false, true);
    for (int ch = 0; ch < numInputs; ++ch)
        buffer.copyFrom (ch, 0, noise, ch, at, n);
    const double start = threadCpuSeconds();
    p.processBlock (buffer, midi);
    const double spent = threadCpuSeconds() - start;
    benchmark::DoNotOptimize (buffer.getReadPointer (0));
    return spent;
}

void BM_HostCalls (benchmark::State& state)
{
    const int announced = (int) state.range (0);
    const int fixed = (int) state.range (1);
    auto rig = settledRigOrSkip (state, announced, true);
    if (! rig.has_value())
        return;
    auto& p = *rig->processor;
    auto& midi = rig->midi;

    const auto sizes = callSizes (fixed);
    const auto noise = makeNoise (passSamples, 7);
    juce::AudioBuffer<float> buffer (numInputs, announced);

    // Each call's CPU time, the least over the passes; the first pass (not counted) moves the processor from the
    // settling blocks to this call pattern.
    std::vector<double> least (sizes.size(), 1.0e9);
    double total = 0.0;
    const auto runPass = [&] (bool counted)
    {
        int at = 0;
        for (size_t c = 0; c < sizes.size(); ++c)
        {
            const int n = sizes[c];
            const double spent = timedCall (p, midi, buffer, noise, at, n);
            if (counted)
            {
                least[c] = std::min (least[c], spent);
                total += spent;
            }
            at += n;
        }
    };

    for (auto _ : state)
    {
        runPass (false);
        for (int pass = 0; pass < passes; ++pass)
            runPass (true);
        state.SetIterationTime (total);
    }

    const double audioSeconds = (double) passes * passSamples / sampleRate;
    state.counters["cpu_s_per_s"] = total / audioSeconds;
    state.counters["worst_call_ms"] = 1000.0 * *std::max_element (least.begin(), least.end());
    state.counters["mean_call_us"] = 1.0e6 * total / ((double) passes * (double) sizes.size());
    state.counters["calls_per_pass"] = (double) sizes.size();
}

void BM_SmallCallsAgainstFixed64 (benchmark::State& state)
{
    const int announced = (int) state.range (0);
    auto small = settledRigOrSkip (state, announced, true);
    auto fixed = small.has_value() ? settledRigOrSkip (state, 64, true) : std::nullopt;
    if (! small.has_value() || ! fixed.has_value())
        return;

    const auto sizes = callSizes (0);
    const auto noise = makeNoise (passSamples, 7);
    juce::AudioBuffer<float> buffer (numInputs, std::max (announced, 64));
    constexpr int turn = 2048;

    double smallCpu = 0.0, fixedCpu = 0.0;
    const auto call = [&] (SettledRig& rig, int at, int n) { return timedCall (*rig.processor, rig.midi, buffer, noise, at, n); };
    const auto runPass = [&] (bool counted)
    {
        size_t c = 0;
        int smallAt = 0;
        for (int at = 0; at < passSamples; at += turn)
        {
            double f = 0.0, s = 0.0;
            for (int n = 0; n < turn; n += 64)
                f += call (*fixed, at + n, 64);
            // The random calls that fall in the same samples (the sequence runs on across turns).
            while (c < sizes.size() && smallAt < at + turn)
            {
                s += call (*small, smallAt, sizes[c]);
                smallAt += sizes[c++];
            }
            if (counted)
            {
                fixedCpu += f;
                smallCpu += s;
            }
        }
    };

    for (auto _ : state)
    {
        runPass (false);
        for (int pass = 0; pass < passes; ++pass)
            runPass (true);
        state.SetIterationTime (smallCpu);
    }

    const double audioSeconds = (double) passes * passSamples / sampleRate;
    state.counters["cpu_s_per_s"] = smallCpu / audioSeconds;
    state.counters["fixed_64_cpu_s_per_s"] = fixedCpu / audioSeconds;
    state.counters["x_fixed_64"] = fixedCpu > 0.0 ? smallCpu / fixedCpu : 0.0;
}

double heapInUseBytes()
{
    const auto info = mallinfo2();
    return (double) info.uordblks + (double) info.hblkhd;
}

void BM_InstanceMemory (benchmark::State& state)
{
    const double rate = (double) state.range (0);
    const int announced = (int) state.range (1);
    for (auto _ : state)
    {
        const double before = heapInUseBytes();
        const auto p = makeSettledProcessor (announced, true, rate);
        if (p == nullptr)
        {
            state.SkipWithError ("the built-in HRTF set did not become ready");
            return;
        }
        state.counters["heap_mb"] = (heapInUseBytes() - before) / (1024.0 * 1024.0);
    }
}
} // namespace

BENCHMARK (BM_HostCalls)
    ->Args ({ 64, 64 })
    ->Args ({ 512, 512 })
    ->Args ({ 2048, 2048 })
    ->Args ({ 8192, 8192 })
    ->Args ({ 8192, 64 })
    ->Args ({ 64, 0 })
    ->Args ({ 1024, 0 })
    ->Args ({ 2048, 0 })
    ->Args ({ 8192, 0 })
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SmallCallsAgainstFixed64)
    ->Arg (64)
    ->Arg (1024)
    ->Arg (2048)
    ->Arg (8192)
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_InstanceMemory)->Args ({ 192000, 16384 })->Args ({ 192000, 512 })->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv) { return runBenchmarksWithMessageManager (argc, argv); }

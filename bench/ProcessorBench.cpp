// The whole audio callback's cost: AurivaleAudioProcessor::processBlock with noise on all 16 inputs of the 9.1.6
// layout at 48 kHz, after the built-in HRTF set is installed and the room model has settled. "Room" runs every room
// path at its default amount; "Direct" turns the reflection mix, early reflections, late reverb and room modes off so
// the direct path's own cost shows. "rt_fraction" is the CPU time one block takes over the block's duration
// (1.0 = the whole real-time budget); the printed CPU time is per block.
//
// The processor owns threads and asynchronous updates, so this program brings up JUCE's message manager and pumps it
// while waiting for the HRTF set; it therefore defines its own main.

#include "SettledProcessorRig.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

using namespace arv::bench;

namespace
{
void processBlockBench (benchmark::State& state, bool roomPaths)
{
    const int blockSize = (int) state.range (0);
    auto rig = settledRigOrSkip (state, blockSize, roomPaths);
    if (! rig.has_value())
        return;
    auto& [p, noise, buffer, midi] = *rig;
    for (auto _ : state)
    {
        // The copy (16 x blockSize floats) stands in for the host filling its input buffers; it is a tiny share.
        buffer.makeCopyOf (noise, true);
        p->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    // Seconds of audio per CPU second, inverted: CPU seconds per second of audio.
    state.counters["rt_fraction"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed (state.iterations() * blockSize);
}

void BM_ProcessBlock_Room (benchmark::State& state) { processBlockBench (state, true); }
void BM_ProcessBlock_Direct (benchmark::State& state) { processBlockBench (state, false); }
} // namespace

BENCHMARK (BM_ProcessBlock_Room)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlock_Direct)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv) { return runBenchmarksWithMessageManager (argc, argv); }

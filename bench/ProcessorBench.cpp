// The whole audio callback's cost: AurivaleAudioProcessor::processBlock with noise on all 16 inputs of the 9.1.6
// layout at 48 kHz, after the built-in HRTF set is installed and the room model has settled. "Room" runs every room
// path at its default amount; "Direct" turns the reflection mix, early reflections, late reverb and room modes off so
// the direct path's own cost shows. "rt_fraction" is the CPU time one block takes over the block's duration
// (1.0 = the whole real-time budget); the printed CPU time is per block.
//
// The processor owns threads and asynchronous updates, so this program brings up JUCE's message manager and pumps it
// while waiting for the HRTF set; it therefore defines its own main.

#include "AurivaleAudioProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numInputs = 16;
constexpr int nineOneSixLayout = 5;

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (condition())
            return true;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return condition();
}

void setParameter (AurivaleAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

juce::AudioBuffer<float> makeNoise (int numSamples, int seed)
{
    juce::AudioBuffer<float> noise (numInputs, numSamples);
    juce::Random random (seed);
    for (int c = 0; c < numInputs; ++c)
        for (int n = 0; n < numSamples; ++n)
            noise.setSample (c, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
    return noise;
}

/** Builds a processor on the 9.1.6 layout and renders noise until the built-in set plays and every filter set
    (the install's, the pose rebuild's, the room model's) has crossfaded in. Returns null when that does not happen. */
std::unique_ptr<AurivaleAudioProcessor> makeSettledProcessor (int blockSize, bool roomPaths)
{
    auto p = std::make_unique<AurivaleAudioProcessor>();
    p->setSpeakerLayout (nineOneSixLayout);
    if (! roomPaths)
    {
        setParameter (*p, "reflectionMixAmount", 0.0f);
        setParameter (*p, "earlyReflectionsAmount", 0.0f);
        setParameter (*p, "virtualReverbAmount", 0.0f);
        setParameter (*p, "roomModesAmount", 0.0f);
    }
    p->prepareToPlay (sampleRate, blockSize);

    const auto noise = makeNoise (blockSize, 3);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    const auto render = [&]
    {
        buffer.makeCopyOf (noise, true);
        p->processBlock (buffer, midi);
    };

    const bool ready = pumpUntil (
        [&]
        {
            render();
            return p->getHrtfStatusText() == "Ready: built-in HRTF";
        },
        30000);
    if (! ready || p->getSpeakerLayout().speakers.size() != 16)
        return nullptr;

    // Two seconds of audio, pumping now and then, lets the later rebuilds land and the reverb fill.
    for (int i = 0; i < (int) (2.0 * sampleRate) / blockSize; ++i)
    {
        render();
        if (i % 16 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return p;
}

void processBlockBench (benchmark::State& state, bool roomPaths)
{
    const int blockSize = (int) state.range (0);
    auto p = makeSettledProcessor (blockSize, roomPaths);
    if (p == nullptr)
    {
        state.SkipWithError ("the built-in HRTF set did not become ready on the 9.1.6 layout");
        return;
    }

    const auto noise = makeNoise (blockSize, 5);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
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

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

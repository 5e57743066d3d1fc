#pragma once

// A processor brought to rest for the benchmarks of the whole audio callback: the 9.1.6 layout at 48 kHz, the
// built-in HRTF set playing and every rebuild that follows its install landed, with the noise that feeds it and the
// buffers it renders into. The processor owns threads and asynchronous updates, so a program using it brings up
// JUCE's message manager for the message loop this pumps: its main is runBenchmarksWithMessageManager.

#include "AurivaleAudioProcessor.h"
#include "support/MessageLoop.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace arv::bench
{
constexpr double sampleRate = 48000.0;
constexpr int numInputs = 16; // the 9.1.6 layout's
constexpr int nineOneSixLayout = 5;

inline void setParameter (AurivaleAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

/** Noise at -20 dBFS peak on every input. */
inline juce::AudioBuffer<float> makeNoise (int numSamples, int seed)
{
    juce::AudioBuffer<float> buffer (numInputs, numSamples);
    juce::Random random (seed);
    for (int c = 0; c < numInputs; ++c)
        for (int n = 0; n < numSamples; ++n)
            buffer.setSample (c, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
    return buffer;
}

/** Builds a processor on the 9.1.6 layout and renders noise until the built-in set plays and every filter set
    (the install's, the pose rebuild's, the room model's) has crossfaded in. Returns null when that does not happen.
    roomPaths false turns the reflection mix, early reflections, late reverb and room modes off; a builtInLoader stands
    in for the built-in set's. */
inline std::unique_ptr<AurivaleAudioProcessor> makeSettledProcessor (int blockSize, bool roomPaths, double rate = sampleRate,
                                                                     std::function<arv::HrtfLoadResult (double)> builtInLoader = {})
{
    auto p = std::make_unique<AurivaleAudioProcessor>();
    if (builtInLoader)
        p->setBuiltInLoaderForTesting (std::move (builtInLoader));
    p->setSpeakerLayout (nineOneSixLayout);
    if (! roomPaths)
    {
        setParameter (*p, "reflectionMixAmount", 0.0f);
        setParameter (*p, "earlyReflectionsAmount", 0.0f);
        setParameter (*p, "virtualReverbAmount", 0.0f);
        setParameter (*p, "roomModesAmount", 0.0f);
    }
    p->prepareToPlay (rate, blockSize);

    const auto input = makeNoise (blockSize, 3);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    const auto render = [&]
    {
        buffer.makeCopyOf (input, true);
        p->processBlock (buffer, midi);
    };

    if (! arv::test::pumpUntil (
            [&]
            {
                render();
                return p->getHrtfStatusText() == "Ready: built-in HRTF";
            },
            60000) ||
        p->getSpeakerLayout().speakers.size() != 16)
        return nullptr;

    // Two seconds of audio, pumping now and then, lets the later rebuilds land and the reverb fill.
    for (int i = 0; i < (int) (2.0 * rate) / blockSize; ++i)
    {
        render();
        if (i % 16 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return p;
}

/** A settled processor (makeSettledProcessor), the noise that feeds it and the buffer it renders into. */
struct SettledRig
{
    std::unique_ptr<AurivaleAudioProcessor> processor;
    juce::AudioBuffer<float> input;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

/** The rig for a benchmark, or nothing and the benchmark skipped with the reason; rate and builtInLoader as for
    makeSettledProcessor. */
inline std::optional<SettledRig> settledRigOrSkip (benchmark::State& state, int blockSize, bool roomPaths, double rate = sampleRate,
                                                   std::function<arv::HrtfLoadResult (double)> builtInLoader = {})
{
    auto p = makeSettledProcessor (blockSize, roomPaths, rate, std::move (builtInLoader));
    if (p == nullptr)
    {
        state.SkipWithError ("the built-in HRTF set did not become ready on the 9.1.6 layout");
        return std::nullopt;
    }
    return SettledRig { std::move (p), makeNoise (blockSize, 5), juce::AudioBuffer<float> (numInputs, blockSize), {} };
}

/** A benchmark program's main with JUCE's message manager up, which the processor's asynchronous updates need. */
inline int runBenchmarksWithMessageManager (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
} // namespace arv::bench

#include "engine/LateReverbBank.h"
#include "engine/SofaLoader.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 128;

/**
    The bank's process on a noise send, block 128 at 48 kHz, all four preset units ringing.
    Argument 0: plain stereo; 1: with the directional field of the built-in HRTF set at amount 0.5
    (eight convolution pairs of about 10 ms on top of the units).
*/
void lateReverbBankProcess (benchmark::State& state)
{
    const bool withField = state.range (0) != 0;

    juce::dsp::ConvolutionMessageQueue queue;
    arv::LateReverbBank bank (queue);
    bank.setDirectionalAmount (withField ? 0.5f : 0.0f);
    bank.prepare (rate, block);
    bank.setRoomBox (arv::makeRoomBox (5.3f, 7.0f, 3.8f));
    bank.setWetLevel (0.8f);
    bank.setPresetIndex (0);

    if (withField)
    {
        static const auto dataset = arv::SofaLoader().loadBuiltIn (rate).dataset;
        if (dataset == nullptr || ! bank.installDirectionalField (*dataset, arv::ListenerPose {}))
        {
            state.SkipWithError ("the built-in HRTF set did not load");
            return;
        }
    }

    juce::Random random (42);
    std::vector<float> send ((size_t) block);
    for (auto& s : send)
        s = random.nextFloat() - 0.5f;
    juce::AudioBuffer<float> wetOut (2, block);

    for (int i = 0; i < 100; ++i)
        bank.process (send.data(), wetOut, block, 1.0f);

    for (auto _ : state)
    {
        wetOut.clear();
        bank.process (send.data(), wetOut, block, 1.0f);
        benchmark::DoNotOptimize (wetOut.getReadPointer (0));
    }

    // Samples per second of CPU time; divided by 48000 it is how many times faster than real time.
    state.SetItemsProcessed (state.iterations() * block);
}
BENCHMARK (lateReverbBankProcess)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
} // namespace

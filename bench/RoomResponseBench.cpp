#include "engine/RoomModeEqualizer.h"
#include "engine/RoomResponseModel.h"

#include <benchmark/benchmark.h>

using namespace arv;

namespace
{
// The editor may ask for the graph's response up to 60 times a second: one computation for the
// largest layout must stay well under a 16 ms frame.
void roomResponse916 (benchmark::State& state)
{
    ListenerPose listener;
    listener.position = { 0.0f, 0.84f, 1.2f };
    const auto box = makeRoomBox (5.3f, 7.0f, 3.8f);
    const auto speakers = buildSpeakerLayout (5, listener); // 9.1.6

    RoomResponseModel model;
    model.prepare (48000.0);
    for (auto _ : state)
    {
        auto snapshot = model.computeRoomResponse (box, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
        benchmark::DoNotOptimize (snapshot);
    }
}
BENCHMARK (roomResponse916)->Unit (benchmark::kMillisecond);

// The room-model thread's pass: the reverb band gains (one response inside) plus the equaliser's response.
void roomModelPass916 (benchmark::State& state)
{
    ListenerPose listener;
    listener.position = { 0.0f, 0.84f, 1.2f };
    const auto box = makeRoomBox (5.3f, 7.0f, 3.8f);
    const auto speakers = buildSpeakerLayout (5, listener);

    RoomResponseModel model;
    for (auto _ : state)
    {
        auto gains = model.computeReverbBandGains (box, roomPresetAt (0), speakers, listener.position, 500.0f);
        auto snapshot = model.computeRoomResponse (box, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
        benchmark::DoNotOptimize (gains);
        benchmark::DoNotOptimize (snapshot);
    }
}
BENCHMARK (roomModelPass916)->Unit (benchmark::kMillisecond);

// The equaliser on the audio thread: the eight sections of both ears over one host block, every section shaping.
void roomModeEqualiserBlock (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    ListenerPose listener;
    listener.position = { 0.0f, 0.84f, 1.2f };
    const auto speakers = buildSpeakerLayout (5, listener);
    RoomResponseModel model;
    model.prepare (48000.0);

    RoomModeEqualizer eq;
    eq.prepare (48000.0);
    eq.setResponse (
        model.computeRoomResponse (makeRoomBox (5.3f, 7.0f, 3.8f), roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f));
    eq.setAmount (3.0f);
    eq.setMaxFrequency (500.0f);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::Random random (5);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < blockSize; ++n)
            block.setSample (ch, n, 0.1f * (random.nextFloat() - 0.5f));
    for (int i = 0; i < 200; ++i) // the gains glide to their targets first
        eq.process (block, 0, blockSize);

    for (auto _ : state)
    {
        eq.process (block, 0, blockSize);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (roomModeEqualiserBlock)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);

// The stereo layout runs both reflection searches (first order leaves room for second order).
void roomResponseStereo (benchmark::State& state)
{
    ListenerPose listener;
    listener.position = { 0.0f, 0.84f, 1.2f };
    const auto box = makeRoomBox (5.3f, 7.0f, 3.8f);
    const auto speakers = buildSpeakerLayout (0, listener);

    RoomResponseModel model;
    for (auto _ : state)
    {
        auto snapshot = model.computeRoomResponse (box, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
        benchmark::DoNotOptimize (snapshot);
    }
}
BENCHMARK (roomResponseStereo)->Unit (benchmark::kMillisecond);
} // namespace

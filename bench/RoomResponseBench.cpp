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

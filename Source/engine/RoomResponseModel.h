#pragma once

#include "Geometry.h"
#include "RoomMaterials.h"
#include "RoomResponseSnapshot.h"
#include "SpeakerLayout.h"

#include <array>
#include <atomic>

namespace arv
{
/**
    Frequency-domain model of the low-frequency room response heard from the left, centre and right
    loudspeakers: the complex sum of each loudspeaker's direct sound and its image-source
    reflections, every reflection shaped by its wall materials, the early-reflection engine's band
    split and the 320 Hz low-pass below which that engine plays nothing. The result is in dB
    relative to the direct sound on 192 log-spaced points, smoothed to 1/12 octave.

    The filter coefficients follow a sample rate published atomically by prepare (48000 Hz until
    then), so the computations never read another object's filter state while it is being prepared.
    The computations are const and may run at the same time on the room-model and message threads.
*/
class RoomResponseModel
{
public:
    static constexpr int numReverbBands = 4;

    /** Prepare path (any thread): the sample rate the band split and low-pass are evaluated at. */
    void prepare (double sampleRate) noexcept;
    double getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

    /**
        Room-model or message thread (allocates; never the audio thread). modeGain (0..3) scales the
        reflections; maxFrequencyHz (21..500) is the top of the frequency axis. Left, centre and right
        are the first enabled loudspeakers of types 1, 3 and 2; a missing one gives an invalid,
        all-zero curve. Non-finite inputs never give a non-finite curve value.
    */
    RoomResponseSnapshot computeRoomResponse (const RoomBox& box, const RoomPreset& materials, const SpeakerLayout& speakers,
                                              const Vec3& listener, float modeGain, float maxFrequencyHz) const;

    /**
        Room-model thread: four late-reverb band gains (edges 20, 180, 700, 2800, 20000 Hz) from the
        response at full mode gain: 10^(mean dB of the valid curves over the band / 20). Bands above
        maxFrequencyHz, or without any valid curve, stay 1.
    */
    std::array<float, numReverbBands> computeReverbBandGains (const RoomBox& box, const RoomPreset& materials,
                                                              const SpeakerLayout& speakers, const Vec3& listener,
                                                              float maxFrequencyHz) const;

private:
    std::atomic<double> sampleRate { 48000.0 };
};
} // namespace arv

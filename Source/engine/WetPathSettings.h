#pragma once

#include "Geometry.h"
#include "RoomMaterials.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

namespace arv
{
/** Send levels of the three room paths, already scaled by the ambient fraction. */
struct WetSendAmounts
{
    float modes = 0.0f;       // room-mode equaliser and the late reverb's modal amount
    float reflections = 0.0f; // early-reflection engine
    float reverb = 0.0f;      // late-reverb wet level
};

/**
    The values that shape the reflected ("wet") sound as a whole: the ambient fraction, the send
    rule that lets the distance setting lift small sends, the damping exponent that follows the
    room's low-frequency reverberation time, and the room-influence low-pass (two one-pole stages,
    blended in, with cutoff and blend gliding over 50 ms) run on the summed reflections and reverb.
*/
class WetPathSettings
{
public:
    WetPathSettings();

    //==============================================================================
    /** Audio thread: the ambient fraction 0..1 that scales every room contribution. NaN is ignored. */
    void setAmbientAmount (float value) noexcept;
    float getAmbientAmount() const noexcept { return ambientAmount; }

    /**
        Any thread: amount clamped to 0..3; an amount below 1 is raised toward 1 by the distance term
        (0..1), an amount of 1 or more is kept. Non-finite inputs count as 0.
    */
    static float effectiveSendAmount (float amount, float distanceTerm) noexcept;

    /** Audio thread: the three sends for this block (see WetSendAmounts). */
    WetSendAmounts computeSendAmounts (float modesAmount, float reflectionsAmount, float reverbAmount, float reflectionsDistanceTerm,
                                       float reverbDistanceTerm) const noexcept;

    //==============================================================================
    /** Audio thread: clamp (damping, 0, 1) raised to the room's damping exponent. */
    float dampingCurve (float damping) const noexcept;

    /** Room-setting paths (audio, message or room-model thread): preset 0..3 and its exponent. */
    void setRoomPreset (int index) noexcept;

    /** Room-setting paths: custom materials (preset index 4) and their exponent. */
    void setCustomMaterials (const RoomPreset& record) noexcept;

    /**
        Room-setting paths: stores the box, or the fallback 5.3 x 7.5 x 3.5 m box when it is not
        valid. The exponent is not recomputed; the caller re-applies the preset or the materials.
    */
    void setRoomBox (const RoomBox& box) noexcept;
    RoomBox getRoomBox() const noexcept;

    /**
        Any thread: sqrt of the room's low-band reverberation time over that of "Wood Studio" in the
        same box, clamped to 0.35..2: rooms that ring longer at low frequencies are damped less by
        the same damping setting.
    */
    static float dampingExponentFor (const RoomBox& box, const RoomPreset& record) noexcept;
    static float dampingExponentFor (const RoomBox& box, int presetIndex) noexcept;

    float getDampingExponent() const noexcept { return dampingExponent.load (std::memory_order_relaxed); }
    int getPresetIndex() const noexcept { return presetIndex.load (std::memory_order_relaxed); }

    //==============================================================================
    /**
        Audio thread: the room-influence cutoff, clamped to 20 Hz..min (0.45 fs, 20 kHz). The blend
        is 1 up to 2 kHz below that top and falls to 0 at the top, where the wet sound passes
        unfiltered. A request within 0.01 Hz of the last one, or a NaN, changes nothing.
    */
    void setRoomInfluenceFrequency (float hz) noexcept;

    float getRoomInfluenceHz() const noexcept { return roomInfluenceHz; }
    float getRoomInfluenceCoefficient() const noexcept { return roomInfluenceCoefficient; }
    float getRoomInfluenceBlend() const noexcept { return roomInfluenceBlend; }
    bool isBypassed() const noexcept { return bypassed; }

    /** Prepare path: sample rate and block size, coefficients for the new rate, then reset. */
    void prepare (double sampleRate, int maxBlockSize) noexcept;

    /** Prepare path: clears the low-pass; returns true when the low-pass is bypassed. */
    bool reset() noexcept;

    /** Audio thread: the room-influence low-pass on channels 0 and 1 in place. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

private:
    float ambientAmount = 1.0f;
    float roomInfluenceHz = 20000.0f;
    float roomInfluenceCoefficient = 1.0f;
    float roomInfluenceBlend = 0.0f;

    // Written by the room-setting paths while the audio thread reads them once per block.
    std::atomic<float> dampingExponent { 1.0f };
    std::atomic<int> presetIndex { 0 };
    std::array<std::atomic<float>, 6> box; // min x, min y, min z, max x, max y, max z

    float left1 = 0.0f, right1 = 0.0f, left2 = 0.0f, right2 = 0.0f;

    double sampleRate = 48000.0;
    int maxBlockSize = 0;

    float smoothingCoefficient = 1.0f;
    float smoothedCoefficient = 1.0f;
    float smoothedBlend = 0.0f;
    float lastRequestedHz = -1.0f;

    bool primed = false;
    bool bypassed = true;
};
} // namespace arv

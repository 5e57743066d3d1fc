#pragma once

#include "BinauralRenderer.h"
#include "Geometry.h"
#include "HrtfDataset.h"
#include "LateReverbUnit.h"
#include "RoomMaterials.h"
#include "SpeakerLayout.h"
#include "ThreadHandOff.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace arv
{
/** The eight world-fixed directions of the reverb field, 2 m from the room point (0, 0.9, 1.2). */
const SpeakerLayout& directionalReverbLayout();

/**
    The processor's late reverb: one unit per room preset plus one for the custom materials, all fed
    by the mono reverb send, with a 250 ms equal-power crossfade when the room changes. It can also
    render the reverb as a world-locked field: the selected unit's eight directional outputs are
    convolved with the HRIRs of eight room-fixed directions for the listener's current head pose,
    and the directional amount blends between that field and the plain stereo reverb.

    Threads:
    - process and the wet, directional, preset, cut-off and modal setters: audio thread.
    - setRoomBox and setCustomDecayTimes: any thread, never waiting. They post to mailboxes; the
      audio thread computes the decay times at the start of its next block (or prepare does), so
      each unit's decay-time sequence counter has exactly one writer: the thread running the bank.
    - setBandGains: room-model and message threads; they take turns on each unit's band-gain counter.
    - installDirectionalField: HRTF-load or pose-update thread, under the processor's engines lock.
    - prepare and reset: set-up thread, never while process runs.
*/
class LateReverbBank
{
public:
    static constexpr int unitCount = 5;
    static constexpr int customUnit = 4;

    explicit LateReverbBank (juce::dsp::ConvolutionMessageQueue& sharedQueue);

    /** Set-up thread (under the processor's engines lock). */
    void prepare (double sampleRate, int blockSize);

    /** Set-up thread. */
    void reset() noexcept;

    /** Audio thread. Adds the late reverb into channels 0 and 1 of wetOut from sample 0. */
    void process (const float* send, juce::AudioBuffer<float>& wetOut, int numSamples, float outputGain) noexcept;

    /** Audio thread. 0..1, given to every unit; a non-finite value is ignored. */
    void setWetLevel (float level) noexcept;

    /** Audio thread. 0..1; a non-finite value is ignored. */
    void setDirectionalAmount (float amount) noexcept;

    /** Audio thread. Selects the unit of a room preset, clamped to 0..3. */
    void setPresetIndex (int index) noexcept;

    /** Audio thread: passed to all five units. */
    void setCutoffs (float lowHz, float highHz) noexcept;
    void setModalShaping (float amount, float damping, float maximumFrequencyHz) noexcept;

    /** Room-model or message thread: passed to all five units. */
    void setBandGains (const float gains[lateReverbBandCount]) noexcept;

    /** Any thread. Units 0..3 take the decay times of their preset in this box (the default box when invalid). */
    void setRoomBox (const RoomBox& box) noexcept;

    /** Any thread. Unit 4 takes the decay times of these materials in the bank's room box, and is selected. */
    void setCustomDecayTimes (const RoomPreset& customMaterials) noexcept;

    /**
        HRTF-load or pose-update thread, under the engines lock. Builds the field's HRIR set for the
        listener's head pose; it replaces a field set not heard yet. True without doing anything before
        prepare; false when the renderer refuses the set (the caller retries).
    */
    bool installDirectionalField (const HrtfDataset& dataset, const ListenerPose& listener);

    /** Any thread. */
    bool isAnyUnitRinging() const noexcept;

    /** Any thread: a field set is installed / a newer one is still to be heard. */
    bool hasDirectionalField() const noexcept { return directionalRenderer.hasActiveSet(); }
    bool hasPendingDirectionalField() const noexcept { return directionalRenderer.hasPendingSet(); }
    const BinauralRenderer& getDirectionalRenderer() const noexcept { return directionalRenderer; }

    /** Any thread: the unit the bank last settled on. */
    int getActiveUnit() const noexcept { return activeUnit.load (std::memory_order_relaxed); }
    int getTargetUnit() const noexcept { return targetUnit.load (std::memory_order_relaxed); }
    float getWetLevel() const noexcept { return wetLevel.load (std::memory_order_relaxed); }
    float getDirectionalAmount() const noexcept { return directionalAmount.load (std::memory_order_relaxed); }

    // Observers for the set-up thread and tests (the audio thread's state; not synchronised).
    int getCurrentUnit() const noexcept { return currentUnit; }
    int getFadingTo() const noexcept { return fadingTo; }
    int getFadePosition() const noexcept { return fadePosition; }
    const RoomBox& getRoomBox() const noexcept { return roomBox; }
    const std::vector<float>& getFadeInTable() const noexcept { return fadeIn; }
    const std::vector<float>& getFadeOutTable() const noexcept { return fadeOut; }
    const LateReverb& getUnit (int index) const noexcept { return units[(size_t) juce::jlimit (0, unitCount - 1, index)]; }

private:
    using MaterialIndices = std::array<std::int32_t, numRoomSurfaces>;

    void applyDecayRequests() noexcept;
    void applyRoomBox (const RoomBox& box) noexcept;
    void updateCrossfadeTarget() noexcept;
    void runUnits (const float* input, int numSamples, bool directional) noexcept;
    void runDirectionalRendererOnSilence (int numSamples) noexcept;

    std::array<LateReverb, unitCount> units;
    std::array<juce::AudioBuffer<float>, unitCount> stereoBuffers;
    std::array<juce::AudioBuffer<float>, unitCount> directionalBuffers;

    BinauralRenderer directionalRenderer;

    juce::AudioBuffer<float> directionalMix;
    juce::AudioBuffer<float> binauralField;

    std::vector<float> fadeIn, fadeOut;

    std::atomic<float> wetLevel { 0.0f };
    std::atomic<float> directionalAmount { 0.0f };
    std::atomic<int> targetUnit { 0 };
    std::atomic<int> activeUnit { 0 };

    int currentUnit = 0;
    int fadingTo = -1;
    int fadePosition = 0;

    double sampleRate = 48000.0;
    int blockSize = 0;

    float directionalSmoothing = 1.0f;
    float smoothedDirectionalAmount = 0.0f;

    RoomBox roomBox = fallbackRoomBox;

    LatestValueMailbox<RoomBox> roomBoxRequests;
    LatestValueMailbox<MaterialIndices> customMaterialRequests;
};
} // namespace arv

/*
 * Runs a bank of late-reverb units: the preset units, whose decay times come from the room box and
 * each preset's materials, and a custom unit fed by custom materials. Control-side setters only
 * store atomics or post requests. process drains those requests at the start of each block, then
 * runs the units on the send and adds the heard unit's output to wetOut. Switching units is an
 * equal-power crossfade over a 0.25 s sine/cosine table. When a directional HRTF field is
 * installed, the output blends that binaural rendering of eight room-fixed directions with the
 * stereo output. prepare must run before process.
 */
#include "LateReverbBank.h"

#include "DspConstants.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Applied on top of outputGain to every wet sample added to wetOut.
constexpr float bankGain = 0.7f;
// The smoothed directional amount is treated as zero below this level, so the directional path can
// stop once it has faded out.
constexpr float silentAmount = 1.0e-5f;

// Each direction becomes a point 2 m from the centre, at (sin az cos el, cos az cos el, sin el) ×
// 2, so azimuth 0 points along +y and 90° along +x. For example, "Right" (90°, 0°) lands at (2,
// 0.9, 1.2).
SpeakerLayout makeDirectionalReverbLayout()
{
    struct Direction
    {
        const char* label;
        float azimuthDeg, elevationDeg;
    };

    static constexpr Direction directions[] { { "Front", 0.0f, 0.0f },
                                              { "Back", 180.0f, 0.0f },
                                              { "Left", -90.0f, 0.0f },
                                              { "Right", 90.0f, 0.0f },
                                              { "Upper front left", -45.0f, 35.0f },
                                              { "Upper front right", 45.0f, 35.0f },
                                              { "Upper rear left", -135.0f, 35.0f },
                                              { "Upper rear right", 135.0f, 35.0f } };

    const Vec3 centre { 0.0f, 0.9f, 1.2f };
    SpeakerLayout layout;
    layout.name = "World-locked directional late reverb";

    int id = 0;
    for (const auto& d : directions)
    {
        const float az = degreesToRadians (d.azimuthDeg);
        const float el = degreesToRadians (d.elevationDeg);

        VirtualSpeaker s;
        s.id = id++;
        s.label = d.label;
        s.position = centre + Vec3 { std::sin (az) * std::cos (el), std::cos (az) * std::cos (el), std::sin (el) } * 2.0f;
        s.facing = {};
        s.type = 0;
        s.inputChannel = 0;
        s.azimuthRad = az;
        s.elevationRad = el;
        s.distanceM = 2.0f;
        s.gain = 1.0f;
        s.isLfe = false;
        s.enabled = true;
        s.alignmentDelaySeconds = 0.0f;
        s.sizeM = 0.12f;
        s.calibrationDistanceM = 2.0f;
        layout.speakers.push_back (s);
    }
    return layout;
}
} // namespace

const SpeakerLayout& directionalReverbLayout()
{
    // A function-local static built once on first call and shared by every later
    // installDirectionalField.
    static const SpeakerLayout layout = makeDirectionalReverbLayout();
    return layout;
}

//==============================================================================
LateReverbBank::LateReverbBank (juce::dsp::ConvolutionMessageQueue& sharedQueue)
    : directionalRenderer (sharedQueue)
{
}

void LateReverbBank::prepare (double newSampleRate, int newBlockSize)
{
    // A non-finite rate falls back to 48000 and anything below 1 is raised to 1. The block size is
    // at least 1.
    sampleRate = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 48000.0;
    blockSize = std::max (1, newBlockSize);

    // A room box posted before prepare is the room these decay times are for.
    RoomBox postedBox;
    // Draining the request here means the first process block will not apply it again.
    if (roomBoxRequests.take (postedBox))
        roomBox = isValidRoomBox (postedBox) ? postedBox : fallbackRoomBox;

    for (int i = 0; i < unitCount; ++i)
    {
        auto& unit = units[(size_t) i];
        unit.prepare (sampleRate, blockSize);
        // The custom unit starts with the last preset's materials until custom decay times arrive.
        unit.setDecayTimes (computeRt60Set (roomBox, roomPresetAt (std::min (i, 3))));
        // Each unit's wet level is zeroed here and only comes back with the next setWetLevel call.
        unit.setWetLevel (0.0f);
        unit.reset();

        stereoBuffers[(size_t) i].setSize (2, blockSize);
        directionalBuffers[(size_t) i].setSize (lateReverbLinesPerBand, blockSize);
    }

    directionalMix.setSize (lateReverbLinesPerBand, blockSize);
    binauralField.setSize (2, blockSize);
    directionalRenderer.prepare (sampleRate, blockSize); // keeps the field at an unchanged rate, else drops it until it is installed again

    // The directional amount glides towards its target with a 20 ms time constant.
    directionalSmoothing = (float) timeConstantCoefficient (0.02, sampleRate);

    // The fade table is 0.25 s long, for example 12000 entries at 48 kHz. Its angle runs 0 to π/2,
    // so fadeIn rises 0→1 while fadeOut falls 1→0, with squares summing to 1. When n < 2 the
    // single entry is at π/2, so a fade completes at once.
    const auto n = (int) std::lround (0.25 * sampleRate);
    const int tableSize = std::max (1, n);
    fadeIn.assign ((size_t) tableSize, std::sin (halfPiF));
    fadeOut.assign ((size_t) tableSize, std::cos (halfPiF));
    if (n >= 2)
        for (int i = 0; i < tableSize; ++i)
        {
            const float angle = (float) i / (float) (n - 1) * halfPiF;
            fadeIn[(size_t) i] = std::sin (angle);
            fadeOut[(size_t) i] = std::cos (angle);
        }

    reset();
}

void LateReverbBank::reset() noexcept
{
    for (auto& unit : units)
        unit.reset();
    for (auto& b : stereoBuffers)
        b.clear();
    for (auto& b : directionalBuffers)
        b.clear();
    directionalMix.clear();
    binauralField.clear();
    directionalRenderer.reset();

    // Snaps every smoothed state to its target: no fade in progress, and the current unit is the
    // clamped requested one.
    smoothedDirectionalAmount = directionalAmount.load (std::memory_order_relaxed);
    currentUnit = juce::jlimit (0, unitCount - 1, targetUnit.load (std::memory_order_relaxed));
    activeUnit.store (currentUnit, std::memory_order_relaxed);
    fadingTo = -1;
    fadePosition = 0;
}

//==============================================================================
void LateReverbBank::setWetLevel (float level) noexcept
{
    // Non-finite levels are ignored; others are clamped to 0..1 and passed to every unit.
    if (! std::isfinite (level))
        return;
    const float clamped = std::clamp (level, 0.0f, 1.0f);
    wetLevel.store (clamped, std::memory_order_relaxed);
    for (auto& unit : units)
        unit.setWetLevel (clamped);
}

void LateReverbBank::setDirectionalAmount (float amount) noexcept
{
    if (std::isfinite (amount))
        directionalAmount.store (std::clamp (amount, 0.0f, 1.0f), std::memory_order_relaxed);
}

// Clamped to 0..3, so the custom unit is selected only through setCustomDecayTimes.
void LateReverbBank::setPresetIndex (int index) noexcept { targetUnit.store (juce::jlimit (0, 3, index), std::memory_order_relaxed); }

void LateReverbBank::setCutoffs (float lowHz, float highHz) noexcept
{
    for (auto& unit : units)
        unit.setCutoffs (lowHz, highHz);
}

void LateReverbBank::setModalShaping (float amount, float damping, float maximumFrequencyHz) noexcept
{
    for (auto& unit : units)
        unit.setModalShaping (amount, damping, maximumFrequencyHz);
}

void LateReverbBank::setBandGains (const float gains[lateReverbBandCount]) noexcept
{
    for (auto& unit : units)
        unit.setBandGains (gains);
}

// Only posted; the decay times are recomputed on the audio thread at the next process or prepare.
void LateReverbBank::setRoomBox (const RoomBox& box) noexcept { roomBoxRequests.post (box); }

void LateReverbBank::setCustomDecayTimes (const RoomPreset& customMaterials) noexcept
{
    // The materials are posted before the target changes. The custom unit's decay times are then
    // computed at the next process block.
    customMaterialRequests.post (customMaterials.materials);
    targetUnit.store (customUnit, std::memory_order_relaxed);
}

bool LateReverbBank::installDirectionalField (const HrtfDataset& dataset, const ListenerPose& listener)
{
    // Before prepare, this reports success without installing anything.
    if (! directionalRenderer.isPrepared())
        return true;

    // The directions are fixed in the room; moving them into the head frame picks the HRIRs that keep
    // them there whatever the head does.
    return directionalRenderer.installFilterSet (dataset, transformToHeadFrame (directionalReverbLayout(), listener), false,
                                                 lateReverbLinesPerBand);
}

bool LateReverbBank::isAnyUnitRinging() const noexcept
{
    return std::any_of (units.begin(), units.end(), [] (const LateReverb& u) { return u.isRinging(); });
}

//==============================================================================
void LateReverbBank::applyDecayRequests() noexcept
{
    // computeRt60Set is a few dozen logarithms on fixed tables: cheap and allocation-free here.
    RoomBox box;
    if (roomBoxRequests.take (box))
        applyRoomBox (box);

    MaterialIndices materials;
    if (customMaterialRequests.take (materials))
        units[customUnit].setDecayTimes (computeRt60Set (roomBox, makeCustomRoomPreset (materials)));
}

void LateReverbBank::applyRoomBox (const RoomBox& box) noexcept
{
    // An invalid box is replaced by fallbackRoomBox, and only the preset units 0..3 are
    // recomputed.
    roomBox = isValidRoomBox (box) ? box : fallbackRoomBox;
    for (int i = 0; i < 4; ++i)
        units[(size_t) i].setDecayTimes (computeRt60Set (roomBox, roomPresetAt (i)));
}

// Decides what the crossfade does when the requested unit changes. With no fade running, a fade
// starts. Asking for the fading-out unit reverses the fade. Asking for a third unit redirects it.
void LateReverbBank::updateCrossfadeTarget() noexcept
{
    const int target = targetUnit.load (std::memory_order_relaxed);
    const int tableSize = (int) fadeIn.size();

    if (fadingTo < 0)
    {
        if (target != currentUnit)
        {
            fadingTo = target;
            fadePosition = 0;
        }
        return;
    }

    if (target == fadingTo)
        return;

    if (target == currentUnit)
    {
        // Back to the unit that is fading out: run the same fade backwards from where it stands.
        // Restarting would crossfade that unit into itself, an equal-power sum of one signal (+3 dB).
        std::swap (currentUnit, fadingTo);
        // Example: table 12000, fading 0→2 at 9000, where unit 0 is at about 0.38 and unit 2 at
        // about 0.92. Switching back gives current 2, fadingTo 0 and position 2999, which yields
        // the same 0.92 and 0.38, so nothing jumps.
        fadePosition = tableSize - 1 - std::min (fadePosition, tableSize - 1);
        return;
    }

    // Past the midpoint, the incoming unit becomes the one fading out. Either way, the new target
    // starts from position 0.
    if (fadePosition >= tableSize / 2)
        currentUnit = fadingTo; // the unit already dominant
    fadingTo = target;
    fadePosition = 0;
}

// Preset units always run so their tails stay current, and the current and fading units run too.
// An unselected custom unit runs on null input only while it still rings. A later unit reuses the
// band split of an earlier unit that ran this block with the same input pointer and reports that
// it split its input.
void LateReverbBank::runUnits (const float* input, int numSamples, bool directional) noexcept
{
    // Units fed the same send whose input filters stand alike split it into bands once between them.
    const LateReverb* splitBy[unitCount] {};
    const float* fedWith[unitCount] {};
    bool ran[unitCount] {};

    for (int i = 0; i < unitCount; ++i)
    {
        auto& unit = units[(size_t) i];
        const bool selected = i < customUnit || i == currentUnit || i == fadingTo;

        // An unselected custom unit only finishes its tail.
        if (! selected && ! unit.isRinging())
            continue;

        fedWith[i] = selected ? input : nullptr;
        for (int earlier = 0; earlier < i && splitBy[i] == nullptr; ++earlier)
            if (ran[earlier] && fedWith[earlier] == fedWith[i] && units[(size_t) earlier].splitInputLastBlock())
                splitBy[i] = &units[(size_t) earlier];

        // The other preset units keep their tails running but nobody hears them: no outputs to make.
        const bool heard = i == currentUnit || i == fadingTo;
        // Only heard units get cleared output buffers; others are passed null so they produce
        // nothing.
        juce::AudioBuffer<float>* stereo = nullptr;
        juce::AudioBuffer<float>* directionalOut = nullptr;
        if (heard)
        {
            stereo = &stereoBuffers[(size_t) i];
            stereo->clear (0, numSamples);
            if (directional)
            {
                directionalOut = &directionalBuffers[(size_t) i];
                directionalOut->clear (0, numSamples);
            }
        }

        unit.processSharingSplit (fedWith[i], stereo, numSamples, directionalOut, splitBy[i]);
        ran[i] = true;
    }
}

// Feeds the renderer silence so that a pending filter set can complete its crossfade even while
// nothing directional plays.
void LateReverbBank::runDirectionalRendererOnSilence (int numSamples) noexcept
{
    // A pending field set only finishes its crossfade while the renderer runs.
    if (! directionalRenderer.hasPendingSet())
        return;
    directionalMix.clear (0, numSamples);
    directionalRenderer.process (directionalMix, lateReverbLinesPerBand, binauralField, 0, numSamples);
}

void LateReverbBank::process (const float* send, juce::AudioBuffer<float>& wetOut, int numSamples, float outputGain) noexcept
{
    // An invalid block is skipped entirely: no requests are applied and nothing is added to
    // wetOut.
    if (numSamples < 1 || numSamples > blockSize || wetOut.getNumChannels() < 2 || wetOut.getNumSamples() < numSamples)
        return;

    applyDecayRequests();

    const float wet = wetLevel.load (std::memory_order_relaxed);

    // When nothing is audible, the bank jumps straight to the requested unit with no fade and
    // publishes it through activeUnit.
    if (wet <= 0.0f && ! isAnyUnitRinging())
    {
        const int target = targetUnit.load (std::memory_order_relaxed);
        currentUnit = target;
        activeUnit.store (target, std::memory_order_relaxed);
        fadingTo = -1;
        fadePosition = 0;
        runDirectionalRendererOnSilence (numSamples);
        return;
    }

    updateCrossfadeTarget();

    const float amount = directionalAmount.load (std::memory_order_relaxed);
    // The field is rendered while a set is active and the amount is either requested or still
    // fading out above silentAmount.
    const bool directional = directionalRenderer.hasActiveSet() && (amount > 0.0f || smoothedDirectionalAmount > silentAmount);

    // With zero wet level the units get null input and only finish their tails.
    runUnits (wet > 0.0f ? send : nullptr, numSamples, directional);

    // A non-finite outputGain gives gain 0, so the block adds nothing.
    const float g = std::isfinite (outputGain) ? outputGain * bankGain : 0.0f;
    const int tableSize = (int) fadeIn.size();
    const bool fading = fadingTo >= 0 && tableSize > 0;

    // Indices past the table end hold the last entry, keeping the final fade gains for the rest of
    // the block.
    const auto fadeIndex = [&] (int i) { return (size_t) std::min (tableSize - 1, fadePosition + i); };

    if (! directional)
    {
        // Snapping to 0 means that when the field returns, it fades in from silence over the 20 ms
        // smoothing.
        smoothedDirectionalAmount = 0.0f;
        runDirectionalRendererOnSilence (numSamples);

        const auto& current = stereoBuffers[(size_t) currentUnit];
        for (int c = 0; c < 2; ++c)
        {
            auto* out = wetOut.getWritePointer (c);
            const auto* from = current.getReadPointer (c);

            if (! fading)
            {
                juce::FloatVectorOperations::addWithMultiply (out, from, g, numSamples);
                continue;
            }

            const auto* to = stereoBuffers[(size_t) fadingTo].getReadPointer (c);
            for (int i = 0; i < numSamples; ++i)
            {
                const auto k = fadeIndex (i);
                out[i] += (fadeOut[k] * from[i] + fadeIn[k] * to[i]) * g;
            }
        }
    }
    else
    {
        // The directional rows of the current unit and the fading unit are mixed with the same
        // fade gains as the stereo output.
        for (int r = 0; r < lateReverbLinesPerBand; ++r)
        {
            auto* mix = directionalMix.getWritePointer (r);
            const auto* from = directionalBuffers[(size_t) currentUnit].getReadPointer (r);

            if (! fading)
            {
                juce::FloatVectorOperations::copy (mix, from, numSamples);
                continue;
            }

            const auto* to = directionalBuffers[(size_t) fadingTo].getReadPointer (r);
            for (int i = 0; i < numSamples; ++i)
            {
                const auto k = fadeIndex (i);
                mix[i] = fadeOut[k] * from[i] + fadeIn[k] * to[i];
            }
        }

        directionalRenderer.process (directionalMix, lateReverbLinesPerBand, binauralField, 0, numSamples);

        const auto* fieldLeft = binauralField.getReadPointer (0);
        const auto* fieldRight = binauralField.getReadPointer (1);
        const auto& current = stereoBuffers[(size_t) currentUnit];
        // When no fade is running, b stays 0, so this buffer contributes nothing.
        const auto& target = stereoBuffers[(size_t) (fading ? fadingTo : currentUnit)];
        auto* outLeft = wetOut.getWritePointer (0);
        auto* outRight = wetOut.getWritePointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            smoothedDirectionalAmount =
                flushDenormal (smoothedDirectionalAmount + (amount - smoothedDirectionalAmount) * directionalSmoothing);
            // Equal-power blend of field and stereo: amount 0.5 gives θ = π/4, so both gains are
            // about 0.707.
            const float theta = std::clamp (smoothedDirectionalAmount, 0.0f, 1.0f) * halfPiF;
            const float fieldGain = std::sin (theta);
            const float stereoGain = std::cos (theta);

            float a = 1.0f, b = 0.0f;
            if (fading)
            {
                const auto k = fadeIndex (i);
                a = fadeOut[k];
                b = fadeIn[k];
            }

            const float left = a * current.getSample (0, i) + b * target.getSample (0, i);
            const float right = a * current.getSample (1, i) + b * target.getSample (1, i);
            outLeft[i] += (fieldGain * fieldLeft[i] + stereoGain * left) * g;
            outRight[i] += (fieldGain * fieldRight[i] + stereoGain * right) * g;
        }
    }

    if (fading)
    {
        // The fade advances by whole blocks. For example, 512-sample blocks on a 12000 table
        // finish after 24 blocks (12288), when fadingTo becomes current and is published.
        fadePosition += numSamples;
        if (fadePosition >= tableSize)
        {
            currentUnit = fadingTo;
            activeUnit.store (fadingTo, std::memory_order_relaxed);
            fadePosition = 0;
            fadingTo = -1;
        }
    }
}
} // namespace arv

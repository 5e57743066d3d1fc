/*
 * Holds the settings that shape the reflected sound as a whole, and runs its room-influence
 * low-pass on the audio thread. Send levels and the damping curve are computed from the ambient
 * fraction and from an atomic damping exponent, which the room-setting paths recompute whenever a
 * preset or custom materials are applied. The low-pass needs prepare before process: prepare sets
 * the rate and block limit, recomputes the cutoff's coefficient and blend for that rate, and
 * resets.
 */
#include "WetPathSettings.h"

#include "DspConstants.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// A smoothed blend at or below this counts as no filtering at all.
constexpr float bypassThreshold = 0.00001f;

// A NaN or infinity from a parameter counts as the bottom of the range.
float clampFinite (float value, float lo, float hi) noexcept { return std::isfinite (value) ? std::clamp (value, lo, hi) : lo; }
} // namespace

// The damping exponent keeps its initial 1 until a preset or materials are applied.
WetPathSettings::WetPathSettings() { setRoomBox (fallbackRoomBox); }

//==============================================================================
void WetPathSettings::setAmbientAmount (float value) noexcept
{
    // Only NaN is dropped; an infinity clamps to 1, or to 0 when negative.
    if (! std::isnan (value))
        ambientAmount = std::clamp (value, 0.0f, 1.0f);
}

float WetPathSettings::effectiveSendAmount (float amount, float distanceTerm) noexcept
{
    const auto a = clampFinite (amount, 0.0f, 3.0f);
    if (a >= 1.0f)
        return a;

    // Lifts a small send toward 1: amount 0.5 with distance term 0.4 gives 1 - 0.6 * 0.5 = 0.7.
    return 1.0f - (1.0f - clampFinite (distanceTerm, 0.0f, 1.0f)) * (1.0f - a);
}

WetSendAmounts WetPathSettings::computeSendAmounts (float modesAmount, float reflectionsAmount, float reverbAmount,
                                                    float reflectionsDistanceTerm, float reverbDistanceTerm) const noexcept
{
    // The modes send is only clamped, never lifted by a distance term.
    return { ambientAmount * clampFinite (modesAmount, 0.0f, 3.0f),
             effectiveSendAmount (reflectionsAmount, reflectionsDistanceTerm) * ambientAmount,
             effectiveSendAmount (reverbAmount, reverbDistanceTerm) * ambientAmount };
}

//==============================================================================
float WetPathSettings::dampingCurve (float damping) const noexcept
{
    // With exponent 2, damping 0.5 becomes 0.25; with exponent 0.5, about 0.71.
    return std::pow (clampFinite (damping, 0.0f, 1.0f), dampingExponent.load (std::memory_order_relaxed));
}

float WetPathSettings::dampingExponentFor (const RoomBox& box, const RoomPreset& record) noexcept
{
    // Both times are floored at 0.1 s so the ratio stays finite; a room ringing 2 s against 0.5 s
    // for preset 1 gives sqrt (4) = 2.
    const auto room = std::max (lowBandRt60 (box, record), 0.1f);
    const auto reference = std::max (lowBandRt60ForPreset (box, 1), 0.1f);
    return std::clamp (std::sqrt (room / reference), 0.35f, 2.0f);
}

float WetPathSettings::dampingExponentFor (const RoomBox& box, int index) noexcept
{
    return dampingExponentFor (box, roomPresetAt (index));
}

void WetPathSettings::setRoomPreset (int index) noexcept
{
    const auto p = std::clamp (index, 0, numRoomPresets - 1);
    presetIndex.store (p, std::memory_order_relaxed);
    dampingExponent.store (dampingExponentFor (getRoomBox(), p), std::memory_order_relaxed);
}

void WetPathSettings::setCustomMaterials (const RoomPreset& record) noexcept
{
    // One past the last preset marks custom materials.
    presetIndex.store (numRoomPresets, std::memory_order_relaxed);
    dampingExponent.store (dampingExponentFor (getRoomBox(), record), std::memory_order_relaxed);
}

void WetPathSettings::setRoomBox (const RoomBox& newBox) noexcept
{
    const auto b = isValidRoomBox (newBox) ? newBox : fallbackRoomBox;
    const std::array<float, 6> values { b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ };
    for (size_t i = 0; i < values.size(); ++i)
        box[i].store (values[i], std::memory_order_relaxed);
}

RoomBox WetPathSettings::getRoomBox() const noexcept
{
    RoomBox b;
    b.minX = box[0].load (std::memory_order_relaxed);
    b.minY = box[1].load (std::memory_order_relaxed);
    b.minZ = box[2].load (std::memory_order_relaxed);
    b.maxX = box[3].load (std::memory_order_relaxed);
    b.maxY = box[4].load (std::memory_order_relaxed);
    b.maxZ = box[5].load (std::memory_order_relaxed);
    return b;
}

//==============================================================================
void WetPathSettings::setRoomInfluenceFrequency (float x) noexcept
{
    // Compares against the unclamped request, so repeating an out-of-range value also does
    // nothing.
    if (std::isnan (x) || std::abs (x - lastRequestedHz) < 0.01f)
        return;

    lastRequestedHz = x;

    // At 48 kHz the top is min (21600, 20000) = 20000 Hz.
    const auto top = std::min (0.45 * sampleRate, 20000.0);
    const auto f = std::clamp ((double) x, 20.0, top);
    roomInfluenceHz = (float) f;
    roomInfluenceCoefficient = (float) std::clamp (onePoleCoefficient (f, sampleRate), 0.0, 1.0);

    const auto g = std::max (top - 2000.0, 20.0);
    // At 48 kHz g is 18000, so 19000 Hz gives a blend of 1 - 1000 / 2000 = 0.5, and 20000 Hz gives
    // 0.
    roomInfluenceBlend = (float) (1.0 - std::clamp ((f - g) / std::max (top - g, 1.0), 0.0, 1.0));
}

void WetPathSettings::prepare (double newSampleRate, int newMaxBlockSize) noexcept
{
    maxBlockSize = std::max (1, newMaxBlockSize);
    if (std::isfinite (newSampleRate))
        sampleRate = std::max (newSampleRate, 1.0);

    // Sets the per-sample step by which cutoff and blend glide toward their targets over the 50 ms
    // time constant.
    smoothingCoefficient = (float) timeConstantCoefficient (0.05, sampleRate);
    // Forces the next call to recompute, re-clamping the current cutoff to the new rate's top.
    lastRequestedHz = -1.0f;
    setRoomInfluenceFrequency (roomInfluenceHz);
    reset();
}

bool WetPathSettings::reset() noexcept
{
    left1 = right1 = left2 = right2 = 0.0f;
    // Snaps both glides to their targets, so nothing glides straight after prepare.
    smoothedCoefficient = roomInfluenceCoefficient;
    primed = false;
    smoothedBlend = roomInfluenceBlend;
    bypassed = roomInfluenceBlend <= bypassThreshold;
    return bypassed;
}

void WetPathSettings::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    // Before prepare maxBlockSize is 0, so every block is skipped.
    if (numSamples < 1 || numSamples > maxBlockSize || numSamples > buffer.getNumSamples() || buffer.getNumChannels() < 2)
        return;

    // Bypasses only once the target blend is exactly 0 and the glide has faded below the
    // threshold; clearing primed re-seeds the stages when filtering resumes.
    if (roomInfluenceBlend <= 0.0f && smoothedBlend <= bypassThreshold)
    {
        smoothedBlend = 0.0f;
        primed = false;
        bypassed = true;
        return;
    }

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    if (! primed)
    {
        // Starting the stages at the first sample instead of at 0 avoids a fade-in from silence.
        left1 = left2 = left[0];
        right1 = right2 = right[0];
        smoothedCoefficient = roomInfluenceCoefficient;
        primed = true;
    }

    bypassed = false;

    auto k = smoothedCoefficient;
    auto m = smoothedBlend;
    const auto kTarget = roomInfluenceCoefficient;
    const auto mTarget = roomInfluenceBlend;
    const auto c = smoothingCoefficient;

    for (int i = 0; i < numSamples; ++i)
    {
        // Each sample both cutoff and blend move toward their targets; k = 1 passes the input
        // through, and m = 1 gives the fully filtered signal, m = 0 the dry one.
        k += (kTarget - k) * c;
        m += (mTarget - m) * c;

        const auto xl = left[i];
        left1 += (xl - left1) * k;
        left2 += (left1 - left2) * k;
        left[i] = xl + (left2 - xl) * m;

        const auto xr = right[i];
        right1 += (xr - right1) * k;
        right2 += (right1 - right2) * k;
        right[i] = xr + (right2 - xr) * m;
    }

    smoothedCoefficient = k;
    smoothedBlend = m;

    // One non-finite input sample would otherwise keep the low-pass outputting NaN for good.
    if (! (std::isfinite (left2) && std::isfinite (right2)))
    {
        left1 = right1 = left2 = right2 = 0.0f;
        // The next block re-seeds the stages from its first sample.
        primed = false;
    }
}
} // namespace arv

#include "RoomModeEqualizer.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Below this smoothed amount the equaliser counts as off and passes the signal untouched.
constexpr float offThreshold = 0.00001f;
} // namespace

RoomModeEqualizer::RoomModeEqualizer()
{
    for (auto& t : targetDb)
        t.store (0.0f, std::memory_order_relaxed);

    for (int i = 0; i < numSections; ++i)
        sections[(size_t) i].centreHz = centreFrequency (i);

    prepare (48000.0);
}

float RoomModeEqualizer::centreFrequency (int section) noexcept
{
    return (float) (20.0 * std::pow (25.0, (double) section / (double) (numSections - 1)));
}

void RoomModeEqualizer::prepare (double newSampleRate)
{
    if (std::isfinite (newSampleRate))
        sampleRate = std::max (newSampleRate, 1000.0);

    for (int i = 0; i < numSections; ++i)
    {
        auto& s = sections[(size_t) i];
        s.centreHz = centreFrequency (i);
        // Frequency-only terms are worked out once here in double precision, so the per-block
        // update needs just the gain's power of ten.
        const auto w = twoPi * (double) s.centreHz / sampleRate;
        s.cosW = (float) std::cos (w);
        s.alpha = (float) (std::sin (w) / std::sqrt (2.0));
    }

    reset();
}

void RoomModeEqualizer::reset() noexcept
{
    for (auto& s : sections)
    {
        s.gainDb = 0.0f;
        s.b0 = 1.0f;
        s.b1 = s.b2 = s.a1 = s.a2 = 0.0f;
        s.s1 = {};
        s.s2 = {};
    }

    smoothedAmount = 0.0f;
    smoothedMaxFrequency = maxFrequencyTarget;
}

void RoomModeEqualizer::setAmount (float amount) noexcept
{
    if (! std::isnan (amount))
        amountTarget = std::clamp (amount, 0.0f, 3.0f);
}

void RoomModeEqualizer::setMaxFrequency (float hz) noexcept
{
    if (! std::isnan (hz))
        maxFrequencyTarget = std::clamp (hz, 20.0f, 500.0f);
}

void RoomModeEqualizer::setResponse (const RoomResponseSnapshot& snapshot) noexcept
{
    for (int i = 0; i < numSections; ++i)
    {
        const auto f = sections[(size_t) i].centreHz;
        double sum = 0.0;
        int count = 0;

        for (int c = 0; c < numRoomResponseCurves; ++c)
        {
            if (! snapshot.valid[(size_t) c])
                continue;

            sum += responseCurveAt (snapshot.curveDb[(size_t) c], snapshot.maxFrequencyHz, f);
            ++count;
        }

        const auto value = count > 0 ? (float) (sum / count) : 0.0f;
        if (std::isfinite (value))
            targetDb[(size_t) i].store (value, std::memory_order_relaxed);
    }
}

float RoomModeEqualizer::getTargetDb (int section) const noexcept
{
    return section >= 0 && section < numSections ? targetDb[(size_t) section].load (std::memory_order_relaxed) : 0.0f;
}

float RoomModeEqualizer::getSmoothedGainDb (int section) const noexcept
{
    return section >= 0 && section < numSections ? sections[(size_t) section].gainDb : 0.0f;
}

void RoomModeEqualizer::updateCoefficients (Section& s) noexcept
{
    const auto A = std::pow (10.0f, s.gainDb / 40.0f);
    const auto a0 = std::max (1.0f + s.alpha / A, 1e-12f);
    s.b0 = (1.0f + s.alpha * A) / a0;
    s.b1 = -2.0f * s.cosW / a0;
    s.b2 = (1.0f - s.alpha * A) / a0;
    s.a1 = s.b1;
    s.a2 = (1.0f - s.alpha / A) / a0;
}

void RoomModeEqualizer::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    // A range reaching outside the buffer is cut to the part that exists.
    const auto begin = std::max (startSample, 0);
    const auto end = std::min (startSample + std::max (numSamples, 0), buffer.getNumSamples());
    const auto n = end - begin;

    if (n < 1 || buffer.getNumChannels() < 2)
        return;

    const auto e = (float) (1.0 - std::exp (-(double) n / (sampleRate * 0.02)));
    smoothedAmount += (amountTarget - smoothedAmount) * e;
    smoothedMaxFrequency += (maxFrequencyTarget - smoothedMaxFrequency) * e;

    bool gainsFinite = true;
    for (int i = 0; i < numSections; ++i)
    {
        auto& s = sections[(size_t) i];
        const auto target =
            s.centreHz <= smoothedMaxFrequency ? smoothedAmount / 3.0f * targetDb[(size_t) i].load (std::memory_order_relaxed) : 0.0f;
        s.gainDb += (std::clamp (target, minSectionGainDb, maxSectionGainDb) - s.gainDb) * e;
        gainsFinite = gainsFinite && std::isfinite (s.gainDb);
        updateCoefficients (s);
    }

    if (! (std::abs (smoothedAmount) > offThreshold && gainsFinite))
    {
        reset();
        return;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* data = buffer.getWritePointer (ch, begin); // also marks the buffer as not clear

        // Section by section over the block: the same series cascade as sample by sample, with each
        // section's coefficients and states held in registers for the whole block.
        for (auto& s : sections)
        {
            auto s1 = s.s1[(size_t) ch];
            auto s2 = s.s2[(size_t) ch];

            for (int j = 0; j < n; ++j)
            {
                const auto x = data[j];
                auto y = s.b0 * x + s1;
                s1 = s.b1 * x - s.a1 * y + s2;
                s2 = s.b2 * x - s.a2 * y;
                data[j] = std::isfinite (y) ? y : 0.0f;
            }

            // A state that ran away (non-finite input) would silence the channel for good.
            if (! (std::isfinite (s1) && std::isfinite (s2)))
                s1 = s2 = 0.0f;

            s.s1[(size_t) ch] = s1;
            s.s2[(size_t) ch] = s2;
        }
    }
}
} // namespace arv

#include "SpeakerPropagationFilter.h"

#include "DspConstants.h"
#include "FiniteSignal.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{

// Crossovers of the four bands.
constexpr double crossover1Hz = 180.0;
constexpr double crossover2Hz = 710.0;
constexpr double crossover3Hz = 2800.0;

// Distance at which direct and room sound weigh the same in the distance blend.
constexpr float blendDistanceM = 1.2f;

constexpr float silentAmount = 1.0e-5f;
constexpr float smoothingSeconds = 0.02f;

bool isFinite (const Vec3& v) noexcept { return std::isfinite (v.x) && std::isfinite (v.y) && std::isfinite (v.z); }
} // namespace

//==============================================================================
SpeakerPropagationFilter::SpeakerPropagationFilter()
{
    // Usable at the default rate before the first prepare; process passes feeds through until then.
    smoothing = (float) timeConstantCoefficient (smoothingSeconds, sampleRate);
    c180 = (float) onePoleCoefficient (crossover1Hz, sampleRate);
    c710 = (float) onePoleCoefficient (crossover2Hz, sampleRate);
    c2800 = (float) onePoleCoefficient (crossover3Hz, sampleRate);
    for (auto& g : smoothedBandGains)
        g.fill (1.0f);
}

void SpeakerPropagationFilter::prepare (double newSampleRate, int newBlockSize)
{
    blockSize = std::max (1, newBlockSize);
    sampleRate = std::max (newSampleRate, 1.0);
    output.setSize (maxSpeakers, blockSize, false, false, false);
    amountPerSample.assign ((size_t) blockSize, 0.0f);

    smoothing = (float) timeConstantCoefficient (smoothingSeconds, sampleRate);
    c180 = (float) onePoleCoefficient (crossover1Hz, sampleRate);
    c710 = (float) onePoleCoefficient (crossover2Hz, sampleRate);
    c2800 = (float) onePoleCoefficient (crossover3Hz, sampleRate);

    for (int i = 0; i < maxSpeakers; ++i)
        makeNeutral (i);

    reset();
}

void SpeakerPropagationFilter::reset()
{
    output.clear();
    for (auto& g : smoothedBandGains)
        g.fill (1.0f);
    for (auto& s : bandState)
        s.fill (0.0f);
    smoothedAmount = distanceAmount.load (std::memory_order_relaxed);
    primed = false;
}

void SpeakerPropagationFilter::setDistanceAmount (float amount) noexcept
{
    if (std::isfinite (amount))
        distanceAmount.store (std::clamp (amount, 0.0f, 1.0f), std::memory_order_relaxed);
}

void SpeakerPropagationFilter::makeNeutral (int index) noexcept
{
    auto& slot = slots[(size_t) index];
    slot.distanceFactor.store (0.0f, std::memory_order_relaxed);
    slot.directivityFactor.store (1.0f, std::memory_order_relaxed);
    slot.speakerGain.store (1.0f, std::memory_order_relaxed);
    for (auto& g : slot.bandGains)
        g.store (1.0f, std::memory_order_relaxed);
}

void SpeakerPropagationFilter::updateSpeakers (const SpeakerLayout& speakers, const Vec3& listenerPosition) noexcept
{
    const auto count = (int) std::min (speakers.speakers.size(), (size_t) maxSpeakers);
    for (int i = 0; i < count; ++i)
        updateSpeaker (i, speakers.speakers[(size_t) i], listenerPosition);
    for (int i = count; i < maxSpeakers; ++i)
        makeNeutral (i);
}

void SpeakerPropagationFilter::updateSpeaker (int index, const VirtualSpeaker& speaker, const Vec3& listenerPosition) noexcept
{
    if (index < 0 || index >= maxSpeakers)
        return;
    if (! isFinite (speaker.position) || ! isFinite (speaker.facing) || ! isFinite (listenerPosition) || ! std::isfinite (speaker.gain) ||
        ! std::isfinite (speaker.sizeM) || ! std::isfinite (speaker.calibrationDistanceM))
        return;

    const auto distance = std::clamp ((speaker.position - listenerPosition).length(), minPropagationPathM, maxPropagationPathM);
    const auto distanceFactor = std::clamp (distance / (distance + blendDistanceM), 0.0f, 1.0f);

    auto directivityFactor = 1.0f;
    if (! speaker.isLfe && speaker.facing.length() > 1.0e-5f)
    {
        const auto t = std::clamp (sourceBeaming (speaker.sizeM) * 0.5f + 0.5f, 0.0f, 1.5f);
        directivityFactor = std::clamp (0.32f * (1.0f - 0.24f * t) + 0.38559997f + 0.28f * (1.0f - 0.45f * t), 0.35f, 1.0f);
    }

    const auto speakerGain = std::clamp (speaker.gain, 0.0f, 4.0f);

    // Relative to the calibration distance: a speaker heard from where it was calibrated loses nothing.
    const auto directivity = sourceDirectivityGains (speaker, listenerPosition - speaker.position);
    const auto air = airAbsorptionGains (distance);
    const auto airAtCalibration = airAbsorptionGains (speaker.calibrationDistanceM);

    BandGains bandGains {};
    for (size_t b = 0; b < bandGains.size(); ++b)
        bandGains[b] = directivity[b] * air[b] / std::max (1.0e-5f, airAtCalibration[b]);

    bool finite = std::isfinite (distanceFactor) && std::isfinite (directivityFactor) && std::isfinite (speakerGain);
    for (auto g : bandGains)
        finite = finite && std::isfinite (g);
    if (! finite)
        return;

    auto& slot = slots[(size_t) index];
    slot.distanceFactor.store (distanceFactor, std::memory_order_relaxed);
    slot.directivityFactor.store (directivityFactor, std::memory_order_relaxed);
    slot.speakerGain.store (speakerGain, std::memory_order_relaxed);
    for (size_t b = 0; b < bandGains.size(); ++b)
        slot.bandGains[b].store (bandGains[b], std::memory_order_relaxed);
}

void SpeakerPropagationFilter::computeSendGains (float* earlyReflectionGains, float* reverbSendGains) const noexcept
{
    const auto w = getDistanceAmount();
    for (size_t i = 0; i < (size_t) maxSpeakers; ++i)
    {
        const auto& slot = slots[i];
        const auto distanceFactor = slot.distanceFactor.load (std::memory_order_relaxed);
        const auto directivityFactor = slot.directivityFactor.load (std::memory_order_relaxed);
        const auto speakerGain = slot.speakerGain.load (std::memory_order_relaxed);

        if (earlyReflectionGains != nullptr)
            earlyReflectionGains[i] = (distanceFactor - 1.0f) * w + 1.0f;
        if (reverbSendGains != nullptr)
            reverbSendGains[i] = ((directivityFactor * distanceFactor - 1.0f) * w + 1.0f) * speakerGain;
    }
}

BandGains SpeakerPropagationFilter::getBandGains (int index) const noexcept
{
    BandGains gains { 1.0f, 1.0f, 1.0f, 1.0f };
    if (index >= 0 && index < maxSpeakers)
        for (size_t b = 0; b < gains.size(); ++b)
            gains[b] = slots[(size_t) index].bandGains[b].load (std::memory_order_relaxed);
    return gains;
}

float SpeakerPropagationFilter::getDistanceFactor (int index) const noexcept
{
    return index >= 0 && index < maxSpeakers ? slots[(size_t) index].distanceFactor.load (std::memory_order_relaxed) : 0.0f;
}

float SpeakerPropagationFilter::getDirectivityFactor (int index) const noexcept
{
    return index >= 0 && index < maxSpeakers ? slots[(size_t) index].directivityFactor.load (std::memory_order_relaxed) : 1.0f;
}

float SpeakerPropagationFilter::getSpeakerGain (int index) const noexcept
{
    return index >= 0 && index < maxSpeakers ? slots[(size_t) index].speakerGain.load (std::memory_order_relaxed) : 1.0f;
}

//==============================================================================
const juce::AudioBuffer<float>& SpeakerPropagationFilter::process (const juce::AudioBuffer<float>& feeds, int numSpeakers,
                                                                   int numSamples) noexcept
{
    const auto targetAmount = distanceAmount.load (std::memory_order_relaxed);

    // At rest at 0 the filter costs nothing, and it starts from fresh states when it comes back.
    if (targetAmount <= 0.0f && smoothedAmount <= silentAmount)
    {
        smoothedAmount = 0.0f;
        primed = false;
        return feeds;
    }

    const auto n = std::clamp (std::min (feeds.getNumChannels(), numSpeakers), 0, maxSpeakers);
    if (numSamples < 1 || numSamples > blockSize || numSamples > feeds.getNumSamples() || n == 0)
        return feeds;

    if (! primed)
    {
        // Start each band at the signal's current level, so switching on does not thump.
        for (int i = 0; i < n; ++i)
        {
            for (size_t b = 0; b < (size_t) numPropagationBands; ++b)
                smoothedBandGains[(size_t) i][b] = slots[(size_t) i].bandGains[b].load (std::memory_order_relaxed);
            const auto first = feeds.getReadPointer (i)[0];
            bandState[(size_t) i].fill (first == 0.0f ? 0.0f : first);
        }
        primed = true;
    }

    for (int j = 0; j < numSamples; ++j)
    {
        smoothedAmount += (targetAmount - smoothedAmount) * smoothing;
        amountPerSample[(size_t) j] = smoothedAmount;
    }

    const auto* amounts = amountPerSample.data();
    const auto k = smoothing;

    for (int i = 0; i < n; ++i)
    {
        BandGains targets {};
        for (size_t b = 0; b < targets.size(); ++b)
            targets[b] = slots[(size_t) i].bandGains[b].load (std::memory_order_relaxed);

        auto g = smoothedBandGains[(size_t) i];
        auto [s1, s2, s3] = bandState[(size_t) i];
        const auto* in = feeds.getReadPointer (i);
        auto* out = output.getWritePointer (i);

        for (int j = 0; j < numSamples; ++j)
        {
            const auto x = in[j];
            s1 += (x - s1) * c180;
            s2 += (x - s2) * c710;
            s3 += (x - s3) * c2800;
            g[0] += (targets[0] - g[0]) * k;
            g[1] += (targets[1] - g[1]) * k;
            g[2] += (targets[2] - g[2]) * k;
            g[3] += (targets[3] - g[3]) * k;
            const auto y = g[0] * s1 + g[1] * (s2 - s1) + g[2] * (s3 - s2) + g[3] * (x - s3);
            out[j] = x + (y - x) * amounts[j];
        }

        smoothedBandGains[(size_t) i] = g;
        // One non-finite feed sample would otherwise stay in the three low-passes and silence this speaker for good.
        bandState[(size_t) i] = areFinite (s1, s2, s3) ? std::array<float, 3> { s1, s2, s3 } : std::array<float, 3> {};
    }

    if (targetAmount <= 0.0f && smoothedAmount <= silentAmount)
    {
        smoothedAmount = 0.0f;
        primed = false;
    }

    return output;
}
} // namespace arv

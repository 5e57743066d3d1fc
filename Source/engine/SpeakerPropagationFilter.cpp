/*
 * Turns each speaker's geometry into lock-free targets on the writer's thread and applies them per
 * sample on the audio thread. updateSpeaker stores a distance factor, a directivity factor, a
 * clamped gain and four band gains as relaxed atomics in the speaker's slot; computeSendGains
 * blends the first three with the distance amount into send gains. process smooths the amount,
 * seeds filter states on first use, and calls filterSpeakers, which splits each feed into bands,
 * glides their gains to the slot targets and crossfades with the dry feed. Until prepare runs,
 * process passes feeds through.
 */
#include "SpeakerPropagationFilter.h"

#include "DspConstants.h"
#include "FiniteSignal.h"
#include "Float4.h"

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

// Below this the smoothed amount counts as having reached 0, which lets process bypass the filter.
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
    // Snapped rather than glided, so the next block starts at the target amount instead of fading
    // from a stale value.
    smoothedAmount = distanceAmount.load (std::memory_order_relaxed);
    // With primed false, the next filtering block reseeds band gains and filter states from the
    // feeds.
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
    // Neutral means a distance factor of 0, so at amount w both sends of an unused slot become 1 -
    // w, while band gains of 1 pass the feed unchanged.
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
    // Example: at 1.2 m the factor is 0.5 and at 3.6 m it is 0.75; it tends to 1 far away and to 0
    // near the listener.
    const auto distanceFactor = std::clamp (distance / (distance + blendDistanceM), 0.0f, 1.0f);

    auto directivityFactor = 1.0f;
    if (! speaker.isLfe && speaker.facing.length() > 1.0e-5f)
    {
        const auto t = std::clamp (sourceBeaming (speaker.sizeM) * 0.5f + 0.5f, 0.0f, 1.5f);
        // LFE speakers and sources without a facing keep 1. Otherwise t = 0 gives 0.32 + 0.3856 +
        // 0.28 = 0.9856, and t = 1.5, the upper end, gives 0.2048 + 0.3856 + 0.091 = 0.6814, so
        // more beaming lowers the reverb send.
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

    // Everything is checked before the first store, so a non-finite result leaves every target of
    // the slot as it was.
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
    // All 64 slots are written, so each non-null array must hold at least 64 floats.
    for (size_t i = 0; i < (size_t) maxSpeakers; ++i)
    {
        const auto& slot = slots[i];
        const auto distanceFactor = slot.distanceFactor.load (std::memory_order_relaxed);
        const auto directivityFactor = slot.directivityFactor.load (std::memory_order_relaxed);
        const auto speakerGain = slot.speakerGain.load (std::memory_order_relaxed);

        // At w = 0 the reflection gain is 1 and the reverb send is the speaker gain; at w = 1 they
        // are the distance factor and directivity × distance × speaker gain. Example: factor 0.75,
        // directivity 0.8, gain 1, w = 0.5 give 0.875 and 0.8.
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
void SpeakerPropagationFilter::filterSpeakers (const juce::AudioBuffer<float>& feeds, int n, int numSamples) noexcept
{
    // Four speakers side by side per group, every group advancing four samples before the next four: the groups'
    // filters do not wait for one another.
    struct Group
    {
        // state holds the three low-pass outputs, gain the gliding band gains and target their
        // slot targets, one lane per speaker.
        Float4 state[3];
        Float4 gain[numPropagationBands];
        Float4 target[numPropagationBands];
        // Stays true only if one smoothing step would change no lane's gain in float arithmetic;
        // filter then skips the glide for the whole block.
        bool settled = true;
        const float* in[4] {};
        float* out[4] {};
        int lanes = 0;
    };

    const auto k = smoothing;
    std::array<Group, maxSpeakers / 4> groups;
    // Example: n = 10 gives three groups with 4, 4 and 2 live lanes.
    const int groupCount = (n + 3) / 4;

    for (int g = 0; g < groupCount; ++g)
    {
        auto& group = groups[(size_t) g];
        group.lanes = std::min (4, n - 4 * g);
        // Scratch rows: three filter states, then the current band gains, then the targets, one
        // value per lane, loaded into Float4 below.
        float lanes[3 + 2 * numPropagationBands][4] {};
        for (int l = 0; l < 4; ++l)
        {
            // A group short of four repeats its first speaker in the spare lanes and never writes them.
            const auto i = (size_t) (4 * g + (l < group.lanes ? l : 0));
            group.in[l] = feeds.getReadPointer ((int) i);
            group.out[l] = output.getWritePointer ((int) i);
            for (int p = 0; p < 3; ++p)
                lanes[p][l] = bandState[i][(size_t) p];
            for (size_t b = 0; b < (size_t) numPropagationBands; ++b)
            {
                const auto target = slots[i].bandGains[b].load (std::memory_order_relaxed);
                const auto gain = smoothedBandGains[i][b];
                lanes[3 + b][l] = gain;
                lanes[3 + numPropagationBands + b][l] = target;
                group.settled = group.settled && gain + (target - gain) * k == gain;
            }
        }
        for (int p = 0; p < 3; ++p)
            group.state[p] = Float4::load (lanes[p]);
        for (int b = 0; b < numPropagationBands; ++b)
        {
            group.gain[b] = Float4::load (lanes[3 + b]);
            group.target[b] = Float4::load (lanes[3 + numPropagationBands + b]);
        }
    }

    // Each low-pass moves its state this fraction of the way toward x per sample.
    const auto a180 = Float4::broadcast (c180), a710 = Float4::broadcast (c710), a2800 = Float4::broadcast (c2800);
    const auto step = Float4::broadcast (k);

    const auto filter = [&] (Group& group, Float4 x, float amount)
    {
        auto& [s1, s2, s3] = group.state;
        s1 += (x - s1) * a180;
        s2 += (x - s2) * a710;
        s3 += (x - s3) * a2800;
        auto* g = group.gain;
        if (! group.settled)
            for (int b = 0; b < numPropagationBands; ++b)
                g[b] += (group.target[b] - g[b]) * step;
        // The bands are s1, s2 - s1, s3 - s2 and x - s3, split at 180, 710 and 2800 Hz; with all
        // gains 1 they sum back to x exactly.
        const auto y = g[0] * s1 + g[1] * (s2 - s1) + g[2] * (s3 - s2) + g[3] * (x - s3);
        // Crossfade with the dry feed by this sample's smoothed amount: 0 returns x, 1 the fully
        // coloured y.
        return x + (y - x) * Float4::broadcast (amount);
    };

    const auto* amounts = amountPerSample.data();
    int j = 0;
    // Four samples at a time: each speaker's four samples are loaded per lane, transposed so each
    // Float4 holds one sample of all four speakers, filtered in time order, then transposed back
    // for storing.
    for (; j + 4 <= numSamples; j += 4)
        for (int g = 0; g < groupCount; ++g)
        {
            auto& group = groups[(size_t) g];
            Float4 x[4] { Float4::load (group.in[0] + j), Float4::load (group.in[1] + j), Float4::load (group.in[2] + j),
                          Float4::load (group.in[3] + j) };
            Float4::transpose (x[0], x[1], x[2], x[3]);
            for (int q = 0; q < 4; ++q)
                x[q] = filter (group, x[q], amounts[j + q]);
            Float4::transpose (x[0], x[1], x[2], x[3]);
            // Only live lanes are stored, so a repeated speaker in a spare lane never overwrites a
            // channel.
            for (int l = 0; l < group.lanes; ++l)
                x[l].store (group.out[l] + j);
        }

    for (; j < numSamples; ++j)
        for (int g = 0; g < groupCount; ++g)
        {
            auto& group = groups[(size_t) g];
            float y[4];
            filter (group, Float4::set (group.in[0][j], group.in[1][j], group.in[2][j], group.in[3][j]), amounts[j]).store (y);
            for (int l = 0; l < group.lanes; ++l)
                group.out[l][j] = y[l];
        }

    // Writes the glided gains and filter states back per speaker, so the next block continues
    // where this one ended.
    for (int g = 0; g < groupCount; ++g)
    {
        auto& group = groups[(size_t) g];
        float lanes[3 + numPropagationBands][4];
        for (int p = 0; p < 3; ++p)
            group.state[p].store (lanes[p]);
        for (int b = 0; b < numPropagationBands; ++b)
            group.gain[b].store (lanes[3 + b]);
        for (int l = 0; l < group.lanes; ++l)
        {
            const auto i = (size_t) (4 * g + l);
            for (size_t b = 0; b < (size_t) numPropagationBands; ++b)
                smoothedBandGains[i][b] = lanes[3 + b][l];
            // One non-finite feed sample would otherwise stay in the three low-passes and silence this speaker for good.
            const std::array<float, 3> states { lanes[0][l], lanes[1][l], lanes[2][l] };
            bandState[i] = areFinite (states[0], states[1], states[2]) ? states : std::array<float, 3> {};
        }
    }
}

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
    // A block longer than prepared would overrun amountPerSample and the output buffer, so it
    // passes through; this also covers process before prepare, when blockSize is 0.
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
            // Seeding all three low-passes with the first sample lets a steady signal start in its
            // settled state instead of rising from zero.
            bandState[(size_t) i].fill (first == 0.0f ? 0.0f : first);
        }
        primed = true;
    }

    for (int j = 0; j < numSamples; ++j)
    {
        // One smoothed amount per sample, stored so that filterSpeakers applies the same ramp to
        // every speaker.
        smoothedAmount += (targetAmount - smoothedAmount) * smoothing;
        amountPerSample[(size_t) j] = smoothedAmount;
    }

    filterSpeakers (feeds, n, numSamples);

    // Checked again after the block, so a fade-out that has reached zero bypasses from the next
    // block on and reprimes when the amount returns.
    if (targetAmount <= 0.0f && smoothedAmount <= silentAmount)
    {
        smoothedAmount = 0.0f;
        primed = false;
    }

    // Only the first n channels hold this block; the next process call overwrites them.
    return output;
}
} // namespace arv

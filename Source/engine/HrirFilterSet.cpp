#include "HrirFilterSet.h"

#include "FractionalDelay.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace arv
{
namespace
{
// An exact hit on a measured direction, in radians; below this the nearest measurement is used as it is.
constexpr double exactHitAngle = 1.0e-8;
constexpr double smallestAngle = 1.0e-10;

// The ears sit 8.75 cm either side of the head centre (x to the right).
constexpr float earOffsetM = 0.0875f;

// Interaural differences below this frequency are removed: the head is too small to shadow such wavelengths.
constexpr float interauralCutHz = 180.0f;
constexpr float butterworthQ = 0.70710677f;
// Long enough for the all-pass of that corner to fall more than 60 dB: its sum then stays within 0.01 dB of flat.
constexpr double interauralCutRingOutSeconds = 0.010;

// Below this the near-field weighting is off: the ears keep their unweighted levels.
constexpr float nearFieldOffThreshold = 1.0e-5f;

// A fractional onset delay smaller than this is rounding noise of a whole-sample delay, not worth a longer impulse.
constexpr double fractionThreshold = 1.0e-6;

float lengthOf (const Vec3& v) noexcept { return std::sqrt (v.x * v.x + v.y * v.y + v.z * v.z); }
} // namespace

void HrirPair::highPassInterauralDifference (double sampleRate)
{
    if (left.empty() || left.size() != right.size() || ! (sampleRate > 2.0 * interauralCutHz))
        return;

    // The two high-pass sections turn the side's phase by 180 degrees at the corner and still by tens of degrees two
    // octaves above it; a mid left as it was would no longer line up with the side, and L = M + S, R = M - S would
    // carry another interaural delay (150 instead of 750 microseconds for a source at 110 degrees). The mid therefore
    // takes the all-pass that the two sections form together with their low-pass twins: above the corner both ears
    // get the same phase and the measured delay and level difference survive, below it the side is gone.
    // That all-pass rings for several milliseconds; cut off early it would take low frequencies away from both ears
    // (4.6 dB below 100 Hz for 128 taps at 48 kHz), so short responses are lengthened until it has died away.
    const auto ringOut = static_cast<size_t> (std::ceil (interauralCutRingOutSeconds * sampleRate));
    if (left.size() < ringOut)
    {
        left.resize (ringOut, 0.0f);
        right.resize (ringOut, 0.0f);
    }

    auto highPass = juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, interauralCutHz, butterworthQ);
    auto allPass = juce::dsp::IIR::Coefficients<float>::makeAllPass (sampleRate, interauralCutHz, butterworthQ);
    juce::dsp::IIR::Filter<float> first (highPass);
    juce::dsp::IIR::Filter<float> second (highPass);
    juce::dsp::IIR::Filter<float> midPhase (allPass);

    for (size_t n = 0; n < left.size(); ++n)
    {
        const float mid = midPhase.processSample ((left[n] + right[n]) * 0.5f);
        const float side = second.processSample (first.processSample ((left[n] - right[n]) * 0.5f));
        left[n] = mid + side;
        right[n] = mid - side;
    }
}

NeighbourWeights computeNeighbourWeights (const NearestDirectionList& list, int available, float ringSpacing) noexcept
{
    NeighbourWeights result;
    const int count = std::clamp (available, 0, maxNearestDirections);
    if (count < 1)
        return result;

    const auto nearestOnly = [&result]
    {
        result.weights.fill (0.0f);
        result.weights[0] = 1.0f;
        result.count = 1;
        return result;
    };

    const double spacing = std::isfinite (ringSpacing) ? std::max (static_cast<double> (ringSpacing), 0.0) : 0.0;

    if (count == 1 || (spacing <= 0.0 && list[0].distance < exactHitAngle))
        return nearestOnly();

    std::array<double, maxNearestDirections> w {};

    if (count < 4)
    {
        for (int i = 0; i < count; ++i)
            w[(size_t) i] = 1.0 / std::max (list[(size_t) i].distance, exactHitAngle);
    }
    else
    {
        // The farthest neighbour marks the edge of the blend: weights fall to zero there, so the set's response
        // changes smoothly as a direction crosses from one neighbourhood into the next.
        const double radius = list[(size_t) count - 1].distance;
        if (! (radius > smallestAngle))
            return nearestOnly();

        for (int i = 0; i < count - 1; ++i)
        {
            const double a = std::max (list[(size_t) i].distance, smallestAngle);
            if (a < radius)
            {
                const double v = (radius - a) / (std::hypot (a, spacing) * radius);
                w[(size_t) i] = v * v;
            }
        }
    }

    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += w[(size_t) i];

    if (! (sum > DBL_EPSILON))
        return nearestOnly();

    for (int i = 0; i < count; ++i)
        result.weights[(size_t) i] = static_cast<float> (w[(size_t) i] / sum);
    result.count = count;
    return result;
}

HrirPair interpolateHrir (const HrtfDataset& dataset, float azimuthRad, float elevationRad)
{
    HrirPair pair;
    const int length = dataset.irLength;
    if (length < 1 || dataset.measurements.empty())
        return pair;

    NearestDirectionList list;
    const int available = nearestMeasuredDirections (dataset, azimuthRad, elevationRad, list);
    const auto weights = computeNeighbourWeights (list, available, dataset.ringSpacing);

    pair.left.assign ((size_t) length, 0.0f);
    pair.right.assign ((size_t) length, 0.0f);

    double delayLeft = 0.0;
    double delayRight = 0.0;

    for (int i = 0; i < weights.count; ++i)
    {
        const float w = weights.weights[(size_t) i];
        const auto index = list[(size_t) i].measurementIndex;
        if (w == 0.0f || index < 0 || index >= (int64_t) dataset.measurements.size())
            continue;

        const auto& m = dataset.measurements[(size_t) index];
        const int nl = std::min (length, (int) m.irLeft.size());
        const int nr = std::min (length, (int) m.irRight.size());
        for (int n = 0; n < nl; ++n)
            pair.left[(size_t) n] += w * m.irLeft[(size_t) n];
        for (int n = 0; n < nr; ++n)
            pair.right[(size_t) n] += w * m.irRight[(size_t) n];

        delayLeft += (double) w * m.delayLeft;
        delayRight += (double) w * m.delayRight;
    }

    pair.delayLeft = static_cast<float> (delayLeft);
    pair.delayRight = static_cast<float> (delayRight);
    return pair;
}

EarWeights nearFieldEarWeights (const VirtualSpeaker& source) noexcept
{
    const Vec3 p = source.position;
    const float d = lengthOf (p);
    if (! std::isfinite (d))
        return {};

    const float distance = std::max (0.05f, d);
    float m = std::clamp ((1.0f - distance) / 0.82f, 0.0f, 1.0f);
    m = m * m * (3.0f - 2.0f * m);
    if (m <= 1.0e-5f)
        return {};

    const float radius = std::isfinite (source.sizeM) ? std::clamp (source.sizeM, 0.04f, 0.3f) : 0.12f;

    const auto weightFor = [&] (float earX)
    {
        const float toEar = lengthOf (p - Vec3 { earX, 0.0f, 0.0f });
        const float ratio = std::clamp ((radius + distance) / std::max (0.05f, toEar + radius), 0.7f, 1.42f);
        return 1.0f + (ratio - 1.0f) * m;
    };

    return { weightFor (-earOffsetM), weightFor (earOffsetM) };
}

juce::AudioBuffer<float> makeDelayedImpulse (const std::vector<float>& ir, float delaySeconds, double sampleRate)
{
    double t = std::max (0.0, static_cast<double> (delaySeconds) * sampleRate);
    if (! std::isfinite (t))
        t = 0.0;

    const int whole = static_cast<int> (std::floor (t));
    const double fraction = t - whole;
    const int irLength = static_cast<int> (ir.size());

    if (! (fraction > fractionThreshold))
    {
        juce::AudioBuffer<float> out (1, irLength + whole);
        out.clear();
        std::copy (ir.begin(), ir.end(), out.getWritePointer (0) + whole);
        return out;
    }

    // Between two samples the response is read through a band-limited kernel: split linearly over two taps, its treble
    // would follow the fraction, each ear's and each direction's differently, and every head turn would move it. The
    // kernel's taps before the response's start would lie before time 0: they are left out, which only touches the
    // response's first samples, the quiet lead-in ahead of its onset.
    float taps[FractionalDelay::buildTaps];
    FractionalDelay::buildKernel (fraction, taps);
    constexpr int firstTap = 1 - FractionalDelay::buildReach;

    juce::AudioBuffer<float> out (1, irLength + whole + FractionalDelay::buildReach);
    out.clear();
    auto* o = out.getWritePointer (0);

    for (int n = 0; n < irLength; ++n)
    {
        const float x = ir[(size_t) n];
        for (int k = std::max (0, -(whole + n + firstTap)); k < FractionalDelay::buildTaps; ++k)
            o[whole + n + firstTap + k] += taps[k] * x;
    }
    return out;
}

const juce::AudioBuffer<float>& HrirFilterSet::process (PartitionedConvolutionEngine& engine, float nearFieldAmount) noexcept
{
    const int n = engine.getPieceLength();
    if (n < 1 || n > output.getNumSamples() || output.getNumChannels() < 2)
        return output;

    const float* weights = nullptr;
    if (nearFieldAmount > nearFieldOffThreshold && earWeights.size() >= 2 * nearField.size())
    {
        for (size_t i = 0; i < nearField.size(); ++i)
        {
            earWeights[2 * i] = 1.0f + (nearField[i].left - 1.0f) * nearFieldAmount;
            earWeights[2 * i + 1] = 1.0f + (nearField[i].right - 1.0f) * nearFieldAmount;
        }
        weights = earWeights.data();
    }

    filters.render (engine, weights, output.getWritePointer (0), output.getWritePointer (1));
    return output;
}

void HrirFilterSet::reset() noexcept
{
    output.clear();
    filters.reset();
}
} // namespace arv

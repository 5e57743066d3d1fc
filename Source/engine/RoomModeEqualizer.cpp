#include "RoomModeEqualizer.h"

#include "Double2.h"
#include "DspConstants.h"
#include "EightLaneSupport.h"
#include "RoomModeSectionPipeline.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{

// Below this smoothed amount the equaliser counts as off and passes the signal untouched.
constexpr float offThreshold = 0.00001f;

// A peaking section near the Nyquist frequency has almost no bandwidth left to shape; such
// sections stay flat rather than make the interaction matrix singular.
constexpr double solvableFractionOfRate = 0.4;

// Section gain at which the interaction is measured. The sections' dB responses grow less than in
// proportion to their gains at the neighbouring centres; measured at 12 dB the interaction suits
// the larger gains for which it matters most, and the refinement takes up what it misses.
constexpr double probeGainDb = 12.0;

// How closely the strongest wanted deviation must be met before the gains may stay nearer the exact
// solution (dB).
constexpr double strongestTolerance = 0.05;

using PeakingCoefficients = RoomModeEqualizer::SectionDesign;

/** The peaking design from the frequency's cosine and alpha (sin w / sqrt 2), worked out once per rate. */
PeakingCoefficients peakingAt (double cosW, double alpha, double gainDb) noexcept
{
    const auto A = std::pow (10.0, gainDb / 40.0);
    const auto a0 = std::max (1.0 + alpha / A, 1e-12);
    const auto b1 = -2.0 * cosW / a0;
    return { (1.0 + alpha * A) / a0, b1, (1.0 - alpha * A) / a0, b1, (1.0 - alpha / A) / a0 };
}

PeakingCoefficients peaking (double centreHz, double gainDb, double sampleRate) noexcept
{
    const auto w = twoPi * centreHz / sampleRate;
    return peakingAt (std::cos (w), std::sin (w) / std::sqrt (2.0), gainDb);
}

/** |H| in dB of a biquad at the point whose e^(-j w) is (c1, -s1) and e^(-j 2w) is (c2, -s2). */
double biquadDb (const PeakingCoefficients& k, double c1, double s1, double c2, double s2) noexcept
{
    const auto nr = k.b0 + k.b1 * c1 + k.b2 * c2;
    const auto ni = -(k.b1 * s1 + k.b2 * s2);
    const auto dr = 1.0 + k.a1 * c1 + k.a2 * c2;
    const auto di = -(k.a1 * s1 + k.a2 * s2);
    return 10.0 * std::log10 (std::max (nr * nr + ni * ni, 1e-300) / std::max (dr * dr + di * di, 1e-300));
}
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
    eightLanes = processorRunsEightLanes();
    static_assert (SectionLanes::perChannel == numSections);

    for (int i = 0; i < numSections; ++i)
    {
        auto& s = sections[(size_t) i];
        s.centreHz = centreFrequency (i);
        // Frequency-only terms are worked out once here in double precision, so the per-block
        // update needs just the gain's power of ten.
        const auto w = twoPi * (double) s.centreHz / sampleRate;
        s.cosW = std::cos (w);
        s.alpha = std::sin (w) / std::sqrt (2.0);
        centreCos1[(size_t) i] = std::cos (w);
        centreSin1[(size_t) i] = std::sin (w);
        sectionAlpha[(size_t) i] = std::sin (w) / std::sqrt (2.0);
        centreCos2[(size_t) i] = std::cos (2.0 * w);
        centreSin2[(size_t) i] = std::sin (2.0 * w);
        solvable[(size_t) i] = (double) s.centreHz < solvableFractionOfRate * sampleRate;
    }

    buildInteraction();
    lastWantedDb.fill (0.0f);
    solvedGainDb.fill (0.0f);

    reset();
}

double RoomModeEqualizer::sectionResponseDb (int section, double gainDb, int centre) const noexcept
{
    const auto k = peakingAt (centreCos1[(size_t) section], sectionAlpha[(size_t) section], gainDb);
    return biquadDb (k, centreCos1[(size_t) centre], centreSin1[(size_t) centre], centreCos2[(size_t) centre], centreSin2[(size_t) centre]);
}

RoomModeEqualizer::SectionDesigns RoomModeEqualizer::designSections (const std::array<double, numSections>& gains) const noexcept
{
    SectionDesigns designs {};
    for (int j = 0; j < numSections; ++j)
        if (solvable[(size_t) j])
            designs[(size_t) j] = peakingAt (centreCos1[(size_t) j], sectionAlpha[(size_t) j], gains[(size_t) j]);
    return designs;
}

double RoomModeEqualizer::responseAtCentreDb (const SectionDesigns& designs, int centre) const noexcept
{
    const auto k = (size_t) centre;
    double response = 0.0;
    for (int j = 0; j < numSections; ++j)
        if (solvable[(size_t) j])
            response += biquadDb (designs[(size_t) j], centreCos1[k], centreSin1[k], centreCos2[k], centreSin2[k]);
    return response;
}

void RoomModeEqualizer::buildInteraction() noexcept
{
    // Gauss-Jordan inversion with partial pivoting on [B | I]; rows and columns of sections that
    // cannot shape anything are the identity, so they solve to themselves and are then ignored.
    std::array<std::array<double, 2 * numSections>, numSections> m {};
    for (int k = 0; k < numSections; ++k)
    {
        for (int j = 0; j < numSections; ++j)
        {
            if (solvable[(size_t) k] && solvable[(size_t) j])
                m[(size_t) k][(size_t) j] = sectionResponseDb (j, probeGainDb, k) / probeGainDb;
            else
                m[(size_t) k][(size_t) j] = k == j ? 1.0 : 0.0;
        }
        m[(size_t) k][(size_t) (numSections + k)] = 1.0;
    }

    bool singular = false;
    for (int col = 0; col < numSections && ! singular; ++col)
    {
        int pivot = col;
        for (int r = col + 1; r < numSections; ++r)
            if (std::abs (m[(size_t) r][(size_t) col]) > std::abs (m[(size_t) pivot][(size_t) col]))
                pivot = r;

        if (! (std::abs (m[(size_t) pivot][(size_t) col]) > 1e-9))
        {
            singular = true;
            break;
        }

        std::swap (m[(size_t) pivot], m[(size_t) col]);
        const auto scale = 1.0 / m[(size_t) col][(size_t) col];
        for (auto& v : m[(size_t) col])
            v *= scale;

        for (int r = 0; r < numSections; ++r)
        {
            if (r == col)
                continue;
            const auto factor = m[(size_t) r][(size_t) col];
            if (factor != 0.0)
                for (int c = 0; c < 2 * numSections; ++c)
                    m[(size_t) r][(size_t) c] -= factor * m[(size_t) col][(size_t) c];
        }
    }

    for (int k = 0; k < numSections; ++k)
        for (int j = 0; j < numSections; ++j)
            inverseInteraction[(size_t) k][(size_t) j] =
                singular ? (k == j ? 1.0 : 0.0)
                         : (solvable[(size_t) k] && solvable[(size_t) j] ? m[(size_t) k][(size_t) (numSections + j)] : 0.0);
}

std::array<double, RoomModeEqualizer::numSections>
RoomModeEqualizer::solveExactly (const std::array<double, numSections>& wanted) const noexcept
{
    std::array<double, numSections> gains {};
    const auto step = [&] (const std::array<double, numSections>& error)
    {
        for (int j = 0; j < numSections; ++j)
        {
            double g = gains[(size_t) j];
            for (int k = 0; k < numSections; ++k)
                g += inverseInteraction[(size_t) j][(size_t) k] * error[(size_t) k];
            gains[(size_t) j] = solvable[(size_t) j] ? g : 0.0;
        }
    };

    // First the linear solve, then once more for what the cascade really gives at those gains.
    step (wanted);
    const auto response = centreResponsesDb (gains);
    std::array<double, numSections> error {};
    for (int k = 0; k < numSections; ++k)
        error[(size_t) k] = solvable[(size_t) k] ? wanted[(size_t) k] - response[(size_t) k] : 0.0;
    step (error);
    return gains;
}

std::array<double, RoomModeEqualizer::numSections>
RoomModeEqualizer::centreResponsesDb (const std::array<double, numSections>& gains) const noexcept
{
    // Each section designed once for all eight centres.
    const auto designs = designSections (gains);
    std::array<double, numSections> response {};
    for (int k = 0; k < numSections; ++k)
        if (solvable[(size_t) k])
            response[(size_t) k] = responseAtCentreDb (designs, k);
    return response;
}

std::array<float, RoomModeEqualizer::numSections>
RoomModeEqualizer::solveSectionGains (const std::array<float, numSections>& wantedDb) const noexcept
{
    // The sections cannot reach further than their own limits, so neither does the wanted response.
    std::array<double, numSections> wanted {};
    for (int k = 0; k < numSections; ++k)
        wanted[(size_t) k] = std::isfinite (wantedDb[(size_t) k])
                                 ? std::clamp ((double) wantedDb[(size_t) k], (double) minSectionGainDb, (double) maxSectionGainDb)
                                 : 0.0;

    const auto withinLimits = [this] (const std::array<double, numSections>& gains)
    {
        for (int j = 0; j < numSections; ++j)
            if (! (gains[(size_t) j] >= minSectionGainDb - 1e-6 && gains[(size_t) j] <= maxSectionGainDb + 1e-6))
                return false;
        return true;
    };

    auto gains = solveExactly (wanted);

    std::array<double, numSections> uncoupled {};
    int strongest = -1;
    for (int j = 0; j < numSections; ++j)
    {
        uncoupled[(size_t) j] = solvable[(size_t) j] ? wanted[(size_t) j] : 0.0;
        if (solvable[(size_t) j] && (strongest < 0 || std::abs (wanted[(size_t) j]) > std::abs (wanted[(size_t) strongest])))
            strongest = j;
    }
    // Only the strongest centre's response matters here: the sections are designed once and evaluated there alone.
    const auto missesStrongest = [&] (const std::array<double, numSections>& g)
    {
        return strongest >= 0 &&
               std::abs (responseAtCentreDb (designSections (g), strongest) - wanted[(size_t) strongest]) > strongestTolerance;
    };

    if (! withinLimits (gains) || (missesStrongest (gains) && ! missesStrongest (uncoupled)))
    {
        // A response that changes faster than the sections are wide (a lone peak between flat
        // neighbours) asks for alternating gains beyond the section limits, or more than one
        // refinement can get right; clipping them would wreck the very peak asked for. The
        // uncoupled design (each section at its own centre's value) always fits and keeps a lone
        // peak at its height, its skirts raising the neighbours. So the gains are drawn from the
        // exact ones toward the uncoupled ones: at least until they fit the limits, and further
        // while the strongest wanted deviation is still missed (both found by bisection; the
        // drawing is continuous in the wanted response, so a gliding amount never makes the gains
        // jump).
        const auto exact = gains;
        const auto blend = [&] (double share)
        {
            std::array<double, numSections> g {};
            for (int j = 0; j < numSections; ++j)
                g[(size_t) j] = share * exact[(size_t) j] + (1.0 - share) * uncoupled[(size_t) j];
            return g;
        };

        const auto largestShare = [&] (double high, auto&& acceptable)
        {
            if (acceptable (blend (high)))
                return high;
            double low = 0.0;
            for (int i = 0; i < 16; ++i)
            {
                const auto mid = 0.5 * (low + high);
                (acceptable (blend (mid)) ? low : high) = mid;
            }
            return low;
        };

        auto share = largestShare (1.0, withinLimits);
        if (! missesStrongest (uncoupled))
            share = largestShare (share, [&] (const std::array<double, numSections>& g) { return ! missesStrongest (g); });
        gains = blend (share);
    }

    std::array<float, numSections> result {};
    for (int j = 0; j < numSections; ++j)
    {
        const auto g = solvable[(size_t) j] ? gains[(size_t) j] : 0.0;
        result[(size_t) j] = std::isfinite (g) ? (float) std::clamp (g, (double) minSectionGainDb, (double) maxSectionGainDb) : 0.0f;
    }
    return result;
}

double RoomModeEqualizer::cascadeResponseDb (const std::array<float, numSections>& gainsDb, double hz) const noexcept
{
    const auto w = twoPi * hz / sampleRate;
    double total = 0.0;
    for (int j = 0; j < numSections; ++j)
        total += biquadDb (peaking (sections[(size_t) j].centreHz, gainsDb[(size_t) j], sampleRate), std::cos (w), std::sin (w),
                           std::cos (2.0 * w), std::sin (2.0 * w));
    return total;
}

void RoomModeEqualizer::reset() noexcept
{
    for (auto& s : sections)
    {
        s.gainDb = 0.0f;
        s.b0 = 1.0;
        s.b1 = s.b2 = s.a1 = s.a2 = 0.0;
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
    const auto k = peakingAt (s.cosW, s.alpha, (double) s.gainDb);
    s.b0 = k.b0;
    s.b1 = k.b1;
    s.b2 = k.b2;
    s.a1 = k.a1;
    s.a2 = k.a2;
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

    std::array<float, numSections> wanted {};
    for (int i = 0; i < numSections; ++i)
    {
        const auto& s = sections[(size_t) i];
        wanted[(size_t) i] =
            s.centreHz <= smoothedMaxFrequency ? smoothedAmount / 3.0f * targetDb[(size_t) i].load (std::memory_order_relaxed) : 0.0f;
    }

    if (wanted != lastWantedDb)
    {
        solvedGainDb = solveSectionGains (wanted);
        lastWantedDb = wanted;
    }

    bool gainsFinite = true;
    for (int i = 0; i < numSections; ++i)
    {
        auto& s = sections[(size_t) i];
        s.gainDb += (solvedGainDb[(size_t) i] - s.gainDb) * e;
        gainsFinite = gainsFinite && std::isfinite (s.gainDb);
        updateCoefficients (s);
    }

    if (! (std::abs (smoothedAmount) > offThreshold && gainsFinite))
    {
        reset();
        return;
    }

    runSections (buffer.getWritePointer (0, begin), buffer.getWritePointer (1, begin), n); // also marks the buffer as not clear
}

void RoomModeEqualizer::runSections (float* left, float* right, int n) noexcept
{
    SectionLanes lanes;
    for (int lane = 0; lane < SectionLanes::count; ++lane)
    {
        const auto& sec = sections[(size_t) (lane % numSections)];
        const auto ch = (size_t) (lane / numSections);
        lanes.b0[lane] = sec.b0;
        lanes.b1[lane] = sec.b1;
        lanes.b2[lane] = sec.b2;
        lanes.a1[lane] = sec.a1;
        lanes.a2[lane] = sec.a2;
        lanes.s1[lane] = sec.s1[ch];
        lanes.s2[lane] = sec.s2[ch];
    }

    if (eightLanes)
        runSectionPipelineEightLanes (lanes, left, right, n);
    else
        runSectionPipeline<Double2> (lanes, left, right, n);

    for (int lane = 0; lane < SectionLanes::count; ++lane)
    {
        auto& sec = sections[(size_t) (lane % numSections)];
        const auto ch = (size_t) (lane / numSections);
        // A state that ran away (non-finite input) would silence the channel for good.
        const bool finite = std::isfinite (lanes.s1[lane]) && std::isfinite (lanes.s2[lane]);
        sec.s1[ch] = finite ? lanes.s1[lane] : 0.0;
        sec.s2[ch] = finite ? lanes.s2[lane] : 0.0;
    }
}
} // namespace arv

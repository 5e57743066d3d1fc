#include "RoomResponseModel.h"

#include "DspConstants.h"
#include "ImageSources.h"
#include "PropagationAcoustics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace arv
{
namespace
{
using Complex = std::complex<double>;

// Curve order left, centre, right, and the loudspeaker type that feeds each.
constexpr std::array<SpeakerType, numRoomResponseCurves> curveSpeakerTypes { 1, 3, 2 };

// Standard deviation, in octaves, of a Gaussian whose full width at half maximum is 1/12 octave.
constexpr double smoothingSigmaOctaves = 0.03538840834534839;

// The early-reflection engine's band split (180, 710, 2800 Hz) and the 320 Hz output split.
constexpr double splitHz = 320.0;
constexpr std::array<double, 3> bandEdgesHz { 180.0, 710.0, 2800.0 };

// Reflection paths in the model: first order, and second order too while there is room for it.
constexpr int maxModelPaths = 64;
constexpr int minFreeSlotsForSecondOrder = 6;

double clampedOnePoleCoefficient (double hz, double fs) noexcept { return std::clamp (onePoleCoefficient (hz, fs), 0.0, 1.0); }

/** Response of s += (x - s) * a at normalised angular frequency w. */
Complex onePoleResponse (double a, double w) noexcept { return a / (1.0 - (1.0 - a) * std::polar (1.0, -w)); }

double finiteOr (double value, double fallback) noexcept { return std::isfinite (value) ? value : fallback; }

/** What one reflection contributes, worked out once outside the frequency loop. */
struct PathTerm
{
    double delaySeconds = 0.0;
    double amplitude = 0.0;
    std::array<double, 4> bandGains {};
};

int firstEnabledOfType (const SpeakerLayout& speakers, SpeakerType type) noexcept
{
    for (size_t i = 0; i < speakers.speakers.size(); ++i)
        if (speakers.speakers[i].enabled && speakers.speakers[i].type == type)
            return (int) i;
    return -1;
}

void smoothCurve (std::array<float, numRoomResponsePoints>& curve, double maxFrequencyHz)
{
    constexpr int n = numRoomResponsePoints;

    // The kernel depends only on the distance between two points of the log axis.
    const auto octavesPerStep = std::log2 (maxFrequencyHz / 20.0) / (double) (n - 1);
    std::array<double, n> kernel {};
    for (int d = 0; d < n; ++d)
    {
        const auto z = d * octavesPerStep / smoothingSigmaOctaves;
        kernel[(size_t) d] = std::exp (-0.5 * z * z);
    }

    const auto x = curve;
    for (int j = 0; j < n; ++j)
    {
        double sum = 0.0, weights = 0.0;
        for (int k = 0; k < n; ++k)
        {
            const auto w = kernel[(size_t) std::abs (k - j)];
            sum += x[(size_t) k] * w;
            weights += w;
        }
        curve[(size_t) j] = (float) (sum / std::max (weights, 1e-12));
    }
}
} // namespace

void RoomResponseModel::prepare (double newSampleRate) noexcept
{
    if (std::isfinite (newSampleRate))
        sampleRate.store (std::max (newSampleRate, 1.0), std::memory_order_relaxed);
}

RoomResponseSnapshot RoomResponseModel::computeRoomResponse (const RoomBox& box, const RoomPreset& materials, const SpeakerLayout& speakers,
                                                             const Vec3& listener, float modeGain, float maxFrequencyHz) const
{
    RoomResponseSnapshot snapshot;
    snapshot.modeGain = std::isnan (modeGain) ? 0.0f : std::clamp (modeGain, 0.0f, 3.0f);
    snapshot.maxFrequencyHz = std::isnan (maxFrequencyHz) ? 320.0f : std::clamp (maxFrequencyHz, 21.0f, 500.0f);

    // Which reflections describe a loudspeaker's room must not depend on the trims: the search ranks
    // paths by level within a shared budget, so it runs as if every sounding loudspeaker had unit
    // gain, and each curve's gain is applied to its direct sound and reflections alike below.
    auto untrimmed = speakers;
    for (auto& s : untrimmed.speakers)
        if (std::isfinite (s.gain) && s.gain != 0.0f)
            s.gain = 1.0f;

    const auto absorptions = surfaceAbsorptions (materials);
    auto set = computeEarlyReflections (box, absorptions, untrimmed, listener, { 1, maxModelPaths, -48.0f, speedOfSoundMetresPerSecond });
    if ((int) set.paths.size() <= maxModelPaths - minFreeSlotsForSecondOrder)
        set = computeEarlyReflections (box, absorptions, untrimmed, listener, { 2, maxModelPaths, -48.0f, speedOfSoundMetresPerSecond });
    snapshot.pathCount = (int) set.paths.size();

    const auto fs = std::max (getSampleRate(), 1.0);
    const auto a320 = clampedOnePoleCoefficient (splitHz, fs);
    const auto a180 = clampedOnePoleCoefficient (bandEdgesHz[0], fs);
    const auto a710 = clampedOnePoleCoefficient (bandEdgesHz[1], fs);
    const auto a2800 = clampedOnePoleCoefficient (bandEdgesHz[2], fs);
    const double maxHz = snapshot.maxFrequencyHz;

    // The filters' responses at each point are shared by all three curves.
    struct PointFilters
    {
        double hz = 0.0;
        Complex h320, h180, h710, h2800;
    };
    std::array<PointFilters, numRoomResponsePoints> points;
    for (int i = 0; i < numRoomResponsePoints; ++i)
    {
        auto& p = points[(size_t) i];
        p.hz = roomResponseFrequencyAt (i, maxHz);
        const auto w = twoPi * p.hz / fs;
        p.h320 = onePoleResponse (a320, w);
        p.h180 = onePoleResponse (a180, w);
        p.h710 = onePoleResponse (a710, w);
        p.h2800 = onePoleResponse (a2800, w);
    }

    const auto reflectionLevel = (1.0 / std::sqrt (32.0)) * 0.7 * snapshot.modeGain;
    std::vector<PathTerm> terms;
    terms.reserve (set.paths.size());

    for (int c = 0; c < numRoomResponseCurves; ++c)
    {
        const auto speakerIndex = firstEnabledOfType (speakers, curveSpeakerTypes[(size_t) c]);
        if (speakerIndex < 0)
            continue;

        snapshot.valid[(size_t) c] = true;
        const auto& speaker = speakers.speakers[(size_t) speakerIndex];

        // The loudspeaker's gain (its trim) feeds its reflections as much as its direct sound, so a trim
        // moves the whole curve up or down and never reshapes it relative to the direct sound.
        const auto speakerGain = finiteOr (speaker.gain, 0.0);

        // Everything about a path that does not depend on frequency, band gains included, once.
        terms.clear();
        for (const auto& path : set.paths)
        {
            if (path.speakerIndex != speakerIndex)
                continue;

            const auto g = pathBandGains (path, materials, speakers);
            PathTerm t;
            t.delaySeconds = path.delaySeconds;
            t.amplitude = speakerGain * reflectionLevel * 2.0 / std::max ((double) path.lengthM, 0.1);
            for (size_t b = 0; b < t.bandGains.size(); ++b)
                t.bandGains[b] = g[b];

            if (std::isfinite (t.delaySeconds) && std::isfinite (t.amplitude) &&
                std::all_of (t.bandGains.begin(), t.bandGains.end(), [] (double v) { return std::isfinite (v); }))
                terms.push_back (t);
        }

        const auto distance = finiteOr (speaker.distanceM, 0.0);
        const auto directLevel = speakerGain * std::clamp (2.0 / std::max (distance, 0.1), 0.25, 4.0) / std::sqrt (2.0);
        const auto directDelay = std::max (distance, 0.0) / (double) speedOfSoundMetresPerSecond;

        auto& curve = snapshot.curveDb[(size_t) c];
        for (int i = 0; i < numRoomResponsePoints; ++i)
        {
            const auto& p = points[(size_t) i];
            const auto direct = std::polar (directLevel, -twoPi * p.hz * directDelay);
            const auto h180 = p.h180;
            const auto h710 = p.h710;
            const auto h2800 = p.h2800;

            auto sum = direct;
            for (const auto& t : terms)
            {
                const auto mix = t.bandGains[0] * h180 + t.bandGains[1] * (h710 - h180) + t.bandGains[2] * (h2800 - h710) +
                                 t.bandGains[3] * (1.0 - h2800);
                sum += t.amplitude * mix * p.h320 * std::polar (1.0, -twoPi * p.hz * t.delaySeconds);
            }

            const auto db = 20.0 * std::log10 (std::max (std::abs (sum), 1e-12) / std::max (std::abs (direct), 1e-12));
            curve[(size_t) i] = (float) std::clamp (finiteOr (db, 0.0), -120.0, 120.0);
        }

        smoothCurve (curve, maxHz);
    }

    return snapshot;
}

std::array<float, RoomResponseModel::numReverbBands>
RoomResponseModel::computeReverbBandGains (const RoomBox& box, const RoomPreset& materials, const SpeakerLayout& speakers,
                                           const Vec3& listener, float maxFrequencyHz) const
{
    std::array<float, numReverbBands> gains;
    gains.fill (1.0f);

    const auto snapshot = computeRoomResponse (box, materials, speakers, listener, 3.0f, maxFrequencyHz);
    constexpr std::array<double, numReverbBands + 1> edges { 20.0, 180.0, 700.0, 2800.0, 20000.0 };
    const double maxHz = snapshot.maxFrequencyHz;

    for (int b = 0; b < numReverbBands; ++b)
    {
        const auto lo = edges[(size_t) b];
        const auto hi = std::min (maxHz, edges[(size_t) b + 1]);
        if (lo >= hi)
            continue;

        double total = 0.0;
        int counted = 0;
        for (int i = 0; i < numRoomResponsePoints; ++i)
        {
            const auto f = roomResponseFrequencyAt (i, maxHz);
            if (f < lo || f > hi)
                continue;

            double sum = 0.0;
            int curves = 0;
            for (int c = 0; c < numRoomResponseCurves; ++c)
            {
                if (snapshot.valid[(size_t) c])
                {
                    sum += snapshot.curveDb[(size_t) c][(size_t) i];
                    ++curves;
                }
            }

            if (curves > 0)
            {
                total += sum / curves;
                ++counted;
            }
        }

        if (counted > 0)
            gains[(size_t) b] = (float) std::pow (10.0, total / counted / 20.0);
    }

    return gains;
}
} // namespace arv

#include "HrtfPreparation.h"

#include "RealTransform.h"
#include "SofaFile.h"
#include "engine/HrirOnset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <numeric>
#include <sstream>

namespace arv::hrtfprep
{
namespace
{
constexpr double pi = 3.141592653589793;

// Powers below this are silence: a floor that keeps logarithms and inverses finite.
constexpr double tinyPower = 1.0e-30;

// Magnitudes this far below a response's peak (-100 dB) are silence to its minimum-phase part: past the measured band
// they would otherwise reach down to rounding noise and make the cepstrum needlessly long.
constexpr double magnitudeFloor = 1.0e-5;

// Rings closer than this in elevation (degrees) are one ring.
constexpr double sameRingDegrees = 0.01;

double degreesToRadians (double degrees) noexcept { return degrees * pi / 180.0; }

double decibels (double gain) noexcept { return 20.0 * std::log10 (std::max (gain, 1.0e-15)); }

int binOf (double hz, double sampleRate, int fftSize, int bins) noexcept
{
    return std::clamp ((int) std::lround (hz * fftSize / sampleRate), 0, bins - 1);
}

/** The minimum-phase spectrum of a magnitude given in bins 0 .. F/2, by folding its real cepstrum. */
Spectrum minimumPhase (const std::vector<double>& magnitude, RealTransform& transform)
{
    Spectrum logMagnitude (magnitude.size());
    for (size_t k = 0; k < magnitude.size(); ++k)
        logMagnitude[k] = std::log (std::max (magnitude[k], 1.0e-15));

    auto cepstrum = transform.inverse (logMagnitude);
    const int n = transform.size();
    for (int i = 1; i < n / 2; ++i)
        cepstrum[(size_t) i] *= 2.0;
    std::fill (cepstrum.begin() + n / 2 + 1, cepstrum.end(), 0.0);

    auto spectrum = transform.forward (cepstrum.data(), n);
    for (auto& value : spectrum)
        value = std::exp (value);
    return spectrum;
}

/** Fades the last fadeLength of `length` samples out with a half Hann window (falling to 0 just past the end). */
void fadeOut (double* x, int length, int fadeLength) noexcept
{
    const int fade = std::clamp (fadeLength, 0, length);
    for (int i = 0; i < fade; ++i)
        x[length - fade + i] *= 0.5 + 0.5 * std::cos (pi * (i + 1) / (fade + 1));
}

/** 0 at and below bin `low`, 1 at and above bin `high`, a raised cosine over the logarithm of frequency between. */
double logBandBlend (int k, int low, int high) noexcept
{
    if (k <= low)
        return 0.0;
    if (k >= high)
        return 1.0;
    return 0.5 - 0.5 * std::cos (pi * std::log ((double) k / low) / std::log ((double) high / low));
}

/** The phase of bins [from, to] made continuous from bin `from` on. */
std::vector<double> unwrappedPhase (const Spectrum& spectrum, int from, int to)
{
    std::vector<double> phase;
    for (int k = from; k <= to; ++k)
    {
        double value = std::arg (spectrum[(size_t) k]);
        if (! phase.empty())
            value += 2.0 * pi * std::round ((phase.back() - value) / (2.0 * pi));
        phase.push_back (value);
    }
    return phase;
}
} // namespace

std::vector<double> solidAngleWeights (const std::vector<SourcePosition>& positions)
{
    // Rings by their elevation in hundredths of a degree, in ascending order, with their measurement counts.
    const auto ringOf = [] (const SourcePosition& p) { return std::llround (p.elevationDeg / sameRingDegrees); };
    std::map<long long, int> counts;
    for (const auto& p : positions)
        ++counts[ringOf (p)];
    const std::vector<std::pair<long long, int>> rings (counts.begin(), counts.end());

    // Each ring's band reaches halfway to its neighbours; the outermost rings reach as far beyond themselves.
    std::map<long long, double> share;
    for (size_t r = 0; r < rings.size(); ++r)
    {
        const auto elevation = [&] (size_t i) { return (double) rings[i].first * sameRingDegrees; };
        const double below = r > 0 ? elevation (r) - elevation (r - 1) : (rings.size() > 1 ? elevation (1) - elevation (0) : 180.0);
        const double above = r + 1 < rings.size() ? elevation (r + 1) - elevation (r) : (r > 0 ? elevation (r) - elevation (r - 1) : 180.0);
        const double low = std::max (-90.0, elevation (r) - 0.5 * below);
        const double high = std::min (90.0, elevation (r) + 0.5 * above);
        share[rings[r].first] = std::max (0.0, std::sin (degreesToRadians (high)) - std::sin (degreesToRadians (low))) / rings[r].second;
    }

    std::vector<double> weights;
    weights.reserve (positions.size());
    for (const auto& p : positions)
        weights.push_back (share[ringOf (p)]);

    const double sum = std::accumulate (weights.begin(), weights.end(), 0.0);
    for (auto& w : weights)
        w = sum > 0.0 ? w / sum : 1.0 / (double) weights.size();
    return weights;
}

std::vector<double> diffuseFieldPower (const HrirSet& set, const std::vector<double>& weights, int fftSize)
{
    RealTransform transform (fftSize);
    std::vector<double> power ((size_t) transform.bins(), 0.0);
    double total = 0.0;
    for (int m = 0; m < set.measurementCount() && m < (int) weights.size(); ++m)
    {
        const double w = weights[(size_t) m];
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto spectrum = transform.forward (set.response (m, ear), set.length);
            for (size_t k = 0; k < power.size(); ++k)
                power[k] += w * std::norm (spectrum[k]);
            total += w;
        }
    }
    for (auto& p : power)
        p = total > 0.0 ? p / total : 0.0;
    return power;
}

std::vector<double> smoothOverOctaves (const std::vector<double>& power, double octaves)
{
    const int bins = (int) power.size();
    std::vector<double> sums ((size_t) bins + 1, 0.0);
    for (int k = 0; k < bins; ++k)
        sums[(size_t) k + 1] = sums[(size_t) k] + power[(size_t) k];

    std::vector<double> smoothed (power);
    const double halfBand = std::pow (2.0, 0.5 * std::max (octaves, 0.0));
    for (int k = 1; k < bins; ++k)
    {
        const int low = std::clamp ((int) std::ceil (k / halfBand), 1, k);
        const int high = std::clamp ((int) std::floor (k * halfBand), k, bins - 1);
        smoothed[(size_t) k] = (sums[(size_t) high + 1] - sums[(size_t) low]) / (double) (high - low + 1);
    }
    if (bins > 1)
        smoothed[0] = smoothed[1];
    return smoothed;
}

std::vector<double> diffuseFieldInverse (const std::vector<double>& smoothedPower, double sampleRate, const EqualiserDesign& design)
{
    const int bins = (int) smoothedPower.size();
    RealTransform transform (2 * (bins - 1));
    const int lowest = binOf (design.holdBelowHz, sampleRate, transform.size(), bins);
    const int highest = std::max (lowest, binOf (design.holdAboveHz, sampleRate, transform.size(), bins));
    const int reference = binOf (design.referenceHz, sampleRate, transform.size(), bins);

    const auto inverseAt = [&] (int k)
    { return 1.0 / std::sqrt (std::max (smoothedPower[(size_t) std::clamp (k, lowest, highest)], tinyPower)); };
    const double ceiling = std::pow (10.0, design.maxBoostDb / 20.0) * inverseAt (reference);

    std::vector<double> magnitude ((size_t) bins);
    for (int k = 0; k < bins; ++k)
        magnitude[(size_t) k] = std::min (inverseAt (k), ceiling);

    // Pink noise puts equal power in every third octave, i.e. weights each bin by 1 / its frequency.
    double measured = 0.0, corrected = 0.0;
    for (int k = std::max (1, binOf (design.loudnessFromHz, sampleRate, transform.size(), bins));
         k <= binOf (design.loudnessToHz, sampleRate, transform.size(), bins); ++k)
    {
        measured += smoothedPower[(size_t) k] / k;
        corrected += smoothedPower[(size_t) k] * magnitude[(size_t) k] * magnitude[(size_t) k] / k;
    }
    const double loudness = corrected > 0.0 ? std::sqrt (measured / corrected) : 1.0;
    for (auto& m : magnitude)
        m *= loudness;

    auto filter = transform.inverse (minimumPhase (magnitude, transform));
    filter.resize ((size_t) std::clamp (design.length, 1, transform.size()));
    // A minimum-phase filter has spent its energy long before this; the fade only keeps the cut from clicking.
    fadeOut (filter.data(), (int) filter.size(), (int) filter.size() / 8);
    return filter;
}

void applyFilter (HrirSet& set, const std::vector<double>& filter)
{
    if (filter.empty() || ! set.isConsistent())
        return;

    const int length = set.length + (int) filter.size() - 1;
    RealTransform transform (powerOfTwoAtLeast (length));
    const auto response = transform.forward (filter.data(), (int) filter.size());

    std::vector<double> filtered;
    filtered.reserve ((size_t) set.measurementCount() * 2 * (size_t) length);
    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            auto spectrum = transform.forward (set.response (m, ear), set.length);
            for (size_t k = 0; k < spectrum.size(); ++k)
                spectrum[k] *= response[k];
            const auto samples = transform.inverse (spectrum);
            filtered.insert (filtered.end(), samples.begin(), samples.begin() + length);
        }
    set.ir = std::move (filtered);
    set.length = length;
}

void extendLowFrequencies (HrirSet& set, const LowFrequencyExtension& extension)
{
    if (! set.isConsistent())
        return;

    // Fine enough to see the bands: a few hertz a bin.
    RealTransform transform (powerOfTwoAtLeast (std::max (2 * set.length, (int) std::ceil (set.sampleRate / 4.0))));
    const int bins = transform.bins();
    const auto bin = [&] (double hz) { return std::max (1, binOf (hz, set.sampleRate, transform.size(), bins)); };
    const int levelFrom = bin (extension.levelFromHz);
    const int levelTo = std::max (levelFrom + 2, bin (extension.levelToHz));
    const int delayFrom = bin (extension.delayFromHz);
    const int delayTo = std::max (delayFrom + 2, bin (extension.delayToHz));
    const double radiansPerBin = 2.0 * pi / transform.size();

    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            // The response splits into a minimum-phase part, which carries the magnitude and whatever phase goes with
            // it (the measurement system's roll-off among it), and an all-pass, which carries the arrival. The new
            // response is the minimum-phase response of the new magnitude times the new all-pass.
            const auto spectrum = transform.forward (set.response (m, ear), set.length);
            double peak = 0.0;
            for (const auto& value : spectrum)
                peak = std::max (peak, std::abs (value));
            std::vector<double> magnitude ((size_t) bins);
            for (int k = 0; k < bins; ++k)
                magnitude[(size_t) k] = std::max (std::abs (spectrum[(size_t) k]), std::max (peak * magnitudeFloor, 1.0e-300));
            const auto measuredMinimum = minimumPhase (magnitude, transform);
            Spectrum allPass ((size_t) bins);
            for (int k = 0; k < bins; ++k)
                allPass[(size_t) k] = std::polar (1.0, std::arg (spectrum[(size_t) k]) - std::arg (measuredMinimum[(size_t) k]));

            // Magnitude: flat below the lower band at its mean level, blended into the measured one across it. Each
            // ear keeps its own level: one that changed across the band would turn the phase of the minimum-phase part
            // there and with it the ear's delay. What the ears still differ by down there, the renderer's interaural
            // low-cut takes away.
            double level = 0.0;
            for (int k = levelFrom; k <= levelTo; ++k)
                level += std::log (magnitude[(size_t) k]) / (double) (levelTo - levelFrom + 1);
            for (int k = 0; k < levelTo; ++k)
            {
                const double blend = logBandBlend (k, levelFrom, levelTo);
                magnitude[(size_t) k] = std::exp (blend * std::log (magnitude[(size_t) k]) + (1.0 - blend) * level);
            }

            // Arrival: a pure delay below the upper band, blended into the measured all-pass across it. Its delay is
            // the ear's phase delay there, the straight line through 0 Hz nearest the all-pass phase: a line with an
            // offset at 0 Hz (the measurement system turns the phase of low frequencies) could only be bent back to 0
            // with a stretch of negative group delay, sound ahead of the onset, which the trim would cut.
            auto phase = unwrappedPhase (allPass, delayFrom, delayTo);
            double sumW = 0.0, sumP = 0.0, sumWW = 0.0, sumWP = 0.0;
            for (int k = delayFrom; k <= delayTo; ++k)
            {
                const double w = k * radiansPerBin;
                const double p = phase[(size_t) (k - delayFrom)];
                sumW += w;
                sumP += p;
                sumWW += w * w;
                sumWP += w * p;
            }
            const double count = delayTo - delayFrom + 1;
            const double fittedSlope = (count * sumWP - sumW * sumP) / (count * sumWW - sumW * sumW);
            const double turns = 2.0 * pi * std::round ((sumP - fittedSlope * sumW) / count / (2.0 * pi));
            const double phaseDelay = -(sumWP - turns * sumW) / sumWW;
            for (int k = 0; k < delayTo; ++k)
            {
                const double blend = logBandBlend (k, delayFrom, delayTo);
                const double measured = k > delayFrom ? phase[(size_t) (k - delayFrom)] - turns : 0.0;
                allPass[(size_t) k] = std::polar (1.0, blend * measured - (1.0 - blend) * phaseDelay * k * radiansPerBin);
            }

            auto extended = minimumPhase (magnitude, transform);
            for (int k = 0; k < bins; ++k)
                extended[(size_t) k] *= allPass[(size_t) k];
            extended.back() = extended.back().real();

            const auto samples = transform.inverse (extended);
            std::copy (samples.begin(), samples.begin() + set.length, set.response (m, ear));
        }
}

void alignOnsets (HrirSet& set, double onsetSamples)
{
    if (! set.isConsistent())
        return;

    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            double* x = set.response (m, ear);
            double& delay = set.delay (m, ear);
            const int length = set.length;
            const int shift = (int) std::clamp (std::max (std::round (HrirOnset::estimate (x, length) - onsetSamples), -std::floor (delay)),
                                                (double) -length, (double) length);
            if (shift > 0)
            {
                std::copy (x + shift, x + length, x);
                std::fill (x + length - shift, x + length, 0.0);
            }
            else if (shift < 0)
            {
                std::copy_backward (x, x + length + shift, x + length);
                std::fill (x, x - shift, 0.0);
            }
            delay += shift;
        }
}

void trimWithFade (HrirSet& set, int length, int fadeLength)
{
    if (! set.isConsistent() || length < 1)
        return;

    std::vector<double> trimmed ((size_t) set.measurementCount() * 2 * (size_t) length, 0.0);
    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const double* x = set.response (m, ear);
            double* kept = trimmed.data() + ((size_t) m * 2 + (size_t) ear) * (size_t) length;
            std::copy (x, x + std::min (length, set.length), kept);
            fadeOut (kept, length, fadeLength);
        }
    set.ir = std::move (trimmed);
    set.length = length;
}

PreparationReport prepareForRendering (HrirSet& set, const PreparationSettings& settings)
{
    PreparationReport report;
    if (! set.isConsistent())
        return report;

    const auto weights = solidAngleWeights (set.positions);
    const auto power = smoothOverOctaves (diffuseFieldPower (set, weights, settings.analysisSize), settings.smoothingOctaves);
    const auto filter = diffuseFieldInverse (power, set.sampleRate, settings.equaliser);

    {
        RealTransform transform (settings.analysisSize);
        const auto response = transform.forward (filter.data(), (int) filter.size());
        double largest = 0.0, smallest = 1.0e300;
        for (const auto& value : response)
        {
            largest = std::max (largest, std::abs (value));
            smallest = std::min (smallest, std::abs (value));
        }
        report.highestGainDb = decibels (largest);
        report.lowestGainDb = decibels (smallest);
    }

    applyFilter (set, filter);
    extendLowFrequencies (set, settings.extension);
    alignOnsets (set, HrirOnset::preparedOnsetSeconds * set.sampleRate);

    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const double* x = set.response (m, ear);
            double kept = 0.0, total = 0.0;
            for (int n = 0; n < set.length; ++n)
            {
                total += x[n] * x[n];
                if (n < settings.length)
                    kept += x[n] * x[n];
            }
            if (total > 0.0)
                report.largestTrimmedEnergy = std::max (report.largestTrimmedEnergy, 1.0 - kept / total);
        }
    trimWithFade (set, settings.length, settings.fadeLength);

    const auto& eq = settings.equaliser;
    const auto& lf = settings.extension;
    std::ostringstream history;
    history << std::fixed << std::setprecision (0) << "Diffuse-field equalised: the solid-angle-weighted power average of all "
            << set.measurementCount() << " measurements and both ears, smoothed over 1/" << 1.0 / settings.smoothingOctaves
            << " octave, inverted into one " << eq.length << "-tap minimum-phase filter (held below " << eq.holdBelowHz << " Hz and above "
            << eq.holdAboveHz << " Hz, lifting at most " << eq.maxBoostDb << " dB above its value at " << eq.referenceHz
            << " Hz, and as loud for pink noise from " << eq.loudnessFromHz << " Hz to " << eq.loudnessToHz
            << " Hz as the measured set; its gain reaches from " << std::setprecision (1) << report.lowestGainDb << " dB to "
            << report.highestGainDb << " dB) and applied to every response. Low-frequency extension: below " << std::setprecision (0)
            << lf.levelFromHz << " Hz each response is flat at its mean level up to " << lf.levelToHz << " Hz, and below " << lf.delayFromHz
            << " Hz a pure delay, the ear's phase delay up to " << lf.delayToHz
            << " Hz, each blended into the measured response across its band. Onsets moved out of the samples into Data.Delay "
            << "in whole samples, each response starting within half a sample of " << std::setprecision (2)
            << HrirOnset::preparedOnsetSeconds * 1000.0 << " ms ahead of its onset. Trimmed to " << settings.length << " taps with a "
            << settings.fadeLength << "-tap fade-out (at most " << std::setprecision (2) << 100.0 * report.largestTrimmedEnergy
            << " % of a response's energy lies beyond them).";
    report.history = history.str();
    return report;
}

std::string prepareSofaFile (const std::string& measuredPath, const std::string& preparedPath,
                             std::map<std::string, std::string> attributes, PreparationReport* report)
{
    // The rate the plug-in most often runs at: other rates resample the prepared set when it is loaded.
    constexpr double sampleRate = 48000.0;

    HrirSet set;
    double measuredRate = sampleRate;
    if (auto error = readSofaFile (measuredPath, sampleRate, set, &measuredRate); ! error.empty())
        return error;

    auto prepared = prepareForRendering (set, PreparationSettings {});

    // The built-in set has always played as loud as the measured set read at 48 kHz by a resampler that kept the
    // sample values, i.e. louder than the measured set by the ratio of the rates (0.74 dB from 44.1 kHz). It keeps that
    // level, so that mixes made with it keep theirs.
    if (std::abs (measuredRate - sampleRate) > 0.5)
    {
        const double keptLevel = sampleRate / measuredRate;
        for (auto& x : set.ir)
            x *= keptLevel;
        std::ostringstream level;
        level << std::fixed << std::setprecision (2) << " Raised by " << 20.0 * std::log10 (keptLevel)
              << " dB, the level the set has played at since it was first prepared.";
        prepared.history += level.str();
    }
    for (const auto& [name, value] : simpleFreeFieldHrirAttributes())
        attributes[name] = value;
    attributes["History"] = prepared.history;
    if (report != nullptr)
        *report = prepared;

    if (auto error = writeSofaFile (preparedPath, sofaContentsOf (set, std::move (attributes))); ! error.empty())
    {
        std::remove (preparedPath.c_str());
        return preparedPath + ": " + error;
    }
    return {};
}
} // namespace arv::hrtfprep

// The steps that prepare the built-in HRTF set, each on a small synthetic set whose right answer is known: a colouration
// every response shares is removed, a pure delay stays a delay, a measurement loudspeaker's bass roll-off gives way to a
// flat extension that keeps each ear's delay, and the build tool writes a file the loader reads.

#include "engine/DspConstants.h"
#include "engine/HrirOnset.h"
#include "engine/SofaLoader.h"
#include "hrtf-prep/HrtfPreparation.h"
#include "hrtf-prep/RealTransform.h"
#include "hrtf-prep/SofaFile.h"
#include "support/SofaFixture.h"

#include <gtest/gtest.h>
#include <mysofa.h>

#include <array>
#include <cmath>
#include <functional>
#include <numeric>

using namespace arv;
using namespace arv::hrtfprep;

namespace
{
constexpr double preparedRate = 48000.0;

/** Fills one ear's response of a measurement. */
using ResponseMaker = std::function<void (const SourcePosition&, int ear, double* response)>;

/** A sphere in rings 15 degrees apart from -45 to 90 degrees, about 15 degrees between azimuths on each ring. */
HrirSet makeSphere (int length, const ResponseMaker& make, double sampleRate = preparedRate)
{
    HrirSet set;
    set.sampleRate = sampleRate;
    set.length = length;
    for (int elevation = -45; elevation <= 90; elevation += 15)
    {
        const int count = std::max (1, (int) std::lround (24.0 * std::cos (elevation * pi / 180.0)));
        for (int i = 0; i < count; ++i)
            set.positions.push_back ({ 360.0 * i / count, (double) elevation, 1.4 });
    }
    set.ir.assign ((size_t) set.measurementCount() * 2 * (size_t) length, 0.0);
    set.delays.assign ((size_t) set.measurementCount() * 2, 0.0);
    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
            make (set.positions[(size_t) m], ear, set.response (m, ear));
    return set;
}

/** How far a direction lies towards an ear: +1 straight at it, -1 straight away (SOFA azimuths count to the left). */
double towards (const SourcePosition& p, int ear)
{
    const double side = std::sin (p.azimuthDeg * pi / 180.0) * std::cos (p.elevationDeg * pi / 180.0);
    return ear == 0 ? side : -side;
}

/** The arrival at an ear of a head 17.5 cm wide, in samples, on top of a common lead-in of 30 samples. */
double arrival (const SourcePosition& p, int ear) { return 30.0 + 0.0875 * (1.0 - towards (p, ear)) / 343.0 * preparedRate; }

/** A band-limited unit impulse at a fractional position, Hann-windowed over +-16 samples. */
void addImpulse (double* x, int length, double position, double gain)
{
    for (int n = std::max (0, (int) position - 16); n <= std::min (length - 1, (int) position + 17); ++n)
    {
        const double t = n - position;
        const double window = std::abs (t) < 17.0 ? 0.5 + 0.5 * std::cos (pi * t / 17.0) : 0.0;
        x[n] += gain * window * (std::abs (t) < 1.0e-12 ? 1.0 : std::sin (pi * t) / (pi * t));
    }
}

/** Level of an ear that direction casts a shadow over: up to 6 dB down. */
double shadowGain (const SourcePosition& p, int ear) { return std::pow (10.0, -3.0 * (1.0 - towards (p, ear)) / 20.0); }

/** A biquad run over the response in place (the measurement system every response went through). */
void filterInPlace (double* x, int length, const std::array<double, 5>& c)
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < length; ++n)
    {
        const double y = c[0] * x[n] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = y;
        x[n] = y;
    }
}

/** Peaking equaliser (RBJ) at f0 with the gain in dB: b0, b1, b2, a1, a2. */
std::array<double, 5> peaking (double f0, double q, double gainDb)
{
    const double a = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f0 / preparedRate, alpha = std::sin (w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    return { (1.0 + alpha * a) / a0, -2.0 * std::cos (w) / a0, (1.0 - alpha * a) / a0, -2.0 * std::cos (w) / a0, (1.0 - alpha / a) / a0 };
}

/** Second-order Butterworth high-pass (RBJ) at f0. */
std::array<double, 5> highPass (double f0)
{
    const double w = 2.0 * pi * f0 / preparedRate, alpha = std::sin (w) / std::sqrt (2.0), c = std::cos (w);
    const double a0 = 1.0 + alpha;
    return { (1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

/** Power of a response (at its delay; the delay does not change it) per bin of a transform of `size`. */
std::vector<double> powerSpectrum (const double* x, int length, int size = 16384)
{
    RealTransform transform (size);
    const auto spectrum = transform.forward (x, length);
    std::vector<double> power;
    for (const auto& value : spectrum)
        power.push_back (std::norm (value));
    return power;
}

/** Mean power over the third octave around a centre frequency. */
double bandPower (const std::vector<double>& power, double centre, int size = 16384)
{
    double sum = 0.0;
    int count = 0;
    for (int k = (int) std::ceil (centre * std::pow (2.0, -1.0 / 6.0) * size / preparedRate);
         k * preparedRate / size < centre * std::pow (2.0, 1.0 / 6.0); ++k, ++count)
        sum += power[(size_t) k];
    return sum / std::max (count, 1);
}

double decibels (double power) { return 10.0 * std::log10 (std::max (power, 1.0e-30)); }

/** The third-octave centres from 200 Hz to 12.5 kHz. */
std::vector<double> midBands()
{
    std::vector<double> bands;
    for (double f = 200.0; f < 13000.0; f *= std::pow (2.0, 1.0 / 3.0))
        bands.push_back (f);
    return bands;
}

/** When delay and response together arrive, in samples: the slope of the response's phase between 500 Hz and 10 kHz,
    exact for a band-limited impulse at any fraction of a sample. */
double arrivalTime (const double* x, int length, double delay)
{
    constexpr int size = 16384;
    RealTransform transform (size);
    const auto spectrum = transform.forward (x, length);
    double previous = 0.0, sumWP = 0.0, sumWW = 0.0;
    for (int k = (int) (500.0 * size / preparedRate); k <= (int) (10000.0 * size / preparedRate); ++k)
    {
        double phase = std::arg (spectrum[(size_t) k]);
        phase += 2.0 * pi * std::round ((previous - phase) / (2.0 * pi));
        previous = phase;
        const double w = 2.0 * pi * k / size;
        sumWP += w * phase;
        sumWW += w * w;
    }
    return delay - sumWP / sumWW;
}
} // namespace

TEST (HrtfPreparation, SolidAngleWeightsShareEachRingsBandOfTheSphere)
{
    const auto set = makeSphere (8, [] (const SourcePosition&, int, double*) {});
    const auto weights = solidAngleWeights (set.positions);
    ASSERT_EQ (weights.size(), set.positions.size());
    EXPECT_NEAR (std::accumulate (weights.begin(), weights.end(), 0.0), 1.0, 1.0e-12);

    // Ring at 0 degrees (24 directions) against the pole (one direction): bands of -7.5..7.5 and 82.5..90 degrees.
    const auto weightAt = [&] (double elevation)
    {
        for (size_t i = 0; i < set.positions.size(); ++i)
            if (set.positions[i].elevationDeg == elevation)
                return weights[i];
        return -1.0;
    };
    const double equator = 2.0 * std::sin (7.5 * pi / 180.0) / 24.0;
    const double pole = 1.0 - std::sin (82.5 * pi / 180.0);
    EXPECT_NEAR (weightAt (0.0) / weightAt (90.0), equator / pole, 1.0e-9);
    // The lowest ring stands for as much again below itself: -52.5..-37.5 degrees.
    const double lowest = (std::sin (-37.5 * pi / 180.0) - std::sin (-52.5 * pi / 180.0)) / 17.0;
    EXPECT_NEAR (weightAt (-45.0) / weightAt (0.0), lowest / equator, 1.0e-9);
}

TEST (HrtfPreparation, RemovesAColourationEveryResponseShares)
{
    // The ear canal's resonance and a dip, the same in every response, on top of each direction's delay and shadow.
    auto set = makeSphere (512,
                           [] (const SourcePosition& p, int ear, double* x)
                           {
                               addImpulse (x, 512, arrival (p, ear), shadowGain (p, ear));
                               filterInPlace (x, 512, peaking (2700.0, 1.5, 15.0));
                               filterInPlace (x, 512, peaking (7000.0, 2.0, -8.0));
                           });
    // Pink noise from 100 Hz to 10 kHz through the diffuse field: equal weight for every third octave.
    const auto pinkPower = [] (const HrirSet& s)
    {
        const auto power = diffuseFieldPower (s, solidAngleWeights (s.positions), 16384);
        double sum = 0.0;
        for (double band = 100.0; band < 10500.0; band *= std::pow (2.0, 1.0 / 3.0))
            sum += bandPower (power, band);
        return sum;
    };
    const double measuredLoudness = pinkPower (set);
    const auto report = prepareForRendering (set, PreparationSettings {});
    ASSERT_EQ (set.length, 256);
    EXPECT_GT (report.highestGainDb - report.lowestGainDb, 15.0) << "the resonance and the dip, smoothed over a third of an octave";

    // The diffuse-field average comes out flat, and every direction keeps its level difference between the ears.
    const auto weights = solidAngleWeights (set.positions);
    const auto power = diffuseFieldPower (set, weights, 16384);
    const double reference = decibels (bandPower (power, 1000.0));
    for (const double band : midBands())
        EXPECT_NEAR (decibels (bandPower (power, band)), reference, 1.0) << band << " Hz";
    // Taking the resonance out leaves the set as loud as it was.
    EXPECT_NEAR (decibels (pinkPower (set)), decibels (measuredLoudness), 0.5);

    for (int m = 0; m < set.measurementCount(); m += 7)
    {
        const auto left = powerSpectrum (set.response (m, 0), set.length);
        const auto right = powerSpectrum (set.response (m, 1), set.length);
        const double expected = 20.0 * std::log10 (shadowGain (set.positions[(size_t) m], 0) / shadowGain (set.positions[(size_t) m], 1));
        for (const double band : { 500.0, 2000.0, 8000.0 })
            EXPECT_NEAR (decibels (bandPower (left, band)) - decibels (bandPower (right, band)), expected, 0.3)
                << m << ", " << band << " Hz";
    }
}

TEST (HrtfPreparation, APureDelayStaysADelay)
{
    // Nothing to equalise: each response is an impulse at the ear's arrival time, a fraction of a sample included.
    auto set =
        makeSphere (512, [] (const SourcePosition& p, int ear, double* x) { addImpulse (x, 512, arrival (p, ear), shadowGain (p, ear)); });
    prepareForRendering (set, PreparationSettings {});

    const double onset = HrirOnset::preparedOnsetSeconds * preparedRate;
    for (int m = 0; m < set.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto& p = set.positions[(size_t) m];
            const double* x = set.response (m, ear);
            // The delay takes whole samples, the response keeps the fraction: together they arrive where the measurement did.
            EXPECT_EQ (set.delay (m, ear), std::round (set.delay (m, ear))) << m;
            EXPECT_NEAR (HrirOnset::estimate (x, set.length), onset, 0.5) << m;
            EXPECT_NEAR (arrivalTime (x, set.length, set.delay (m, ear)), arrival (p, ear), 0.02) << m << " ear " << ear;

            const auto power = powerSpectrum (x, set.length);
            for (const double band : { 50.0, 200.0, 1000.0, 5000.0, 10000.0 })
                EXPECT_NEAR (decibels (bandPower (power, band)), 20.0 * std::log10 (shadowGain (p, ear)), 0.5)
                    << m << " ear " << ear << ", " << band;
        }
}

TEST (HrtfPreparation, ReplacesTheMeasurementsBassRollOffByAFlatExtensionThatKeepsEachEarsDelay)
{
    // The measurement loudspeaker gave every response a steep roll-off below 150 Hz.
    auto set = makeSphere (512,
                           [] (const SourcePosition& p, int ear, double* x)
                           {
                               addImpulse (x, 512, arrival (p, ear), shadowGain (p, ear));
                               filterInPlace (x, 512, highPass (150.0));
                               filterInPlace (x, 512, highPass (150.0));
                           });
    prepareForRendering (set, PreparationSettings {});

    RealTransform transform (16384);
    for (int m = 0; m < set.measurementCount(); m += 5)
    {
        const auto& p = set.positions[(size_t) m];
        std::array<Spectrum, 2> ears;
        std::array<std::vector<double>, 2> powers;
        for (int ear = 0; ear < 2; ++ear)
        {
            powers[(size_t) ear] = powerSpectrum (set.response (m, ear), set.length);
            ears[(size_t) ear] = transform.forward (set.response (m, ear), set.length);
        }

        // Flat down to 31.5 Hz at the ear's level above the band.
        for (int ear = 0; ear < 2; ++ear)
            for (const double band : { 31.5, 50.0, 80.0, 125.0, 200.0, 315.0 })
                EXPECT_NEAR (decibels (bandPower (powers[(size_t) ear], band)), decibels (bandPower (powers[(size_t) ear], 1000.0)), 1.0)
                    << m << " ear " << ear << ", " << band << " Hz";

        // The interaural phase delay at 100 Hz, delays included, is the set's interaural delay.
        const int k = (int) std::lround (100.0 * 16384 / preparedRate);
        const double w = 2.0 * pi * k / 16384;
        const double phase = std::arg (ears[1][(size_t) k] / ears[0][(size_t) k]);
        const double interaural = -phase / w + set.delay (m, 1) - set.delay (m, 0);
        EXPECT_NEAR (interaural / preparedRate * 1.0e6, (arrival (p, 1) - arrival (p, 0)) / preparedRate * 1.0e6, 20.0) << m;
    }
}

TEST (HrtfPreparation, AlignsOnsetsInWholeSamplesWithoutChangingTheSound)
{
    HrirSet set;
    set.length = 64;
    set.positions = { {}, {} };
    set.ir.assign (4 * 64, 0.0);
    set.delays = { 0.0, 3.0, 1.0, 0.0 };
    // A short wavelet whose first tap is its peak: its onset estimate lies 0.9 samples before that tap.
    const auto wavelet = [&set] (int m, int ear, int tap)
    {
        set.response (m, ear)[tap] = 1.0;
        set.response (m, ear)[tap + 1] = -0.6;
        set.response (m, ear)[tap + 2] = 0.3;
    };
    wavelet (0, 0, 31); // onset 30.1: moves 18 samples into its delay
    wavelet (0, 1, 22); // 9, on top of the 3 it had
    wavelet (1, 0, 6);  // lies early: takes back the 1 sample of delay it has
    wavelet (1, 1, 13); // already within half a sample
    const auto before = set;

    alignOnsets (set, 12.0);
    EXPECT_EQ (set.delays, (std::vector<double> { 18.0, 12.0, 0.0, 0.0 }));
    for (int m = 0; m < 2; ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const int moved = (int) (set.delay (m, ear) - before.delay (m, ear));
            for (int n = 0; n < 64; ++n)
            {
                const int from = n + moved;
                const double original = from >= 0 && from < 64 ? before.response (m, ear)[from] : 0.0;
                EXPECT_EQ (set.response (m, ear)[n], original) << m << " ear " << ear << " tap " << n;
            }
        }
}

TEST (HrtfPreparation, TrimsWithAFadeOut)
{
    HrirSet set;
    set.length = 10;
    set.positions = { {} };
    set.ir.assign (20, 1.0);
    set.delays = { 0.0, 0.0 };
    trimWithFade (set, 6, 3);
    ASSERT_EQ (set.length, 6);
    ASSERT_EQ (set.ir.size(), 12u);
    const std::vector<double> expected { 1.0, 1.0, 1.0, 0.5 + 0.5 * std::cos (pi / 4), 0.5, 0.5 + 0.5 * std::cos (3 * pi / 4) };
    for (int n = 0; n < 6; ++n)
    {
        EXPECT_NEAR (set.response (0, 0)[n], expected[(size_t) n], 1.0e-12) << n;
        EXPECT_NEAR (set.response (0, 1)[n], expected[(size_t) n], 1.0e-12) << n;
    }
}

TEST (HrtfPreparation, TheToolWritesASimpleFreeFieldSetTheLoaderReadsAsWritten)
{
    // A measured set at 44.1 kHz with its onsets in the samples and Data.Delay 0, as Debian's MIT file has it.
    const double measuredRate = 44100.0;
    const auto measured = makeSphere (
        256,
        [] (const SourcePosition& p, int ear, double* x)
        {
            addImpulse (x, 256, arrival (p, ear) * 44100.0 / preparedRate, shadowGain (p, ear));
            filterInPlace (x, 256, peaking (2700.0 * preparedRate / 44100.0, 1.5, 12.0));
        },
        measuredRate);

    test::SofaFixtureDirectory dir;
    const auto measuredFile = dir.directory().getChildFile ("measured.sofa");
    const auto preparedFile = dir.directory().getChildFile ("prepared.sofa");
    ASSERT_EQ (writeSofaFile (measuredFile.getFullPathName().toStdString(), sofaContentsOf (measured, simpleFreeFieldHrirAttributes())),
               "");

    PreparationReport report;
    ASSERT_EQ (prepareSofaFile (measuredFile.getFullPathName().toStdString(), preparedFile.getFullPathName().toStdString(),
                                { { "Title", "synthetic" }, { "Comment", "prepared by a test" } }, &report),
               "");

    // libmysofa accepts it as SimpleFreeFieldHRIR and finds the metadata.
    int code = 0;
    auto* sofa = mysofa_load (preparedFile.getFullPathName().toRawUTF8(), &code);
    ASSERT_NE (sofa, nullptr) << code;
    EXPECT_EQ (mysofa_check (sofa), 0);
    char history[] = "History", comment[] = "Comment";
    EXPECT_EQ (std::string (mysofa_getAttribute (sofa->attributes, history)), report.history);
    EXPECT_EQ (std::string (mysofa_getAttribute (sofa->attributes, comment)), "prepared by a test");
    mysofa_free (sofa);
    EXPECT_NE (report.history.find ("Diffuse-field equalised"), std::string::npos);

    // The loader reads 256 taps at 48 kHz with the delays as written: there is nothing left ahead of any onset to move.
    const auto loaded = SofaLoader().load (preparedFile, preparedRate);
    ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
    const auto& d = *loaded.dataset;
    EXPECT_EQ (d.conventions, "SimpleFreeFieldHRIR");
    EXPECT_EQ (d.irLength, 256);
    EXPECT_EQ (d.sampleRate, preparedRate);
    ASSERT_EQ ((int) d.measurements.size(), measured.measurementCount());

    HrirSet written;
    ASSERT_EQ (readSofaFile (preparedFile.getFullPathName().toStdString(), preparedRate, written), "");
    for (int m = 0; m < written.measurementCount(); ++m)
    {
        const auto& loadedMeasurement = d.measurements[(size_t) m];
        EXPECT_FLOAT_EQ (loadedMeasurement.delayLeft, (float) (written.delay (m, 0) / preparedRate)) << m;
        EXPECT_FLOAT_EQ (loadedMeasurement.delayRight, (float) (written.delay (m, 1) / preparedRate)) << m;
        EXPECT_EQ (loadedMeasurement.irLeft[40], (float) written.response (m, 0)[40]) << m;
        // Delay and response arrive where the measured impulse did.
        EXPECT_NEAR (arrivalTime (written.response (m, 0), 256, written.delay (m, 0)), arrival (written.positions[(size_t) m], 0), 0.1)
            << m;
    }
}

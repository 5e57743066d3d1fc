// The direct sound through the whole processor: each loudspeaker of 9.1.6 alone, every room path off, keeps the
// interaural cues of the measured responses its direction is built from, and together they sound even from the bass to
// the treble. Each test prints the table it checks.

#include "ProcessorTestSupport.h"
#include "SettledImpulseResponse.h"
#include "engine/HrirFilterSet.h"
#include "engine/SofaLoader.h"
#include "support/BandLevels.h"
#include "support/InterauralCues.h"
#include "support/SofaFixture.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int layout916 = 5;
constexpr double degrees = 180.0 / 3.141592653589793;

std::vector<float> delayedResponse (const std::vector<float>& ir, float delaySeconds)
{
    const auto buffer = makeDelayedImpulse (ir, delaySeconds, rate);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

/** A measurement's two ears as the renderer plays them: each response behind its onset delay. */
Ears delayedMeasurement (const HrtfMeasurement& m)
{
    return { delayedResponse (m.irLeft, m.delayLeft), delayedResponse (m.irRight, m.delayRight) };
}

/** The processor set up to render the direct sound of 9.1.6 alone: every room path off. */
void prepareDry916 (AurivaleAudioProcessor& p)
{
    p.setSpeakerLayout (layout916);
    for (const char* path : { "reflectionMixAmount", "earlyReflectionsAmount", "virtualReverbAmount", "roomModesAmount" })
        setParameter (p, path, 0.0f);
    p.prepareToPlay (rate, block);
}

/** The speaker's response to a unit impulse into its input once every install and pose rebuild has landed. */
Ears settledResponse (AurivaleAudioProcessor& p, size_t speaker)
{
    const int input = p.getSpeakerInputChannel ((int) speaker);
    EXPECT_GE (input, 0) << "speaker " << speaker;
    return settledImpulseResponse (p, input, block, 8 * block);
}

/** The processor set up to render the direct sound of 2.0 alone, every room path off, at a session rate. */
void prepareDryStereo (AurivaleAudioProcessor& p, double sessionRate)
{
    p.setSpeakerLayout (0);
    for (const char* path : { "reflectionMixAmount", "earlyReflectionsAmount", "virtualReverbAmount", "roomModesAmount" })
        setParameter (p, path, 0.0f);
    p.prepareToPlay (sessionRate, block);
}

/** The level of a 1 kHz tone through one input at the ears (both ears' power), in dB, once it repeats to within
    0.001 dB from one measurement to the next; NaN when it never settles. */
double settledToneLevelDb (AurivaleAudioProcessor& p, int input, double sessionRate)
{
    // 0.1 s holds a whole number of periods at every rate; the tone plays 0.2 s before it is measured.
    const auto window = (int) std::lround (0.1 * sessionRate);
    const auto lead = (int) std::lround (0.2 * sessionRate);
    double phase = 0.0;
    const auto measure = [&]
    {
        juce::MidiBuffer midi;
        std::complex<double> ears[2] {};
        for (int done = 0; done < lead + window; done += block)
        {
            auto buffer = makeHostBuffer (block);
            for (int n = 0; n < block; ++n)
                buffer.setSample (input, n, (float) (0.25 * std::sin (2.0 * 3.141592653589793 * 1000.0 * (phase + n) / sessionRate)));
            p.processBlock (buffer, midi);
            for (int n = 0; n < block; ++n)
                if (done + n >= lead && done + n < lead + window)
                    for (int ear = 0; ear < 2; ++ear)
                        ears[ear] += (double) buffer.getSample (ear, n) *
                                     std::polar (1.0, -2.0 * 3.141592653589793 * 1000.0 * (phase + n) / sessionRate);
            phase = std::fmod (phase + block, sessionRate);
        }
        const auto amplitude = [&] (int ear) { return 2.0 * std::abs (ears[ear]) / window / 0.25; };
        return 10.0 * std::log10 (amplitude (0) * amplitude (0) + amplitude (1) * amplitude (1));
    };

    double previous = 0.0, level = measure();
    const bool settled = pumpUntil (
        [&]
        {
            previous = level;
            level = measure();
            return p.isBinauralActive() && std::abs (level - previous) < 0.001;
        },
        30000);
    return settled ? level : std::numeric_limits<double>::quiet_NaN();
}

double peakOf (const Ears& ears)
{
    float peak = 0.0f;
    for (const auto* ear : { &ears.left, &ears.right })
        for (const float x : *ear)
            peak = std::max (peak, std::abs (x));
    return peak;
}
} // namespace

TEST (ProcessorDirectCues, EachSpeakerKeepsTheInterauralDelayAndLevelOfItsMeasurements)
{
    AurivaleAudioProcessor p;
    prepareDry916 (p);

    const auto loaded = SofaLoader().loadBuiltIn (rate);
    ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
    const auto& dataset = *loaded.dataset;

    std::cout << "\n  Direct sound of each 9.1.6 speaker (processor, room paths off) against the measurements its direction is built from\n"
              << "  speaker  azimuth elevation | ITD rendered  neighbours' range  | ILD rendered  neighbours' blend | nearest\n";

    int checked = 0;
    for (size_t s = 0; s < p.getSpeakerLayout().speakers.size(); ++s)
    {
        if (p.getSpeakerLayout().speakers[s].isLfe)
            continue;

        const auto ears = settledResponse (p, s);
        ASSERT_FALSE (ears.left.empty());

        // Where the renderer hears the speaker once everything has settled.
        const auto speaker = transformToHeadFrame (p.getSpeakerLayout(), p.getListenerPose()).speakers[s];
        ASSERT_TRUE (speaker.enabled) << speaker.label;
        const auto rendered = measureInterauralCues (ears.left, ears.right, rate);
        const auto renderedLevel = bandAveragedLevelDifferenceDb (ears.left, ears.right, rate);

        // The measurements the builder blends for this direction (those with a weight), each as it was measured.
        NearestDirectionList nearest;
        const int found = nearestMeasuredDirections (dataset, speaker.azimuthRad, speaker.elevationRad, nearest);
        const auto weights = computeNeighbourWeights (nearest, found, dataset.ringSpacing);
        double lowestDelay = 1.0e9, highestDelay = -1.0e9, blendedLevel = 0.0;
        for (int i = 0; i < weights.count; ++i)
        {
            if (weights.weights[(size_t) i] <= 0.0f)
                continue;
            const auto pair = delayedMeasurement (dataset.measurements[(size_t) nearest[(size_t) i].measurementIndex]);
            const auto cues = measureInterauralCues (pair.left, pair.right, rate);
            lowestDelay = std::min (lowestDelay, cues.delayMicroseconds);
            highestDelay = std::max (highestDelay, cues.delayMicroseconds);
            blendedLevel += weights.weights[(size_t) i] * bandAveragedLevelDifferenceDb (pair.left, pair.right, rate);
        }

        const auto& m = dataset.measurements[(size_t) nearest[0].measurementIndex];
        const auto closestPair = delayedMeasurement (m);
        const auto closest = measureInterauralCues (closestPair.left, closestPair.right, rate);
        const auto closestLevel = bandAveragedLevelDifferenceDb (closestPair.left, closestPair.right, rate);
        const bool onMeasurement = nearest[0].distance < 1.0e-4;

        std::cout << "  " << std::left << std::setw (7) << speaker.label << std::right << std::fixed << std::setprecision (1)
                  << std::setw (8) << speaker.azimuthRad * degrees << std::setw (10) << speaker.elevationRad * degrees << " |"
                  << std::setw (10) << rendered.delayMicroseconds << " us  " << std::setw (7) << lowestDelay << " .." << std::setw (7)
                  << highestDelay << " us |" << std::setprecision (2) << std::setw (9) << renderedLevel << " dB" << std::setw (10)
                  << blendedLevel << " dB     | (" << std::setprecision (0) << m.azimuth * degrees << ", " << m.elevation * degrees
                  << (onMeasurement ? ") measured\n" : ")\n") << std::defaultfloat;

        EXPECT_GE (rendered.delayMicroseconds, lowestDelay - 20.0) << speaker.label;
        EXPECT_LE (rendered.delayMicroseconds, highestDelay + 20.0) << speaker.label;
        EXPECT_NEAR (renderedLevel, blendedLevel, 1.0) << speaker.label;
        if (onMeasurement)
        {
            EXPECT_NEAR (rendered.delayMicroseconds, closest.delayMicroseconds, 20.0) << speaker.label;
            EXPECT_NEAR (renderedLevel, closestLevel, 1.0) << speaker.label;
        }
        ++checked;
    }
    EXPECT_EQ (checked, 15) << "every speaker of 9.1.6 but the LFE";
}

// The direct sound of the built-in set as a listener hears it on headphones: averaged over the sixteen speakers of
// 9.1.6 and both ears, every third octave from 50 Hz to 10 kHz within 3 dB of 1 kHz, and the centre speaker's bass
// as strong as its mid-range.
TEST (ProcessorDirectCues, DirectSoundIsEvenFromFiftyHertzToTenKilohertz)
{
    AurivaleAudioProcessor p;
    prepareDry916 (p);

    const std::vector<double> centres { 31.5, 40,   50,   63,   80,   100,  125,  160,  200,  250,  315,  400,   500,   630,
                                        800,  1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000 };
    const auto bandOf = [&centres] (double hz) { return (size_t) (std::find (centres.begin(), centres.end(), hz) - centres.begin()); };

    std::vector<double> average (centres.size(), 0.0), centre;
    const auto speakers = p.getSpeakerLayout().speakers;
    ASSERT_EQ (speakers.size(), 16u);
    for (size_t s = 0; s < speakers.size(); ++s)
    {
        const auto ears = settledResponse (p, s);
        ASSERT_FALSE (ears.left.empty());
        const BandLevels left (ears.left, rate), right (ears.right, rate);
        std::vector<double> both;
        for (size_t b = 0; b < centres.size(); ++b)
        {
            both.push_back (0.5 * (left.thirdOctave (centres[b]) + right.thirdOctave (centres[b])));
            average[b] += both.back() / (double) speakers.size();
        }
        if (speakers[s].label == "C")
            centre = both;
    }
    ASSERT_EQ (centre.size(), centres.size());

    const double reference = BandLevels::decibels (average[bandOf (1000)]);
    const double centreReference = BandLevels::decibels (centre[bandOf (500)]);
    std::cout << "\n  Direct sound of 9.1.6 (processor, room paths off), third octaves\n"
              << "     band | 16 speakers, both ears, re 1 kHz | centre, re its 500 Hz\n";
    for (size_t b = 0; b < centres.size(); ++b)
        std::cout << std::fixed << std::setprecision (0) << std::setw (9) << centres[b] << " |" << std::setprecision (1) << std::setw (12)
                  << BandLevels::decibels (average[b]) - reference << " dB" << std::setw (30)
                  << BandLevels::decibels (centre[b]) - centreReference << " dB\n"
                  << std::defaultfloat;

    for (size_t b = bandOf (50); b <= bandOf (10000); ++b)
        EXPECT_NEAR (BandLevels::decibels (average[b]), reference, 3.0) << centres[b] << " Hz";
    EXPECT_NEAR (BandLevels::decibels (centre[bandOf (63)]), centreReference, 3.0) << "the centre's 63 Hz against its 500 Hz";
}

TEST (ProcessorDirectCues, AToneKeepsItsLevelAtEverySessionRate)
{
    // The built-in set is resampled for every rate but its own (48 kHz): a response sampled twice as densely must not
    // sum to twice the gain.
    struct Row
    {
        double rate;
        double levelDb;
    };
    std::vector<Row> rows;
    for (const double sessionRate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        AurivaleAudioProcessor p;
        prepareDryStereo (p, sessionRate);
        ASSERT_TRUE (playSilenceUntil (
            p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF" && p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block))
            << sessionRate << " Hz: " << p.getHrtfStatusText();
        const auto level = settledToneLevelDb (p, p.getSpeakerInputChannel (0), sessionRate);
        ASSERT_TRUE (std::isfinite (level)) << sessionRate << " Hz: the tone's level never settled";
        rows.push_back ({ sessionRate, level });
    }

    const auto at48k = std::find_if (rows.begin(), rows.end(), [] (const Row& r) { return r.rate == 48000.0; })->levelDb;
    std::cout << "  1 kHz tone, front left of 2.0, dry, built-in set, relative to 48 kHz:\n";
    for (const auto& r : rows)
    {
        std::cout << "  " << std::fixed << std::setprecision (1) << std::setw (6) << r.rate / 1000.0 << " kHz  " << std::showpos
                  << std::setprecision (2) << r.levelDb - at48k << " dB" << std::noshowpos << std::defaultfloat << "\n";
        EXPECT_NEAR (r.levelDb, at48k, 0.2) << r.rate << " Hz";
    }
}

TEST (ProcessorDirectCues, ASetFarLouderThanAHeadPlaysAtTheBuiltInSetsLevelAndSaysSo)
{
    // A file whose responses are 58 dB above the built-in set's diffuse-field level.
    SofaLoader loader;
    SofaFixtureDirectory dir;
    const auto builtIn = diffuseFieldLevelDb (*loader.loadBuiltIn (rate).dataset);
    const auto unit = loader.load (dir.write ("unit.sofa", SofaFixture::sphere (1.0)), rate);
    ASSERT_NE (unit.dataset, nullptr) << unit.errorMessage;
    const auto file = dir.write ("loud_subject.sofa",
                                 SofaFixture::sphere (std::pow (10.0, (builtIn + 58.0 - diffuseFieldLevelDb (*unit.dataset)) / 20.0)));

    AurivaleAudioProcessor p;
    prepareDryStereo (p, rate);
    ASSERT_TRUE (playSilenceUntil (
        p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF" && p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block))
        << p.getHrtfStatusText();
    const auto builtInPeak = peakOf (settledResponse (p, 0));

    p.loadHrtfFileAsync (file);
    const auto ready = "Ready: " + file.getFileName();
    ASSERT_TRUE (playSilenceUntil (
        p, [&] { return p.getHrtfStatusText().startsWith (ready) && p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block))
        << p.getHrtfStatusText();
    EXPECT_EQ (p.getHrtfStatusText(), ready + " (scaled by -58 dB: its level is far from a head's)");
    const auto filePeak = peakOf (settledResponse (p, 0));

    std::cout << std::setprecision (3) << "  dry front-left render, peak of both ears: built-in set " << builtInPeak
              << ", the file 58 dB above it " << filePeak << " (" << 20.0 * std::log10 (filePeak) << " dBFS)\n"
              << std::defaultfloat;
    ASSERT_GT (builtInPeak, 0.05);
    // A pulse a few taps long holds a response's whole energy, so its peak stands higher than that of a measured
    // response of the same power; a set left 58 dB too loud would stand 800 times higher.
    EXPECT_LT (filePeak, 8.0 * builtInPeak);
    EXPECT_GT (filePeak, 0.25 * builtInPeak);
}

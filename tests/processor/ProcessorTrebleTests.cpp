// The treble of every loudspeaker is the same at every session rate and every head pose: the fractions of a sample in
// each delay (a loudspeaker's distance, each ear's onset, each reflection's path) do not dull it. Each test prints the
// table it checks: the level from 8 to 16 kHz against 0.5 to 2 kHz, per ear, at each rate against 192 kHz.

#include "ProcessorTestSupport.h"
#include "SettledImpulseResponse.h"
#include "engine/HrirFilterSet.h"
#include "engine/HrirOnset.h"
#include "engine/SofaLoader.h"
#include "support/BandLevels.h"
#include "support/RelativeDelay.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr int stereoLayout = 0;
constexpr int layout916 = 5;
constexpr double referenceRate = 192000.0;

using EarTreble = std::array<double, 2>; // left, right: 8-16 kHz against 0.5-2 kHz, dB

EarTreble trebleOf (const Ears& ears, double sampleRate)
{
    return { BandLevels (ears.left, sampleRate).trebleOverMiddleDb(), BandLevels (ears.right, sampleRate).trebleOverMiddleDb() };
}

/** 0.1 s of response, in whole host blocks. */
int responseLength (double sampleRate) { return (int) std::ceil (0.1 * sampleRate / block) * block; }

/** The processor playing the direct sound alone (reflection mix and room modes at 0, the rest as it starts), once the
    built-in set, the room and the pose rebuilds have landed. */
bool prepareDirectSound (AurivaleAudioProcessor& p, int layout, double sampleRate)
{
    p.setSpeakerLayout (layout);
    setParameter (p, "reflectionMixAmount", 0.0f);
    setParameter (p, "roomModesAmount", 0.0f);
    p.prepareToPlay (sampleRate, block);
    return playSilenceUntil (
        p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF" && p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block);
}

/** Each loudspeaker's label and treble, in the layout's order, at a session rate. */
struct LayoutTreble
{
    std::vector<juce::String> labels;
    std::vector<EarTreble> treble;
};

LayoutTreble trebleOfEveryLoudspeaker (int layout, double sampleRate)
{
    AurivaleAudioProcessor p;
    EXPECT_TRUE (prepareDirectSound (p, layout, sampleRate)) << sampleRate << " Hz: " << p.getHrtfStatusText();
    LayoutTreble result;
    for (int s = 0; s < (int) p.getSpeakerLayout().speakers.size(); ++s)
    {
        const auto ears = settledImpulseResponse (p, p.getSpeakerInputChannel (s), block, responseLength (sampleRate));
        result.labels.push_back (p.getSpeakerLayout().speakers[(size_t) s].label);
        result.treble.push_back (ears.left.empty() ? EarTreble { NAN, NAN } : trebleOf (ears, sampleRate));
    }
    return result;
}

void expectTrebleAsAtTheReferenceRate (int layout)
{
    const auto reference = trebleOfEveryLoudspeaker (layout, referenceRate);
    std::vector<LayoutTreble> atRate;
    for (const double sessionRate : { 44100.0, 48000.0 })
        atRate.push_back (trebleOfEveryLoudspeaker (layout, sessionRate));

    std::cout << "\n  Direct sound, 8-16 kHz against 0.5-2 kHz, minus the same at 192 kHz (dB, left / right)\n"
              << "  input  speaker      44.1 kHz          48 kHz\n";
    for (size_t s = 0; s < reference.treble.size(); ++s)
    {
        const auto& label = reference.labels[s];
        std::cout << std::setw (7) << s + 1 << "  " << std::left << std::setw (8) << label << std::right << std::fixed
                  << std::setprecision (2);
        for (const auto& rendered : atRate)
        {
            ASSERT_EQ (rendered.treble.size(), reference.treble.size());
            const auto& treble = rendered.treble[s];
            std::cout << std::setw (8) << treble[0] - reference.treble[s][0] << " /" << std::setw (6) << treble[1] - reference.treble[s][1];
            for (int ear = 0; ear < 2; ++ear)
                EXPECT_NEAR (treble[(size_t) ear], reference.treble[s][(size_t) ear], 0.5) << label << (ear == 0 ? ", left" : ", right");
        }
        std::cout << std::defaultfloat << "\n";
    }
}
} // namespace

TEST (ProcessorTreble, EveryLoudspeakerOfNineOneSixKeepsItsTrebleAtFortyFourAndFortyEightKilohertz)
{
    expectTrebleAsAtTheReferenceRate (layout916);
}

TEST (ProcessorTreble, StereoKeepsItsTrebleAtFortyFourAndFortyEightKilohertz) { expectTrebleAsAtTheReferenceRate (stereoLayout); }

TEST (ProcessorTreble, ATurningHeadKeepsTheTrebleOfALoudspeakerAsAtOneHundredNinetyTwoKilohertz)
{
    // The front-left loudspeaker of 2.0 while the head turns right in steps of half a degree, which takes it from -30 to
    // -42 degrees in the head's frame: each ear's onset delay moves on by a fraction of a sample at every step, and
    // the far ear's by more than a whole sample over the sweep at 44.1 kHz. Split linearly between two taps, the
    // treble pumped with each step's fraction.
    constexpr float stepDeg = 0.5f;
    constexpr int steps = 25;
    {
        const auto loaded = SofaLoader().loadBuiltIn (44100.0);
        ASSERT_NE (loaded.dataset, nullptr);
        const auto at = [&] (float yawDeg) { return interpolateHrir (*loaded.dataset, juce::degreesToRadians (-30.0f - yawDeg), 0.0f); };
        const auto moved = (at (stepDeg * (steps - 1)).delayRight - at (0.0f).delayRight) * 44100.0f;
        ASSERT_GT (std::abs (moved), 1.0f) << "the far ear's onset delay must move through a whole sample";
    }

    const auto sweep = [] (double sampleRate)
    {
        AurivaleAudioProcessor p;
        EXPECT_TRUE (prepareDirectSound (p, stereoLayout, sampleRate)) << p.getHrtfStatusText();
        const int input = p.getSpeakerInputChannel (0);
        const auto length = responseLength (sampleRate);
        // The loudspeaker has played before the first pose: the rebuild its activity asks for, which would put the
        // tracker's pose back, is over.
        settledImpulseResponse (p, input, block, length);
        EXPECT_TRUE (playSilenceUntil (
            p, [&] { return p.isPoseUpdateIdle(); }, block));

        std::vector<EarTreble> treble;
        for (int step = 0; step < steps; ++step)
        {
            HeadPoseAngles pose;
            pose.valid = true;
            pose.confidence = 1.0f;
            pose.yaw = juce::degreesToRadians (stepDeg * (float) step);
            EXPECT_TRUE (playSilenceUntil (
                p, [&] { return p.applyHeadPose (pose); }, block))
                << "step " << step;
            const auto ears = settledImpulseResponse (p, input, block, length);
            treble.push_back (ears.left.empty() ? EarTreble { NAN, NAN } : trebleOf (ears, sampleRate));
        }
        return treble;
    };

    const auto reference = sweep (referenceRate);
    const auto rendered = sweep (44100.0);
    ASSERT_EQ (rendered.size(), reference.size());
    std::cout << "\n  Front left of 2.0 as the head turns, 8-16 kHz against 0.5-2 kHz (dB, left / right)\n"
              << "    yaw        44.1 kHz          192 kHz       difference\n";
    for (size_t step = 0; step < reference.size(); ++step)
    {
        std::cout << std::fixed << std::setprecision (1) << std::setw (7) << stepDeg * (float) step << std::setprecision (2);
        for (const auto* t : { &rendered[step], &reference[step] })
            std::cout << std::setw (8) << (*t)[0] << " /" << std::setw (6) << (*t)[1];
        std::cout << std::setw (8) << rendered[step][0] - reference[step][0] << " /" << std::setw (6)
                  << rendered[step][1] - reference[step][1] << std::defaultfloat << "\n";
        for (int ear = 0; ear < 2; ++ear)
            EXPECT_NEAR (rendered[step][(size_t) ear], reference[step][(size_t) ear], 0.5)
                << stepDeg * (float) step << " degrees, " << (ear == 0 ? "left" : "right");
    }
}

TEST (ProcessorTreble, TheReflectedSoundKeepsItsTrebleAtFortyFourAndFortyEightKilohertz)
{
    // Reflection mix 100 %, the rest as the plug-in starts: the first 80 ms after an impulse into the front left of 9.1.6
    // (the early reflections, each read between two samples of its loudspeaker's line, and the start of the reverb),
    // 8-16 kHz against 0.5-2 kHz, within 1 dB of the same at 192 kHz.
    const auto wetTreble = [] (double sampleRate)
    {
        AurivaleAudioProcessor p;
        setParameter (p, "reflectionMixAmount", 100.0f);
        p.setSpeakerLayout (layout916);
        p.prepareToPlay (sampleRate, block);
        EXPECT_TRUE (playSilenceUntil (
            p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF" && p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block));

        // A burst of noise makes the loudspeaker active, so that its reflections are built; they stay built through the
        // silence that follows, which lets the reverb die away before the impulse.
        juce::MidiBuffer midi;
        auto buffer = makeHostBuffer (block);
        juce::Random random (3);
        const int input = p.getSpeakerInputChannel (0);
        for (int done = 0; done < (int) (0.1 * sampleRate); done += block)
        {
            buffer.clear();
            for (int n = 0; n < block; ++n)
                buffer.setSample (input, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
            p.processBlock (buffer, midi);
        }
        EXPECT_TRUE (playSilenceUntil (
            p, [&] { return p.isPoseUpdateIdle(); }, block));
        for (int done = 0; done < (int) (4.0 * sampleRate); done += block)
        {
            buffer.clear();
            p.processBlock (buffer, midi);
        }

        Ears ears;
        const auto length = (int) std::lround (0.08 * sampleRate);
        for (int done = 0; done < length; done += block)
        {
            buffer.clear();
            if (done == 0)
                buffer.setSample (input, 0, 1.0f);
            p.processBlock (buffer, midi);
            ears.append (buffer, std::min (block, length - done));
        }
        EXPECT_GT (ears.rms (0, ears.left.size()), 1.0e-4) << "the reflected sound must sound";
        return trebleOf (ears, sampleRate);
    };

    const auto reference = wetTreble (referenceRate);
    std::cout << "\n  Reflected sound, first 80 ms after an impulse into L of 9.1.6, 8-16 kHz against 0.5-2 kHz, minus the same at 192 kHz"
              << " (dB, left / right)\n";
    for (const double sessionRate : { 44100.0, 48000.0 })
    {
        const auto treble = wetTreble (sessionRate);
        std::cout << std::fixed << std::setprecision (2) << std::setw (10) << sessionRate / 1000.0 << " kHz" << std::setw (8)
                  << treble[0] - reference[0] << " /" << std::setw (6) << treble[1] - reference[1] << std::defaultfloat << "\n";
        for (int ear = 0; ear < 2; ++ear)
            EXPECT_NEAR (treble[(size_t) ear], reference[(size_t) ear], 1.0) << sessionRate << " Hz, " << (ear == 0 ? "left" : "right");
    }
}

TEST (ProcessorTreble, AShortAlignmentOrRouteDelayKeepsTheLoudspeakersTrebleAndDelaysItByThatMuch)
{
    // Two loudspeakers placed by hand, mirror images of each other (front left and right of 2.0), the direct sound
    // alone, an impulse into the front left's input; its alignment delay, then its route's delay, set to a few samples
    // as "Align Levels" and the routing grid set them. Against the same with no delay: the treble (8-16 kHz and 14-18 kHz,
    // each against 0.5-2 kHz) within 0.5 dB in both ears, and the whole response later by the delay, to 0.05 sample.
    // Read closer to the newest sample than the kernel reaches, half a sample took 7 dB from 14-18 kHz (4 dB from 8-16 kHz)
    // at 44.1 kHz.
    const std::vector<double> delays { 0.5, 1.5, 2.5, 3.5 };
    struct Cell
    {
        double worstDb, delayError; // the largest of each, signed
    };
    const auto trebleBands = [] (const std::vector<float>& ear, double sampleRate)
    {
        const BandLevels levels (ear, sampleRate);
        const auto middle = BandLevels::decibels (levels.meanPower (500.0, 2000.0));
        return std::array<double, 2> { BandLevels::decibels (levels.meanPower (8000.0, 16000.0)) - middle,
                                       BandLevels::decibels (levels.meanPower (14000.0, 18000.0)) - middle };
    };

    std::vector<std::vector<Cell>> columns;
    std::vector<juce::String> onsets;
    for (const double sessionRate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (testing::Message() << sessionRate << " Hz");
        AurivaleAudioProcessor p;
        ASSERT_TRUE (prepareDirectSound (p, stereoLayout, sessionRate)) << p.getHrtfStatusText();
        const auto frontLeft = p.getSpeakerLayout().speakers[0].position;
        p.setSpeakerPosition (0, frontLeft);
        p.setSpeakerPosition (1, { -frontLeft.x, frontLeft.y, frontLeft.z });
        ASSERT_TRUE (playSilenceUntil (
            p, [&] { return p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block));

        // The direct sound of a loudspeaker a few metres away lies whole in the first 2048 samples.
        const int input = p.getSpeakerInputChannel (0);
        const auto length = 4 * block;
        const auto reference = settledImpulseResponse (p, input, block, length);
        ASSERT_FALSE (reference.left.empty());
        onsets.push_back (juce::String (sessionRate / 1000.0, 1) + " kHz: left " +
                          juce::String (HrirOnset::estimate (reference.left.data(), (int) reference.left.size()), 3) + ", right " +
                          juce::String (HrirOnset::estimate (reference.right.data(), (int) reference.right.size()), 3));
        const std::array<std::array<double, 2>, 2> referenceTreble { trebleBands (reference.left, sessionRate),
                                                                     trebleBands (reference.right, sessionRate) };

        auto& matrix = p.getRoutingMatrix();
        for (const bool alignment : { true, false })
        {
            columns.emplace_back();
            for (const double delay : delays)
            {
                const auto seconds = (float) (delay / sessionRate);
                if (alignment)
                    matrix.setAlignmentDelay (0, seconds);
                else
                    matrix.setRoute (input, 0, { true, 0.0f, 0.0f, false, seconds });
                const auto ears = settledImpulseResponse (p, input, block, length);
                ASSERT_FALSE (ears.left.empty());

                Cell cell { 0.0, 0.0 };
                for (int ear = 0; ear < 2; ++ear)
                {
                    const auto& response = ear == 0 ? ears.left : ears.right;
                    const auto treble = trebleBands (response, sessionRate);
                    for (size_t band = 0; band < 2; ++band)
                    {
                        const auto db = treble[band] - referenceTreble[(size_t) ear][band];
                        EXPECT_NEAR (db, 0.0, 0.5) << (alignment ? "alignment " : "route delay ") << delay << " samples, "
                                                   << (ear == 0 ? "left" : "right") << (band == 0 ? ", 8-16 kHz" : ", 14-18 kHz");
                        cell.worstDb = std::abs (db) > std::abs (cell.worstDb) ? db : cell.worstDb;
                    }
                    const auto moved = relativeDelaySamples (response, ear == 0 ? reference.left : reference.right, sessionRate);
                    EXPECT_NEAR (moved, delay, 0.05)
                        << (alignment ? "alignment " : "route delay ") << delay << " samples, " << (ear == 0 ? "left" : "right");
                    cell.delayError = std::abs (moved - delay) > std::abs (cell.delayError) ? moved - delay : cell.delayError;
                }
                columns.back().push_back (cell);
            }
            if (alignment)
                matrix.setAlignmentDelay (0, 0.0f);
            else
                matrix.setRoute (input, 0, { true, 0.0f, 0.0f, false, 0.0f });
        }
    }

    std::cout << "\n  Front left of two mirror loudspeakers: treble against no delay, worst of both ears and of 8-16 and 14-18 kHz"
                 " (dB), and how far the response moved less the delay (samples)\n     delay";
    for (const char* title : { "44.1 kHz alignment", "route", "48 kHz alignment", "route" })
        std::cout << std::setw (20) << title;
    std::cout << "\n";
    for (size_t d = 0; d < delays.size(); ++d)
    {
        std::cout << std::fixed << std::setprecision (1) << std::setw (10) << delays[d];
        for (const auto& column : columns)
            std::cout << std::setprecision (2) << std::setw (10) << column[d].worstDb << " dB" << std::setprecision (3) << std::setw (7)
                      << column[d].delayError;
        std::cout << std::defaultfloat << "\n";
    }
    std::cout << "  Onset with no delay (samples): " << onsets[0] << "; " << onsets[1] << "\n";
}

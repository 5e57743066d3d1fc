// The direct sound through the whole processor keeps the interaural cues of the data set: each loudspeaker of 9.1.6
// alone, every room path off, against the measured responses its direction is built from. Prints the table it checks.

#include "ProcessorTestSupport.h"
#include "engine/HrirFilterSet.h"
#include "engine/SofaLoader.h"
#include "support/InterauralCues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int layout916 = 5;
constexpr double degrees = 180.0 / 3.141592653589793;

struct EarSignals
{
    std::vector<float> left, right;
};

/** The two ears' responses to a unit impulse into one input, long enough for the distance delay, the HRIR and the
    propagation filter to pass, followed by silence so the next render starts clean. */
EarSignals renderImpulse (AurivaleAudioProcessor& p, int input)
{
    juce::MidiBuffer midi;
    EarSignals ears;
    for (int b = 0; b < 12; ++b)
    {
        auto buffer = makeHostBuffer (block);
        if (b == 0)
            buffer.setSample (input, 0, 1.0f);
        p.processBlock (buffer, midi);
        if (b < 8)
        {
            ears.left.insert (ears.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
            ears.right.insert (ears.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block);
        }
    }
    return ears;
}

bool sameSignals (const EarSignals& a, const EarSignals& b)
{
    if (a.left.empty() || a.left.size() != b.left.size())
        return false;
    double difference = 0.0, energy = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        difference += std::pow ((double) a.left[i] - b.left[i], 2.0) + std::pow ((double) a.right[i] - b.right[i], 2.0);
        energy += (double) a.left[i] * a.left[i] + (double) a.right[i] * a.right[i];
    }
    return energy > 1.0e-6 && difference < 1.0e-10 * energy;
}

std::vector<float> delayedResponse (const std::vector<float>& ir, float delaySeconds)
{
    const auto buffer = makeDelayedImpulse (ir, delaySeconds, rate);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

/** The measured pairs nearest the direction, blended by the weights the data set's neighbourhood gives them: for a
    direction on a measurement that measurement alone, between rings the blend every renderer of this data set uses. */
EarSignals measuredBlend (const HrtfDataset& dataset, float azimuth, float elevation)
{
    NearestDirectionList nearest;
    const int found = nearestMeasuredDirections (dataset, azimuth, elevation, nearest);
    const auto weights = computeNeighbourWeights (nearest, std::min (found, dataset.neighbourCount), dataset.ringSpacing);

    EarSignals blend;
    for (int i = 0; i < weights.count; ++i)
    {
        const auto& m = dataset.measurements[(size_t) nearest[(size_t) i].measurementIndex];
        const auto left = delayedResponse (m.irLeft, m.delayLeft);
        const auto right = delayedResponse (m.irRight, m.delayRight);
        blend.left.resize (std::max (blend.left.size(), left.size()), 0.0f);
        blend.right.resize (std::max (blend.right.size(), right.size()), 0.0f);
        for (size_t n = 0; n < left.size(); ++n)
            blend.left[n] += weights.weights[(size_t) i] * left[n];
        for (size_t n = 0; n < right.size(); ++n)
            blend.right[n] += weights.weights[(size_t) i] * right[n];
    }
    return blend;
}
} // namespace

TEST (ProcessorDirectCues, EachSpeakerKeepsTheInterauralDelayAndLevelOfItsMeasurements)
{
    AurivaleAudioProcessor p;
    p.setSpeakerLayout (layout916);
    for (const char* path : { "reflectionMixAmount", "earlyReflectionsAmount", "virtualReverbAmount", "roomModesAmount" })
        setParameter (p, path, 0.0f);
    p.prepareToPlay (rate, block);

    const auto loaded = SofaLoader().loadBuiltIn (rate);
    ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
    const auto& dataset = *loaded.dataset;

    std::cout << "\n  Direct sound of each 9.1.6 speaker (processor, room paths off) against the data set\n"
              << "  speaker  azimuth elevation | ITD rendered  measured  nearest | ILD rendered measured nearest\n";

    int checked = 0;
    for (size_t s = 0; s < p.getSpeakerLayout().speakers.size(); ++s)
    {
        if (p.getSpeakerLayout().speakers[s].isLfe)
            continue;

        const int input = p.getSpeakerInputChannel ((int) s);
        ASSERT_GE (input, 0) << "speaker " << s;

        // Filter installs and pose rebuilds land in the background: the render counts once it repeats exactly, both
        // times through an installed set (until then the downmix fallback plays).
        EarSignals previous, ears;
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                const bool binaural = p.isBinauralActive();
                previous = std::move (ears);
                ears = renderImpulse (p, input);
                if (! binaural)
                    ears = {};
                return sameSignals (previous, ears);
            },
            30000))
            << "speaker " << s << ": the rendered response never settled";

        // Where the renderer hears the speaker once everything has settled.
        const auto speaker = transformToHeadFrame (p.getSpeakerLayout(), p.getListenerPose()).speakers[s];
        ASSERT_TRUE (speaker.enabled) << speaker.label;

        const auto rendered = measureInterauralCues (ears.left, ears.right, rate);
        const auto blend = measuredBlend (dataset, speaker.azimuthRad, speaker.elevationRad);
        const auto measured = measureInterauralCues (blend.left, blend.right, rate);

        NearestDirectionList nearest;
        nearestMeasuredDirections (dataset, speaker.azimuthRad, speaker.elevationRad, nearest);
        const auto& m = dataset.measurements[(size_t) nearest[0].measurementIndex];
        const auto closest =
            measureInterauralCues (delayedResponse (m.irLeft, m.delayLeft), delayedResponse (m.irRight, m.delayRight), rate);

        std::cout << "  " << std::left << std::setw (7) << speaker.label << std::right << std::fixed << std::setprecision (1)
                  << std::setw (8) << speaker.azimuthRad * degrees << std::setw (10) << speaker.elevationRad * degrees << " |"
                  << std::setw (10) << rendered.delayMicroseconds << " us" << std::setw (7) << measured.delayMicroseconds << " us"
                  << std::setw (7) << closest.delayMicroseconds << " us |" << std::setprecision (2) << std::setw (9) << rendered.levelDb
                  << " dB" << std::setw (6) << measured.levelDb << " dB" << std::setw (6) << closest.levelDb << " dB  ("
                  << std::setprecision (0) << m.azimuth * degrees << ", " << m.elevation * degrees << ")\n"
                  << std::defaultfloat;

        EXPECT_NEAR (rendered.delayMicroseconds, measured.delayMicroseconds, 20.0) << speaker.label;
        EXPECT_NEAR (rendered.levelDb, measured.levelDb, 1.0) << speaker.label;
        ++checked;
    }
    EXPECT_EQ (checked, 15) << "every speaker of 9.1.6 but the LFE";
}

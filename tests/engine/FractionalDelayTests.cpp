// Delays that fall between samples keep the treble: a loudspeaker's sound does not depend on its distance to a
// fraction of a millimetre, on each ear's onset delay or on the session's rate.

#include "engine/BinauralRenderer.h"
#include "engine/DelayLines.h"
#include "engine/FractionalDelay.h"
#include "support/BandLevels.h"
#include "support/SyntheticHrtf.h"
#include "support/SyntheticHrtfRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iomanip>
#include <iostream>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr double twoPiD = 6.283185307179586;

/** A line kernel's gain at a frequency (in cycles per sample). */
double kernelGainDb (const FractionalDelay::Kernel& kernel, double cyclesPerSample)
{
    std::complex<double> h;
    for (int k = 0; k < kernel.count; ++k)
        h += (double) kernel.taps[k] * std::polar (1.0, -twoPiD * cyclesPerSample * (kernel.first + k));
    return 20.0 * std::log10 (std::abs (h));
}
} // namespace

TEST (FractionalDelay, LineKernelsAreFlatToSixteenKilohertzAtEveryFraction)
{
    // 16 kHz at 44.1 kHz is 0.363 of the rate; linear interpolation loses 6.3 dB there halfway between two samples.
    // Fractions on the table's entries and between them.
    for (int i = 0; i <= 1000; ++i)
    {
        const auto fraction = (float) i / 1001.0f;
        const auto kernel = FractionalDelay::lineKernel (fraction, FractionalDelay::reach);
        ASSERT_EQ (kernel.count, FractionalDelay::maxTaps);
        double sum = 0.0;
        for (int k = 0; k < kernel.count; ++k)
            sum += kernel.taps[k];
        ASSERT_NEAR (sum, 1.0, 1.0e-5) << "fraction " << fraction << ": unit gain at 0 Hz";
        for (double f = 0.0; f <= 16000.0 / 44100.0; f += 0.01)
            ASSERT_NEAR (kernelGainDb (kernel, f), 0.0, 0.25) << "fraction " << fraction << ", " << f * 44100.0 << " Hz at 44.1 kHz";
    }
}

TEST (FractionalDelay, AGlidingReadMovesSmoothlyThroughEveryFractionAndEveryKernelLength)
{
    // A delay gliding from half a sample to eight, in steps of a thousandth of a sample, over a smooth signal: each read
    // moves on from the last by no more than the signal itself moves in that time, also where the kernel lengthens as
    // more samples lie after the read point (at whole-sample delays below the kernel's reach).
    constexpr int length = 64, newest = 40;
    std::vector<float> line ((size_t) length, 0.0f);
    const auto signal = [] (double t) { return std::sin (twoPiD * 0.05 * t) + 0.5 * std::sin (twoPiD * 0.13 * t + 1.0); };
    for (int n = 0; n <= newest; ++n)
        line[(size_t) n] = (float) signal (n);

    const double step = 0.001;
    const double steepest = twoPiD * 0.05 + 0.5 * twoPiD * 0.13; // the signal's largest slope, per sample
    float previous = DelayLines::read (line.data(), length, DelayLines::behind ((double) newest, 0.5, length));
    for (double delay = 0.5 + step; delay <= 8.0; delay += step)
    {
        const auto value = DelayLines::read (line.data(), length, DelayLines::behind ((double) newest, delay, length));
        ASSERT_LT (std::abs (value - previous), 1.2 * steepest * step + 1.0e-5) << delay << " samples behind";
        previous = value;
    }
}

TEST (FractionalDelay, ASourceHalfwayBetweenSamplesKeepsItsResponsesBands)
{
    // A loudspeaker whose onset delay (in the impulse response) and travel time (in the renderer's delay line) both
    // lie halfway between two samples: every third octave from 1 to 16 kHz within 0.5 dB of the response's own. Split
    // linearly over two taps, each half-sample delay alone took 5.3 dB from 14 kHz at 44.1 kHz.
    const std::vector<double> centres { 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000 };
    std::cout << "  third octaves of a source with half-sample onset and travel, against its response's own (dB)\n     band";
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        std::cout << std::setw (10) << rate / 1000.0 << " kHz";
    std::cout << "\n";

    std::vector<std::vector<double>> table;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz");
        SyntheticMeasurement front;
        front.delayLeftSeconds = front.delayRightSeconds = (float) (20.5 / rate);
        const auto dataset = makeSyntheticHrtf ({ front }, 8, rate);

        const auto distance = (float) (300.5 * 343.0 / rate);
        BinauralRenderer renderer;
        renderer.prepare (rate, 256);
        ASSERT_TRUE (renderer.installFilterSet (*dataset, makeHeadFrameLayout ({ makeHeadFrameSource (0.0f, 0.0f, distance) }), true, 1));
        const auto travel = renderer.getTargetDelaySamples (0);
        ASSERT_NEAR (travel - std::floor (travel), 0.5, 0.01);

        const auto out = renderInBlocks (renderer, makeImpulseFeeds (1, 8192), 1, 256);
        auto own = unitImpulseAsInstalled (8, rate);
        for (auto& x : own)
            x *= std::clamp (2.0f / distance, 0.25f, 4.0f);

        const BandLevels rendered (out.left, rate), reference (own, rate);
        table.emplace_back();
        for (const double centre : centres)
        {
            table.back().push_back (BandLevels::decibels (rendered.thirdOctave (centre)) -
                                    BandLevels::decibels (reference.thirdOctave (centre)));
            EXPECT_NEAR (table.back().back(), 0.0, 0.5) << centre << " Hz";
        }
        EXPECT_EQ (out.left, out.right);
    }
    for (size_t b = 0; b < centres.size(); ++b)
    {
        std::cout << std::setw (9) << centres[b];
        for (const auto& column : table)
            std::cout << std::fixed << std::setprecision (2) << std::setw (14) << column[b] << std::defaultfloat;
        std::cout << "\n";
    }
}

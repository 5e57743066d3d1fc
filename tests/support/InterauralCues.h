#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace arv::test
{
struct InterauralCues
{
    double delayMicroseconds = 0.0; // positive when the right ear lags (a source on the left)
    double levelDb = 0.0;           // left over right
};

/** The two ears' delay difference from the peak of their cross-correlation within +-1 ms, refined between lags by a
    parabola through the peak and its neighbours, and their level difference from the ears' energies. */
inline InterauralCues measureInterauralCues (const std::vector<float>& left, const std::vector<float>& right, double sampleRate)
{
    const int maxLag = (int) std::lround (0.001 * sampleRate);
    const int n = (int) std::min (left.size(), right.size());
    std::vector<double> correlation ((size_t) (2 * maxLag + 1), 0.0);
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double sum = 0.0;
        for (int i = std::max (0, -lag); i < n && i + lag < n; ++i)
            sum += (double) left[(size_t) i] * right[(size_t) (i + lag)];
        correlation[(size_t) (lag + maxLag)] = sum;
    }

    const auto peak = (int) (std::max_element (correlation.begin(), correlation.end()) - correlation.begin());
    double offset = 0.0;
    if (peak > 0 && peak + 1 < (int) correlation.size())
    {
        const double a = correlation[(size_t) peak - 1];
        const double b = correlation[(size_t) peak];
        const double c = correlation[(size_t) peak + 1];
        const double curvature = a - 2.0 * b + c;
        if (curvature < 0.0)
            offset = 0.5 * (a - c) / curvature;
    }

    double energyLeft = 0.0, energyRight = 0.0;
    for (int i = 0; i < n; ++i)
    {
        energyLeft += (double) left[(size_t) i] * left[(size_t) i];
        energyRight += (double) right[(size_t) i] * right[(size_t) i];
    }

    return { 1.0e6 * ((double) (peak - maxLag) + offset) / sampleRate,
             10.0 * std::log10 (std::max (energyLeft, 1.0e-30) / std::max (energyRight, 1.0e-30)) };
}

/** The ears' level difference (left over right, dB) averaged over the third octaves from 200 Hz to 16 kHz. The energy
    ratio of measureInterauralCues is decided by the band that holds most of the energy (the treble, for a
    diffuse-field equalised set), so a colouration both ears share moves it; this one stays where it is. */
inline double bandAveragedLevelDifferenceDb (const std::vector<float>& left, const std::vector<float>& right, double sampleRate)
{
    constexpr int order = 14;
    constexpr int size = 1 << order;
    juce::dsp::FFT fft (order);
    const auto spectrum = [&fft] (const std::vector<float>& x)
    {
        std::vector<float> data ((size_t) 2 * size, 0.0f);
        std::copy_n (x.begin(), std::min (x.size(), (size_t) size), data.begin());
        fft.performFrequencyOnlyForwardTransform (data.data());
        return data;
    };
    const auto l = spectrum (left);
    const auto r = spectrum (right);

    double sum = 0.0;
    int bands = 0;
    for (double centre = 200.0; centre < 16500.0; centre *= std::pow (2.0, 1.0 / 3.0), ++bands)
    {
        double el = 0.0, er = 0.0;
        for (int k = (int) std::ceil (centre * std::pow (2.0, -1.0 / 6.0) * size / sampleRate);
             k <= size / 2 && k * sampleRate / size < centre * std::pow (2.0, 1.0 / 6.0); ++k)
        {
            el += (double) l[(size_t) k] * l[(size_t) k];
            er += (double) r[(size_t) k] * r[(size_t) k];
        }
        sum += 10.0 * std::log10 (std::max (el, 1.0e-30) / std::max (er, 1.0e-30));
    }
    return sum / std::max (bands, 1);
}
} // namespace arv::test

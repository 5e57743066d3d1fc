#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace arv::test
{
/**
    How many samples (to a small fraction of one) `later` lies behind `earlier`, two responses of the same sound: the
    slope of the phase of their cross-spectrum from loHz to hiHz, each bin weighted by its magnitude. Where the two
    differ by a delay alone it is that delay at every frequency; a response dulled or sharpened on its way keeps the
    delay its phase gives it. The band must keep the phase within half a turn: hiHz below rate / (2 |delay|).
*/
inline double relativeDelaySamples (const std::vector<float>& later, const std::vector<float>& earlier, double sampleRate,
                                    double loHz = 500.0, double hiHz = 4000.0, int order = 15)
{
    const int size = 1 << order;
    juce::dsp::FFT fft (order);
    const auto spectrum = [&] (const std::vector<float>& x)
    {
        std::vector<float> data ((size_t) 2 * (size_t) size, 0.0f);
        std::copy_n (x.begin(), std::min (x.size(), (size_t) size), data.begin());
        fft.performRealOnlyForwardTransform (data.data(), true);
        return data;
    };
    const auto a = spectrum (later), b = spectrum (earlier);

    double weighted = 0.0, weights = 0.0;
    const double binHz = sampleRate / (double) size;
    for (int k = std::max (1, (int) std::ceil (loHz / binHz)); k * binHz < hiHz && k < size / 2; ++k)
    {
        const std::complex<double> x (a[(size_t) 2 * (size_t) k], a[(size_t) 2 * (size_t) k + 1]);
        const std::complex<double> y (b[(size_t) 2 * (size_t) k], b[(size_t) 2 * (size_t) k + 1]);
        const auto cross = x * std::conj (y);
        const auto w = std::abs (cross);
        if (! (w > 0.0))
            continue;
        const double radiansPerSample = 2.0 * 3.141592653589793 * (double) k / (double) size;
        weighted += w * -std::arg (cross) / radiansPerSample;
        weights += w;
    }
    return weights > 0.0 ? weighted / weights : 0.0;
}
} // namespace arv::test

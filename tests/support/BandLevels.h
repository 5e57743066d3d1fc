#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace arv::test
{
/** A response's power spectrum, finely sampled (the response zero-padded to 2^order samples), and its mean power over
    frequency bands: equal in every band for a flat response. */
class BandLevels
{
public:
    BandLevels (const std::vector<float>& response, double sampleRate, int order = 15)
        : binHz (sampleRate / (double) (1 << order))
        , nyquist (0.5 * sampleRate)
        , magnitudes ((size_t) 2 << order, 0.0f)
    {
        juce::dsp::FFT fft (order);
        std::copy_n (response.begin(), std::min (response.size(), (size_t) 1 << order), magnitudes.begin());
        fft.performFrequencyOnlyForwardTransform (magnitudes.data());
    }

    /** The mean power of the bins from loHz up to (not including) hiHz; 0 for a band with none. */
    double meanPower (double loHz, double hiHz) const
    {
        double sum = 0.0;
        int bins = 0;
        for (int k = (int) std::ceil (loHz / binHz); k * binHz < std::min (hiHz, nyquist); ++k, ++bins)
            sum += (double) magnitudes[(size_t) k] * magnitudes[(size_t) k];
        return bins > 0 ? sum / bins : 0.0;
    }

    /** The mean power over the third octave around a centre frequency. */
    double thirdOctave (double centreHz) const
    {
        return meanPower (centreHz * std::pow (2.0, -1.0 / 6.0), centreHz * std::pow (2.0, 1.0 / 6.0));
    }

    /** The treble from 8 to 16 kHz against the middle from 0.5 to 2 kHz, in dB: what a duller response loses. */
    double trebleOverMiddleDb() const { return decibels (meanPower (8000.0, 16000.0)) - decibels (meanPower (500.0, 2000.0)); }

    static double decibels (double power) { return 10.0 * std::log10 (std::max (power, 1.0e-30)); }

private:
    double binHz, nyquist;
    std::vector<float> magnitudes;
};
} // namespace arv::test

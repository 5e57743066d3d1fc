#pragma once

#include <cmath>

/**
    Where a head-related impulse response begins. The SOFA loader takes what lies ahead of it out of the samples into
    the measurement's onset delay, and the build tool that prepares the built-in set aligns its responses by it, so the
    two must agree on it. Header only and free of JUCE: the build tool compiles it without the engine library.
*/
namespace arv
{
struct HrirOnset
{
    /** The onset is where a response first reaches this share of its peak magnitude (-20 dB): above the noise floor
        before the sound arrives in any usable measurement, and below the first peak of even a far ear's shadowed,
        dull response. */
    static constexpr double threshold = 0.1;

    /** Time a response keeps ahead of its onset when its lead-in moves into the delay: a band-limited onset starts
        to rise a few samples before it reaches the threshold, and that rise belongs to the response. */
    static constexpr double preRollSeconds = 0.0005;

    /** Where a prepared set (the built-in one) puts its onsets: half the pre-roll in, so that the loader finds nothing
        to move in it at any rate it is resampled to, however the onset estimate shifts with the resampling. */
    static constexpr double preparedOnsetSeconds = 0.5 * preRollSeconds;

    /** The pre-roll in samples at a rate (24 at 48 kHz). */
    static double preRollSamples (double sampleRate) noexcept { return preRollSeconds * sampleRate; }

    /** Any thread. The onset in samples, to a fraction of a sample: the first sample whose magnitude reaches the
        threshold share of the peak, moved back towards the one before it by linear interpolation of the magnitudes.
        0 for a silent response or one that is not finite. */
    template <typename Sample> static double estimate (const Sample* ir, int length) noexcept
    {
        double peak = 0.0;
        for (int n = 0; n < length; ++n)
            peak = std::fmax (peak, std::fabs ((double) ir[n]));
        if (! (peak > 0.0) || ! std::isfinite (peak))
            return 0.0;

        const double level = threshold * peak;
        for (int n = 0; n < length; ++n)
        {
            const double here = std::fabs ((double) ir[n]);
            if (here < level)
                continue;
            if (n == 0)
                return 0.0;
            const double before = std::fabs ((double) ir[n - 1]);
            return (double) (n - 1) + (level - before) / (here - before);
        }
        return 0.0;
    }

    /** Any thread. How many whole samples lie ahead of the response's onset beyond the pre-roll: what can leave the
        samples for the delay. Whole samples only, so that delay and response together stay the same sound. */
    template <typename Sample> static int leadInSamples (const Sample* ir, int length, double sampleRate) noexcept
    {
        const double leadIn = std::floor (estimate (ir, length) - preRollSamples (sampleRate));
        return leadIn > 0.0 && leadIn < (double) length ? (int) leadIn : 0;
    }
};
} // namespace arv

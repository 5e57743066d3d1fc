#pragma once

namespace arv
{
/**
    Kernels for reading a signal between its samples without dulling it.

    Interpolating linearly between two neighbouring samples is a low-pass whose depth depends on the fraction: halfway
    between two samples its gain is cos (pi f / fs), -5.3 dB at 14 kHz and 44.1 kHz. Every delay a listener hears (a
    loudspeaker's distance, an ear's onset, a reflection's path, a route's delay) falls somewhere between two samples,
    so with linear reads the treble would follow each delay's distance to a fraction of a millimetre, every head turn,
    and the session's rate. These kernels are Kaiser-windowed sincs, normalised to unit gain at 0 Hz:

    - line kernels, for delay lines read on the audio thread: eight taps, four either side of the read point, flat
      within 0.25 dB to 16 kHz at 44.1 kHz (0.36 of the rate) whatever the fraction. They come from a table of 256
      fractions made when the module loads, blended between neighbouring entries, so that a delay that glides changes
      its kernel smoothly and a delay at rest reads with the kernel it glided into. A read less than four samples
      behind the newest sample has fewer samples after it: its kernel keeps to those, down to linear interpolation
      less than one sample behind it, which dulls the treble as linear reads do. So the short delays a listener hears (a
      loudspeaker's alignment, a route's delay) are read further back: the routing matrix's feeds run reach - 1
      samples behind them, and each loudspeaker's travel time takes that back.
    - build kernels, for impulse responses made off the audio thread: 32 taps for the exact fraction, flat within
      0.1 dB to 20 kHz at 44.1 kHz.

    Halfway between two samples a symmetric kernel must fall to nothing at half the rate: what is lost lies above those
    figures, where a 44.1 kHz session holds little that anyone hears. A fraction of 0 is a single tap of 1, so a delay
    of whole samples stays an exact copy.
*/
struct FractionalDelay
{
    /** Line kernels: taps on either side of the read point. */
    static constexpr int reach = 4;
    static constexpr int maxTaps = 2 * reach;

    /** Build kernels: taps on either side of the read point. */
    static constexpr int buildReach = 16;
    static constexpr int buildTaps = 2 * buildReach;

    /** A line kernel: taps[k] weighs the sample at (the read point's sample) + first + k, for k < count. */
    struct Kernel
    {
        float taps[maxTaps];
        int first;
        int count;
    };

    /** Any thread, real-time safe: the kernel for reading `fraction` (0 <= fraction < 1) of the way from a sample to the
        next, with `after` samples (1 .. reach; clamped) written after that sample. */
    static Kernel lineKernel (float fraction, int after) noexcept;

    /** Any thread, real-time safe: the build kernel for `fraction` (0 <= fraction <= 1): taps[k] (buildTaps of them)
        weighs the sample at (the read point's sample) - buildReach + 1 + k. */
    static void buildKernel (double fraction, float* taps) noexcept;
};
} // namespace arv

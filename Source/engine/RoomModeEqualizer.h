#pragma once

#include "RoomResponseSnapshot.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

namespace arv
{
/**
    Gives the binaural direct sound the low-frequency colouring of the modelled room: eight peaking
    sections (Q 1/sqrt 2) between 20 and 500 Hz. The wanted response at each centre frequency is the
    room response there, scaled by amount / 3, and 0 dB at the centres above a maximum frequency.

    Neighbouring sections overlap strongly (0.66 octave apart), so a section's gain is not the
    response at its centre. The gains are therefore solved, as accurate graphic equalisers do: the
    sections' interaction at the eight centres (each section's dB response there per dB of its own
    gain) is a small linear system, inverted once per sample rate; each block solves it for the
    wanted response and then refines once with the cascade's exact response at the solved gains.
    Where that needs more than the section limits allow, the gains are drawn toward the uncoupled
    design (each section at its own centre's value) until they fit, and further while the strongest
    wanted deviation is still missed.
    Gains, amount and maximum frequency glide with a 20 ms per-block smoothing.
*/
class RoomModeEqualizer
{
public:
    static constexpr int numSections = 8;

    /**
        Range of each section's applied gain. The modelled response can swing by tens of dB at a
        mode or a cancellation; a peaking boost beyond +12 dB would mostly eat the direct path's
        headroom, and a notch deeper than -18 dB adds nothing audible, so both ends are limited.
    */
    static constexpr float minSectionGainDb = -18.0f;
    static constexpr float maxSectionGainDb = 12.0f;

    RoomModeEqualizer();

    /** Prepare path (processor's prepare): sets the rate (at least 1000 Hz), then resets. Targets stay. */
    void prepare (double sampleRate);

    /** Prepare path: clears filter states and smoothed values; the signal passes unchanged. */
    void reset() noexcept;

    /** Audio thread: 0..3, where 3 applies the full modelled response. NaN keeps the previous target. */
    void setAmount (float amount) noexcept;

    /** Audio thread: 20..500 Hz; sections above it glide to 0 dB. NaN keeps the previous target. */
    void setMaxFrequency (float hz) noexcept;

    /**
        Room-model or message thread: each section's target becomes the mean of the snapshot's valid
        curves at its centre frequency (0 dB when none is valid). A non-finite value leaves that
        section's previous target in place. Never waits on the audio thread.
    */
    void setResponse (const RoomResponseSnapshot& snapshot) noexcept;

    /** Audio thread: filters channels 0 and 1 in place over startSample .. startSample + numSamples - 1. */
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    /** Centre frequency of section i: 20 * 25^(i / 7) Hz. */
    static float centreFrequency (int section) noexcept;

    /** Any thread: the target gain of a section as last set by setResponse, in dB. */
    float getTargetDb (int section) const noexcept;

    /** Audio thread (or tests): the smoothed gain a section currently applies, in dB. */
    float getSmoothedGainDb (int section) const noexcept;

    /**
        Any thread (pure): the section gains, each within the section limits, whose cascade's
        response at the eight centres best meets wantedDb (dB at each centre) at this sample rate.
        Sections at or above 0.4 fs cannot shape anything and stay at 0 dB.
    */
    std::array<float, numSections> solveSectionGains (const std::array<float, numSections>& wantedDb) const noexcept;

    /** A peaking section's normalised coefficients, in double precision for the gain solve. */
    struct SectionDesign
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    /** Any thread (pure): the cascade's response in dB at frequency hz with these section gains. */
    double cascadeResponseDb (const std::array<float, numSections>& gainsDb, double hz) const noexcept;

private:
    // The sections filter in double precision. Their poles sit within a few thousandths of the unit circle (at 192 kHz,
    // a 20 Hz cosine differs from 1 by two millionths, a few single-precision steps): in single precision the cosine
    // moves the centre and the recursion's rounding returns amplified, as noise 50 to 70 dB below the signal.
    struct Section
    {
        float centreHz = 0.0f;
        double cosW = 1.0;  // cos (2 pi f / fs)
        double alpha = 0.0; // sin (2 pi f / fs) / sqrt 2
        float gainDb = 0.0f;
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        std::array<double, 2> s1 {}, s2 {}; // per output channel
    };

    bool eightLanes = false; // the sections run four to a register (prepare asks the processor)

    void updateCoefficients (Section& section) noexcept;
    void runSections (float* left, float* right, int numSamples) noexcept;
    void buildInteraction() noexcept;

    /** The gains whose cascade meets wanted (dB per centre) exactly, limits aside: linear solve, then one refinement. */
    std::array<double, numSections> solveExactly (const std::array<double, numSections>& wanted) const noexcept;

    /** The cascade's response in dB at each centre (sections that cannot shape anything left out). */
    std::array<double, numSections> centreResponsesDb (const std::array<double, numSections>& gains) const noexcept;

    /** Response in dB at centre k of one section at gainDb (the filter design in double precision). */
    double sectionResponseDb (int section, double gainDb, int centre) const noexcept;

    /** The peaking designs of the sections at these gains (the ones that cannot shape anything left unset), and the
        cascade's response in dB at one centre from them: a response costs one design per section, not one per
        section and centre. */
    using SectionDesigns = std::array<SectionDesign, numSections>;
    SectionDesigns designSections (const std::array<double, numSections>& gains) const noexcept;
    double responseAtCentreDb (const SectionDesigns& designs, int centre) const noexcept;

    double sampleRate = 48000.0;
    std::array<Section, numSections> sections;

    // e^(-j w) and e^(-j 2w) at each centre, for evaluating responses there.
    std::array<double, numSections> centreCos1 {}, centreSin1 {}, centreCos2 {}, centreSin2 {};
    std::array<double, numSections> sectionAlpha {}; // sin (w) / sqrt 2 at each centre

    // Inverse of the interaction matrix over the sections that can shape the response (the rest
    // have zero rows and columns), and which sections those are.
    std::array<std::array<double, numSections>, numSections> inverseInteraction {};
    std::array<bool, numSections> solvable {};

    // The last wanted response and its solution: a steady response costs no solve.
    std::array<float, numSections> lastWantedDb {};
    std::array<float, numSections> solvedGainDb {};
    std::array<std::atomic<float>, numSections> targetDb;

    float amountTarget = 0.0f;
    float smoothedAmount = 0.0f;
    float maxFrequencyTarget = 300.0f;
    float smoothedMaxFrequency = 300.0f;
};
} // namespace arv

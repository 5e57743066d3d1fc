#pragma once

#include "Float4.h"
#include "RoomMaterials.h"
#include "ThreadHandOff.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace arv
{
constexpr int lateReverbBandCount = 4;
constexpr int lateReverbLinesPerBand = 8;
constexpr int lateReverbLineCount = lateReverbBandCount * lateReverbLinesPerBand;

/** Base length of each line of a band in milliseconds; band b adds 1.37 * b ms so the bands never share a length. */
extern const std::array<float, lateReverbLinesPerBand> lateReverbBaseDelaysMs;

/** Band edges in Hz: band 0 = 20..180, 1 = 180..700, 2 = 700..2800, 3 = 2800..20000. */
extern const std::array<float, lateReverbBandCount + 1> reverbBandEdgesHz;

bool isPrime (int n) noexcept;

/** Smallest prime >= max (2, n). Prime line lengths keep the echo densities of the lines from lining up. */
int nextPrime (int n) noexcept;

/** In-place 8-point Walsh-Hadamard transform scaled to be orthonormal (so applying it twice is the identity). */
void hadamard8 (float* values) noexcept;

/** 0 for infinities, NaN and magnitudes below 1e-20, else x: keeps decaying tails out of denormal arithmetic. */
float flushDenormal (float x) noexcept;

/**
    One late-reverberation generator: a feedback delay network in four frequency bands, each band
    eight prime-length lines with an orthonormal Hadamard feedback matrix, so the tail follows the
    room's RT60 in every octave.

    The input is split into the bands by fourth-order Butterworth low/high-pass pairs at 180, 700
    and 2800 Hz. The bands run through separate networks whose outputs are uncorrelated, so it is
    their powers that add, and a Butterworth pair sums to flat power; its 24 dB per octave skirts
    keep a slow band from holding up the tail of the next octave. Each band spans two octaves of
    the room's table (63 + 125 Hz, 250 + 500, 1k + 2k, 4k + 8k): every line carries a first-order
    tilt whose loss per pass gives each of the band's two octaves its own decay time.

    It takes one mono send and adds a decorrelated stereo pair and, on request, eight directional
    outputs (Hadamard combinations of the lines) that the bank renders binaurally.

    A block is worked band by band, the eight lines of a band side by side (LateReverbBandKernel.h):
    each line is read and written where it stands, so a stretch in which no line wraps is plain
    memory on both sides. Decaying tails are kept out of denormal arithmetic by running in
    flush-to-zero mode rather than by testing every state; a broken input sample is stopped at the
    cut filters, and a network that overflowed all the same starts afresh.

    Threads: the decay times and the band gains each pass behind their own sequence counter.
    Decay times: one writer thread at a time (the bank writes them from the thread that prepares or
    processes it, never concurrently). Band gains: the room-model and message threads, taking turns
    on the counter. Everything else runs on the audio thread, except prepare.
*/
class LateReverb
{
public:
    LateReverb();

    /** Set-up thread, never while process runs. Sizes the lines; decay times must be set again afterwards. */
    void prepare (double sampleRate, int blockSize);

    /** Set-up thread or audio thread. Clears every line and filter; the published values are taken again on the next block. */
    void reset() noexcept;

    /**
        One writer thread at a time (see the class note). Returns false and changes nothing when the
        unit is not prepared, the set is not valid or a band value is not finite.
    */
    bool setDecayTimes (const Rt60Set& rt60) noexcept;

    /** Room-model or message thread. Each gain stored as max (g, 0); a set with a non-finite gain is ignored. */
    void setBandGains (const float gains[lateReverbBandCount]) noexcept;

    /** Audio thread. Amount 0..3, damping 0..1, maximum frequency 20..500 Hz; non-finite values are ignored. */
    void setModalShaping (float amount, float damping, float maximumFrequencyHz) noexcept;

    /** Audio thread (every block) and set-up. Clamped to the rate; changes under 0.01 Hz are ignored. */
    void setCutoffs (float lowCutHz, float highCutHz) noexcept;

    /** Audio thread. 0..1; a non-finite value is ignored. */
    void setWetLevel (float level) noexcept;

    /**
        Audio thread. Adds the reverb of input (may be null: no input) into channels 0 and 1 of stereoOut
        and, when directionalOut has at least 8 channels, into its channels 0..7, from sample 0.
    */
    void process (const float* input, juce::AudioBuffer<float>& stereoOut, int numSamples,
                  juce::AudioBuffer<float>* directionalOut) noexcept;

    /**
        Audio thread. Exactly what process does to the unit, without producing its outputs: for a unit whose output
        nobody hears at the moment but whose tail must keep running.
    */
    void processUnheard (const float* input, int numSamples) noexcept;

    /**
        Audio thread. process (outputs left out when stereoOut is null), with the split of the input into the four
        bands taken from splitSource when that unit split input in this block and its input filters started the
        block exactly where this unit's do (it then split exactly what this unit would have): units fed one send
        share that work. splitSource may be null.
    */
    void processSharingSplit (const float* input, juce::AudioBuffer<float>* stereoOut, int numSamples,
                              juce::AudioBuffer<float>* directionalOut, const LateReverb* splitSource) noexcept;

    /** Audio thread: whether this unit's input filters (cut filters, band split and their smoothing) are in exactly
        the state of the other's. */
    bool hasInputFiltersOf (const LateReverb& other) const noexcept;

    /** Audio thread: whether the last process call split input into the bands (it did unless it found nothing to do). */
    bool splitInputLastBlock() const noexcept { return didSplit; }

    /** Any thread: the unit has had input and may still produce sound. */
    bool isRinging() const noexcept { return ringing.load (std::memory_order_relaxed); }

    /** Any thread: decay times have been set since prepare. */
    bool isReady() const noexcept { return ready.load (std::memory_order_relaxed); }

    bool isPrepared() const noexcept { return blockSize > 0; }

    // Observers for the set-up thread and tests (the audio thread's copies; not synchronised).
    int getDelayLength (int band, int line) const noexcept;

    /** The line's loop gain at 0 Hz (its tilt lowers it toward the band's faster octave). */
    float getLineGain (int band, int line) const noexcept;

    /** The line's loop gain (one pass, tilt included) at a frequency. */
    float getLineGainAt (int band, int line, float hz) const noexcept;

    /**
        Any thread. The octave (index into the room's table, 63 Hz .. 8 kHz) whose time a band's tilt
        meets at its point 0 or 1, and the frequency where it meets it. Point 0 is always met exactly;
        point 1 as far as a first-order tilt can.
    */
    static int designOctave (int band, int point) noexcept;
    static float designFrequencyHz (int band, int point) noexcept;
    float getLowCutHz() const noexcept { return lastLowCutHz; }
    float getHighCutHz() const noexcept { return lastHighCutHz; }
    float getWetLevel() const noexcept { return wetLevel; }
    std::int64_t getDecaySequence() const noexcept { return decaySequence.sequence(); }
    std::int64_t getBandGainSequence() const noexcept { return bandGainSequence.sequence(); }

private:
    /** One second-order section of a band-split filter (transposed direct form II), as designed. */
    struct Biquad
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    };

    /** A fourth-order Butterworth low- or high-pass: two sections. */
    using FourthOrder = std::array<Biquad, 2>;

    /**
        Fourth-order filters run side by side, one per lane: the band split's first stage (low and high
        at 700 Hz on the cut input) and second stage (low and high at 180 Hz on the part below 700,
        at 2800 Hz on the part above) each cost one pass of two sections per sample.
    */
    struct SplitStage
    {
        std::array<Float4, 2> b0 {}, b1 {}, b2 {}, a1 {}, a2 {}, s1 {}, s2 {};

        void design (const FourthOrder* lanes[4]) noexcept;
        Float4 process (Float4 x) noexcept;
        void clear() noexcept;
        bool isAtRest() const noexcept;
        bool isFinite() const noexcept;
    };

    /** Everything the band split of a block depends on besides the input. */
    struct InputFilterState
    {
        SplitStage first, second;
        float low = 0.0f, high = 0.0f, lowCoefficient = 0.0f, highCoefficient = 0.0f, lowTarget = 0.0f, highTarget = 0.0f;

        bool operator== (const InputFilterState& other) const noexcept;
    };
    InputFilterState inputFilterState() const noexcept;

    void takePublishedValues() noexcept;
    void updateLineGains (bool decayChanged, bool bandGainsChanged) noexcept;

    /** The cut input split into the four bands, one row of numSamples per band; true when the input had signal. */
    bool splitInput (const float* input, int numSamples) noexcept;

    /** One band's network over the block on bandSource's band inputs (this unit's, or those of a unit that split the
        same input); the lines' outputs are added to sums (8 rows) when given. Returns the last sample at which
        something of -140 dB or more was written into a line when asked to look, else -1. */
    int runBand (const LateReverb& bandSource, int band, int numSamples, float* const* sums, bool trackLoudness) noexcept;

    /** Adds the stereo pair and, when given, the eight directional outputs made from the summed line outputs. */
    void addOutputs (juce::AudioBuffer<float>& stereoOut, float* const* directional, int numSamples) noexcept;

    float* lineData (int line) noexcept { return lineStorage.data() + lineOffset[(size_t) line]; }

    // Every line in one block of memory, each starting on a cache line.
    std::vector<float> lineStorage;
    std::array<size_t, lateReverbLineCount> lineOffset {};
    std::array<int, lateReverbLineCount> lineLength {};
    std::array<int, lateReverbLineCount> linePosition {};

    // Per line: the tilt's gain at 0 Hz and its one-pole coefficient, live and smoothed, and the
    // tilt's state.
    std::array<float, lateReverbLineCount> lineGains {};
    std::array<float, lateReverbLineCount> smoothedLineGains {};
    std::array<float, lateReverbLineCount> tiltCoefficients {};
    std::array<float, lateReverbLineCount> smoothedTiltCoefficients {};
    std::array<float, lateReverbLineCount> tiltStates {};

    // Per band: the injection, live and smoothed (see updateLineGains).
    std::array<float, lateReverbBandCount> bandInjectionGains {};
    std::array<float, lateReverbBandCount> smoothedBandInjectionGains {};

    // Octave decay times (63 Hz .. 8 kHz), published and the audio thread's copy.
    SequencedValues<numOctaveBands> decaySequence { 1.0f };
    std::array<float, numOctaveBands> octaveRt60 {};

    // Unity until the room model publishes: gains of 0 would shorten the low bands' decay before the first publication.
    SequencedValues<lateReverbBandCount> bandGainSequence { 1.0f };
    std::array<float, lateReverbBandCount> bandGains { 1.0f, 1.0f, 1.0f, 1.0f };

    float modalAmount = 0.0f, modalDamping = 0.0f, modalMaximumFrequencyHz = 20.0f;

    // Per band: the decay times its lines were last designed for (-1: none yet), and the cosines of its two design
    // frequencies at this rate.
    std::array<std::array<double, 3>, lateReverbBandCount> bandDesignDecays {};
    std::array<std::array<double, 2>, lateReverbBandCount> bandDesignCosines {};

    // Band split: low/high at 700 Hz, then the low side at 180 Hz and the high side at 2800 Hz.
    FourthOrder splitLow700, splitHigh700, splitLow180, splitHigh180, splitLow2800, splitHigh2800;
    SplitStage splitFirst, splitSecond;

    // The block's band inputs (band-major rows) and the heard unit's summed line outputs (line-major rows).
    std::vector<float> bandInputs;
    std::vector<float> lineSums;

    float lowCutCoefficient = 0.0f, highCutCoefficient = 0.0f;
    float smoothedLowCutCoefficient = 0.0f, smoothedHighCutCoefficient = 0.0f;
    float lowCutState = 0.0f, highCutState = 0.0f;
    float lastLowCutHz = -1.0f, lastHighCutHz = -1.0f;

    float wetLevel = 0.0f;
    float smoothedWetLevel = 0.0f;

    double sampleRate = 48000.0;
    int blockSize = 0;

    float slowSmoothing = 0.0f;
    float fastSmoothing = 0.0f;

    bool gainsPrimed = false;
    std::int64_t lastDecaySequence = -1, lastBandGainSequence = -1;
    float lastModalAmount = -1.0f, lastModalDamping = -1.0f, lastModalMaximumFrequencyHz = -1.0f;

    int longestLine = 0;
    int quietSamples = 0; // consecutive samples in which nothing of -140 dB or more was written into a line
    bool didSplit = false, splitHadInput = false;
    bool eightLanes = false;     // the bands run on the AVX kernel
    InputFilterState splitStart; // the input filters when the last block's split began

    std::atomic<bool> ready { false };
    std::atomic<bool> ringing { false };
};
} // namespace arv

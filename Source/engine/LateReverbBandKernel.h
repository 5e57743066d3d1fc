#pragma once

// The late reverb's band network over one block, in plain types, with two kernels: four lanes (SSE2, or plain floats)
// and eight (AVX, where processorRunsEightLanes says so). Both give the same values.

namespace arv
{
/** The lines' losses, the Walsh-Hadamard normalisation and the -140 dB tail limit, shared by both band kernels. */
constexpr float reverbHadamardScale = 0.35355338f; // 1 / sqrt (8)
constexpr float reverbTailThreshold = 1.0e-7f;

/** One band of a late-reverb unit over one block. Arrays of eight are per line; "in/out" ones come back advanced. */
struct ReverbBandBlock
{
    float* lines[8];
    int* positions;     // in/out: each line's read/write position
    const int* lengths; // each line's length
    float* tilt;        // in/out: the tilt filters' states
    float* gain;        // in/out: the smoothed loop gains
    float* coefficient; // in/out: the smoothed tilt coefficients
    const float* gainTarget;
    const float* coefficientTarget;
    float* injection; // in/out: the smoothed injection gain
    float injectionTarget;
    float smoothing;       // one-pole coefficient of the gain, tilt and injection smoothing
    bool linesSettled;     // gains and coefficients are at rest: no smoothing steps
    bool injectionSettled; // the injection is at rest
    const float* input;    // the band's input, numSamples
    float* const* sums;    // eight rows the lines' outputs are added to, or null
    bool trackLoudness;    // report the last sample at which a line took something of -140 dB or more
    int numSamples;
};

/** Audio thread: the band over the block, eight lines side by side in one AVX register. Returns the last loud sample
    (with trackLoudness), else -1. Call only where processorRunsEightLanes () says so. */
int runReverbBandEightLanes (ReverbBandBlock& block) noexcept;

/** Audio thread: the same with four lanes (SSE2, or plain floats elsewhere), giving the same values. */
int runReverbBandFourLanes (ReverbBandBlock& block) noexcept;
} // namespace arv

#pragma once

// The early reflections' paths at rest, eight side by side in one AVX register (where processorRunsEightLanes says
// so), in plain types, and the delay lines' reads through their kernels. The same work in four lanes is part of
// EarlyReflectionEngine and DelayLines; both give the same values.

namespace arv
{
/**
    Eight reflection paths whose smoothers are at rest, over one stretch of samples: each path's delayed feed is run
    through the three band low-passes and weighted into its output row (w0 lp0 + w1 lp1 + w2 lp2 + w3 x).
*/
struct ReflectionPathOctet
{
    const float* sources[8]; // each path's delayed feed over the stretch
    float* outputs[8];
    float lowPass[3][8]; // in/out: low-pass p of path l
    float weights[4][8];
};

/** Audio thread: reads of a delay line through an eight-tap kernel, eight at a time: out[j] = sum over k of taps[k] x[j + k]
    (in that order, as the four-lane reads sum them), for j < count rounded down to a multiple of 8, which it returns.
    DelayLines uses it where the processor runs the eight-lane kernels. */
int readThroughKernelEightLanes (const float* x, const float* taps, float* out, int count) noexcept;

/** Audio thread: the octets over samples [0, count) (count a multiple of 8), all of them interleaved, each group of
    eight samples turned so that the paths stand side by side. coefficients: the 180, 710 and 2800 Hz one-poles. */
void shapeReflectionPathsEightLanes (ReflectionPathOctet* octets, int numOctets, int count, const float* coefficients) noexcept;
} // namespace arv

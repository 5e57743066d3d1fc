// The late reverb's band network with the eight lines of a band in one AVX register (see EightLaneSupport.h: this
// file is compiled for AVX, so it keeps to intrinsics and functions of its own).

#include "EightLaneTranspose.h"
#include "LateReverbBandKernel.h"

#if ARV_EIGHT_LANES && ! defined(__AVX__)
#error "the eight-lane kernels must be compiled for AVX"
#endif

#if defined(__AVX__)

#include <immintrin.h>

namespace arv
{
namespace
{
inline void butterfly (__m256& a, __m256& b) noexcept
{
    const __m256 sum = _mm256_add_ps (a, b);
    b = _mm256_sub_ps (a, b);
    a = sum;
}

/** The unnormalised Walsh-Hadamard transform across eight rows, element by element. */
inline void walshHadamardRows (__m256* v) noexcept
{
    butterfly (v[0], v[1]);
    butterfly (v[2], v[3]);
    butterfly (v[4], v[5]);
    butterfly (v[6], v[7]);
    butterfly (v[0], v[2]);
    butterfly (v[1], v[3]);
    butterfly (v[4], v[6]);
    butterfly (v[5], v[7]);
    butterfly (v[0], v[4]);
    butterfly (v[1], v[5]);
    butterfly (v[2], v[6]);
    butterfly (v[3], v[7]);
}

/** The same transform across the eight lanes of one step: each stage adds the partner, or subtracts from it (a
    partner plus the lane times -1 is the difference exactly). */
inline __m256 walshHadamardLanes (__m256 v) noexcept
{
    v = _mm256_add_ps (_mm256_permute_ps (v, 0xb1), _mm256_mul_ps (v, _mm256_setr_ps (1, -1, 1, -1, 1, -1, 1, -1)));
    v = _mm256_add_ps (_mm256_permute_ps (v, 0x4e), _mm256_mul_ps (v, _mm256_setr_ps (1, 1, -1, -1, 1, 1, -1, -1)));
    return _mm256_add_ps (_mm256_permute2f128_ps (v, v, 0x01), _mm256_mul_ps (v, _mm256_setr_ps (1, 1, 1, 1, -1, -1, -1, -1)));
}

/** The band input into each line with its own sign, + - + + - + - - for lines 0..7. */
inline void injectRows (__m256* v, __m256 u) noexcept
{
    v[0] = _mm256_add_ps (v[0], u);
    v[1] = _mm256_sub_ps (v[1], u);
    v[2] = _mm256_add_ps (v[2], u);
    v[3] = _mm256_add_ps (v[3], u);
    v[4] = _mm256_sub_ps (v[4], u);
    v[5] = _mm256_add_ps (v[5], u);
    v[6] = _mm256_sub_ps (v[6], u);
    v[7] = _mm256_sub_ps (v[7], u);
}

inline __m256 absolute (__m256 v) noexcept { return _mm256_andnot_ps (_mm256_set1_ps (-0.0f), v); }
} // namespace

int runReverbBandEightLanes (ReverbBandBlock& block) noexcept
{
    const int numSamples = block.numSamples;
    const __m256 slow = _mm256_set1_ps (block.smoothing);
    const __m256 one = _mm256_set1_ps (1.0f);
    const __m256 scale = _mm256_set1_ps (reverbHadamardScale);
    const __m256 injectionSigns = _mm256_setr_ps (1, -1, 1, 1, -1, 1, -1, -1);
    const __m256 gainTarget = _mm256_loadu_ps (block.gainTarget);
    const __m256 coefficientTarget = _mm256_loadu_ps (block.coefficientTarget);
    __m256 tilt = _mm256_loadu_ps (block.tilt);
    __m256 gain = _mm256_loadu_ps (block.gain);
    __m256 coefficient = _mm256_loadu_ps (block.coefficient);
    float injection = *block.injection;
    const bool linesSettled = block.linesSettled, injectionSettled = block.injectionSettled;

    // Each line's loss is taken as its sample leaves it, before it is heard; the tilt as t (1 - c) + x c, keeping the
    // product with x off its own chain of dependent steps.
    const auto leave = [&] (__m256 x) noexcept
    {
        if (! linesSettled)
        {
            gain = _mm256_add_ps (gain, _mm256_mul_ps (_mm256_sub_ps (gainTarget, gain), slow));
            coefficient = _mm256_add_ps (coefficient, _mm256_mul_ps (_mm256_sub_ps (coefficientTarget, coefficient), slow));
        }
        tilt = _mm256_add_ps (_mm256_mul_ps (tilt, _mm256_sub_ps (one, coefficient)), _mm256_mul_ps (x, coefficient));
        return _mm256_mul_ps (gain, tilt);
    };
    const auto nextInjection = [&]() noexcept
    {
        if (! injectionSettled)
            injection += (block.injectionTarget - injection) * block.smoothing;
        return injection;
    };

    int lastLoud = -1;
    for (int k = 0; k < numSamples;)
    {
        // A stretch in which no line wraps.
        int run = numSamples - k;
        for (int i = 0; i < 8; ++i)
        {
            const int left = block.lengths[i] - block.positions[i];
            run = left < run ? left : run;
        }
        float* at[8];
        for (int i = 0; i < 8; ++i)
            at[i] = block.lines[i] + block.positions[i];

        int j = 0;
        for (; j + 8 <= run; j += 8)
        {
            __m256 r[8];
            for (int i = 0; i < 8; ++i)
                r[i] = _mm256_loadu_ps (at[i] + j);
            transpose8 (r);
            for (int q = 0; q < 8; ++q)
                r[q] = leave (r[q]);
            transpose8 (r);

            if (block.sums != nullptr)
                for (int i = 0; i < 8; ++i)
                    _mm256_storeu_ps (block.sums[i] + k + j, _mm256_add_ps (_mm256_loadu_ps (block.sums[i] + k + j), r[i]));

            walshHadamardRows (r);
            for (int i = 0; i < 8; ++i)
                r[i] = _mm256_mul_ps (r[i], scale);

            __m256 u;
            if (injectionSettled)
            {
                u = _mm256_mul_ps (_mm256_loadu_ps (block.input + k + j), _mm256_set1_ps (injection));
            }
            else
            {
                alignas (32) float v[8];
                for (int q = 0; q < 8; ++q)
                    v[q] = block.input[k + j + q] * nextInjection();
                u = _mm256_load_ps (v);
            }
            injectRows (r, u);

            if (block.trackLoudness)
            {
                __m256 loudest = absolute (r[0]);
                for (int i = 1; i < 8; ++i)
                    loudest = _mm256_max_ps (loudest, absolute (r[i]));
                const int mask = _mm256_movemask_ps (_mm256_cmp_ps (loudest, _mm256_set1_ps (reverbTailThreshold), _CMP_GE_OQ));
                for (int q = 7; q >= 0; --q)
                    if ((mask >> q) & 1)
                    {
                        lastLoud = k + j + q;
                        break;
                    }
            }

            for (int i = 0; i < 8; ++i)
                _mm256_storeu_ps (at[i] + j, r[i]);
        }

        // The stretch's last few samples one at a time, the lines still side by side.
        for (; j < run; ++j)
        {
            const __m256 y = leave (_mm256_setr_ps (at[0][j], at[1][j], at[2][j], at[3][j], at[4][j], at[5][j], at[6][j], at[7][j]));
            alignas (32) float out[8];
            if (block.sums != nullptr)
            {
                _mm256_store_ps (out, y);
                for (int i = 0; i < 8; ++i)
                    block.sums[i][k + j] += out[i];
            }
            const __m256 u = _mm256_set1_ps (block.input[k + j] * nextInjection());
            const __m256 v = _mm256_add_ps (_mm256_mul_ps (walshHadamardLanes (y), scale), _mm256_mul_ps (u, injectionSigns));
            _mm256_store_ps (out, v);
            float loudest = 0.0f;
            for (int i = 0; i < 8; ++i)
            {
                at[i][j] = out[i];
                const float a = out[i] < 0.0f ? -out[i] : out[i];
                loudest = a > loudest ? a : loudest;
            }
            if (block.trackLoudness && loudest >= reverbTailThreshold)
                lastLoud = k + j;
        }

        for (int i = 0; i < 8; ++i)
        {
            block.positions[i] += run;
            if (block.positions[i] >= block.lengths[i])
                block.positions[i] = 0;
        }
        k += run;
    }

    _mm256_storeu_ps (block.tilt, tilt);
    _mm256_storeu_ps (block.gain, gain);
    _mm256_storeu_ps (block.coefficient, coefficient);
    *block.injection = injection;
    return lastLoud;
}
} // namespace arv

#else

namespace arv
{
// Built without AVX: processorRunsEightLanes () says no, and this is never called.
int runReverbBandEightLanes (ReverbBandBlock&) noexcept { return -1; }
} // namespace arv

#endif

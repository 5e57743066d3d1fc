// The early reflections' paths at rest, eight side by side in one AVX register (see EightLaneSupport.h: this file is
// compiled for AVX, so it keeps to intrinsics and functions of its own).

#include "EightLaneTranspose.h"
#include "ReflectionPathKernel.h"

#if ARV_EIGHT_LANES && ! defined(__AVX__)
#error "the eight-lane kernels must be compiled for AVX"
#endif

#if defined(__AVX__)

#include <immintrin.h>

namespace arv
{

int readThroughKernelEightLanes (const float* x, const float* taps, float* out, int count) noexcept
{
    __m256 w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = _mm256_set1_ps (taps[k]);

    int j = 0;
    for (; j + 8 <= count; j += 8)
    {
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < 8; ++k)
            sum = _mm256_add_ps (sum, _mm256_mul_ps (w[k], _mm256_loadu_ps (x + j + k)));
        _mm256_storeu_ps (out + j, sum);
    }
    return j;
}

void shapeReflectionPathsEightLanes (ReflectionPathOctet* octets, int numOctets, int count, const float* coefficients) noexcept
{
    const __m256 a180 = _mm256_set1_ps (coefficients[0]);
    const __m256 a710 = _mm256_set1_ps (coefficients[1]);
    const __m256 a2800 = _mm256_set1_ps (coefficients[2]);

    // Every octet advances eight samples before the next eight: their filters do not wait for one another.
    for (int j = 0; j + 8 <= count; j += 8)
        for (int o = 0; o < numOctets; ++o)
        {
            auto& octet = octets[o];
            __m256 y[8];
            for (int l = 0; l < 8; ++l)
                y[l] = _mm256_loadu_ps (octet.sources[l] + j);
            transpose8 (y);

            __m256 lp0 = _mm256_loadu_ps (octet.lowPass[0]), lp1 = _mm256_loadu_ps (octet.lowPass[1]),
                   lp2 = _mm256_loadu_ps (octet.lowPass[2]);
            const __m256 w0 = _mm256_loadu_ps (octet.weights[0]), w1 = _mm256_loadu_ps (octet.weights[1]),
                         w2 = _mm256_loadu_ps (octet.weights[2]), w3 = _mm256_loadu_ps (octet.weights[3]);
            for (int q = 0; q < 8; ++q)
            {
                const __m256 x = y[q];
                lp0 = _mm256_add_ps (lp0, _mm256_mul_ps (_mm256_sub_ps (x, lp0), a180));
                lp1 = _mm256_add_ps (lp1, _mm256_mul_ps (_mm256_sub_ps (x, lp1), a710));
                lp2 = _mm256_add_ps (lp2, _mm256_mul_ps (_mm256_sub_ps (x, lp2), a2800));
                y[q] = _mm256_add_ps (
                    _mm256_add_ps (_mm256_add_ps (_mm256_mul_ps (w0, lp0), _mm256_mul_ps (w1, lp1)), _mm256_mul_ps (w2, lp2)),
                    _mm256_mul_ps (w3, x));
            }
            _mm256_storeu_ps (octet.lowPass[0], lp0);
            _mm256_storeu_ps (octet.lowPass[1], lp1);
            _mm256_storeu_ps (octet.lowPass[2], lp2);

            transpose8 (y);
            for (int l = 0; l < 8; ++l)
                _mm256_storeu_ps (octet.outputs[l] + j, y[l]);
        }
}
} // namespace arv

#else

namespace arv
{
// Built without AVX: processorRunsEightLanes () says no, and these are never called.
int readThroughKernelEightLanes (const float*, const float*, float*, int) noexcept { return 0; }
void shapeReflectionPathsEightLanes (ReflectionPathOctet*, int, int, const float*) noexcept {}
} // namespace arv

#endif

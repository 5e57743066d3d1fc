// The early reflections' paths at rest, eight side by side in one AVX register (see EightLaneSupport.h: this file is
// compiled for AVX, so it keeps to intrinsics and functions of its own).

#include "ReflectionPathKernel.h"

#if ARV_EIGHT_LANES && ! defined(__AVX__)
#error "the eight-lane kernels must be compiled for AVX"
#endif

#if defined(__AVX__)

#include <immintrin.h>

namespace arv
{
namespace
{
/** Rows become columns: eight rows of eight samples (one per path) turned into eight time steps of eight paths. */
inline void transpose8 (__m256* r) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps (r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps (r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps (r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps (r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps (r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps (r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps (r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps (r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps (t4, t6, _MM_SHUFFLE (1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps (t4, t6, _MM_SHUFFLE (3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps (t5, t7, _MM_SHUFFLE (1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps (t5, t7, _MM_SHUFFLE (3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps (u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps (u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps (u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps (u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps (u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps (u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps (u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps (u3, u7, 0x31);
}
} // namespace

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
            {
                const float* from = octet.sources[l] + j;
                const __m256 a = _mm256_loadu_ps (from);
                y[l] =
                    _mm256_add_ps (a, _mm256_mul_ps (_mm256_sub_ps (_mm256_loadu_ps (from + 1), a), _mm256_set1_ps (octet.fractions[l])));
            }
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
// Built without AVX: processorRunsEightLanes () says no, and this is never called.
void shapeReflectionPathsEightLanes (ReflectionPathOctet*, int, int, const float*) noexcept {}
} // namespace arv

#endif

// The partitioned convolution's products of spectra, eight bins in one AVX register (see EightLaneSupport.h: this
// file is compiled for AVX, so it keeps to intrinsics and functions of its own).

#include "SpectrumKernel.h"

#if ARV_EIGHT_LANES && ! defined(__AVX__)
#error "the eight-lane kernels must be compiled for AVX"
#endif

#if defined(__AVX__)

#include <immintrin.h>

namespace arv
{
void multiplyAddSpectraEightLanes (float* y, const float* x, const float* h, float g, size_t stride, size_t count) noexcept
{
    float* yIm = y + stride;
    const float* xIm = x + stride;
    const float* hIm = h + stride;
    const __m256 gain = _mm256_set1_ps (g);
    for (size_t k = 0; k < count; k += 8)
    {
        const __m256 xr = _mm256_loadu_ps (x + k);
        const __m256 xi = _mm256_loadu_ps (xIm + k);
        const __m256 hr = _mm256_loadu_ps (h + k);
        const __m256 hi = _mm256_loadu_ps (hIm + k);
        const __m256 re = _mm256_sub_ps (_mm256_mul_ps (xr, hr), _mm256_mul_ps (xi, hi));
        const __m256 im = _mm256_add_ps (_mm256_mul_ps (xr, hi), _mm256_mul_ps (xi, hr));
        _mm256_storeu_ps (y + k, _mm256_add_ps (_mm256_loadu_ps (y + k), _mm256_mul_ps (gain, re)));
        _mm256_storeu_ps (yIm + k, _mm256_add_ps (_mm256_loadu_ps (yIm + k), _mm256_mul_ps (gain, im)));
    }
}

namespace
{
/** The eight lanes as a value headTapSum can add and multiply. */
struct Lanes8
{
    __m256 v;
    friend Lanes8 operator+ (Lanes8 a, Lanes8 b) noexcept { return { _mm256_add_ps (a.v, b.v) }; }
    friend Lanes8 operator* (Lanes8 a, Lanes8 b) noexcept { return { _mm256_mul_ps (a.v, b.v) }; }
};
} // namespace

void addHeadConvolutionEightLanes (const float* x, const float* hLeft, const float* hRight, int taps, float gLeft, float gRight,
                                   float* left, float* right, int n) noexcept
{
    const __m256 gl = _mm256_set1_ps (gLeft), gr = _mm256_set1_ps (gRight);
    for (int j = 0; j < n; j += 8)
    {
        const auto sums = headTapSum<Lanes8> ([&] (int k) { return Lanes8 { _mm256_loadu_ps (x + j - k) }; }, hLeft, hRight, taps,
                                              [] (float h) { return Lanes8 { _mm256_set1_ps (h) }; });
        const __m256 l = _mm256_mul_ps (gl, sums.first.v), r = _mm256_mul_ps (gr, sums.second.v);
        if (j + 8 <= n)
        {
            _mm256_storeu_ps (left + j, _mm256_add_ps (_mm256_loadu_ps (left + j), l));
            _mm256_storeu_ps (right + j, _mm256_add_ps (_mm256_loadu_ps (right + j), r));
            continue;
        }
        alignas (32) float lanesLeft[8], lanesRight[8];
        _mm256_store_ps (lanesLeft, l);
        _mm256_store_ps (lanesRight, r);
        for (int q = 0; j + q < n; ++q)
        {
            left[j + q] += lanesLeft[q];
            right[j + q] += lanesRight[q];
        }
    }
}
} // namespace arv

#else

namespace arv
{
// Built without AVX: processorRunsEightLanes () says no, and this is never called.
void multiplyAddSpectraEightLanes (float*, const float*, const float*, float, size_t, size_t) noexcept {}
void addHeadConvolutionEightLanes (const float*, const float*, const float*, int, float, float, float*, float*, int) noexcept {}
} // namespace arv

#endif

#pragma once

#include "Float4.h"

#if ARV_FLOAT4_SSE2
#include <emmintrin.h>
#endif

namespace arv
{
/**
    Two doubles worked on side by side: SSE2 (every x86-64 processor) or, elsewhere, two plain doubles that compute
    exactly the same values. As with Float4, each lane sees the same operations in the same order as scalar code, so
    a loop over lanes gives bit-identical results to its scalar form.
*/
struct Double2
{
#if ARV_FLOAT4_SSE2
    static constexpr int width = 2;
    __m128d v;

    static Double2 load (const double* p) noexcept { return { _mm_loadu_pd (p) }; }
    void store (double* p) const noexcept { _mm_storeu_pd (p, v); }
    static Double2 broadcast (double x) noexcept { return { _mm_set1_pd (x) }; }
    double last() const noexcept { return _mm_cvtsd_f64 (_mm_unpackhi_pd (v, v)); }

    friend Double2 operator+ (Double2 a, Double2 b) noexcept { return { _mm_add_pd (a.v, b.v) }; }
    friend Double2 operator- (Double2 a, Double2 b) noexcept { return { _mm_sub_pd (a.v, b.v) }; }
    friend Double2 operator* (Double2 a, Double2 b) noexcept { return { _mm_mul_pd (a.v, b.v) }; }

    /** (x, this's first): the lanes moved on by one, x entering at the first. */
    Double2 shiftedIn (double x) const noexcept { return { _mm_unpacklo_pd (_mm_set_sd (x), v) }; }
    /** (previous's second, this's first): the lanes moved on by one, across from the pair before. */
    Double2 shiftedIn (Double2 previous) const noexcept { return { _mm_shuffle_pd (previous.v, v, 1) }; }

    /** Each lane, or 0 where it is not finite (x - x is 0 only for finite x). */
    static Double2 finiteOrZero (Double2 a) noexcept
    {
        return { _mm_and_pd (_mm_cmpeq_pd (_mm_sub_pd (a.v, a.v), _mm_setzero_pd()), a.v) };
    }

    /** Lane masks (all bits set where true) and the choice between two values by such a mask. */
    static Double2 lessOrEqual (Double2 a, Double2 b) noexcept { return { _mm_cmple_pd (a.v, b.v) }; }
    static Double2 greaterThan (Double2 a, Double2 b) noexcept { return { _mm_cmpgt_pd (a.v, b.v) }; }
    static Double2 both (Double2 a, Double2 b) noexcept { return { _mm_and_pd (a.v, b.v) }; }
    static Double2 select (Double2 mask, Double2 a, Double2 b) noexcept
    {
        return { _mm_or_pd (_mm_and_pd (mask.v, a.v), _mm_andnot_pd (mask.v, b.v)) };
    }
#else
    static constexpr int width = 2;
    double a, b;

    static Double2 load (const double* p) noexcept { return { p[0], p[1] }; }
    void store (double* p) const noexcept
    {
        p[0] = a;
        p[1] = b;
    }
    static Double2 broadcast (double x) noexcept { return { x, x }; }
    double last() const noexcept { return b; }

    friend Double2 operator+ (Double2 x, Double2 y) noexcept { return { x.a + y.a, x.b + y.b }; }
    friend Double2 operator- (Double2 x, Double2 y) noexcept { return { x.a - y.a, x.b - y.b }; }
    friend Double2 operator* (Double2 x, Double2 y) noexcept { return { x.a * y.a, x.b * y.b }; }

    Double2 shiftedIn (double x) const noexcept { return { x, a }; }
    Double2 shiftedIn (Double2 previous) const noexcept { return { previous.b, a }; }

    static Double2 finiteOrZero (Double2 x) noexcept { return { x.a - x.a == 0.0 ? x.a : 0.0, x.b - x.b == 0.0 ? x.b : 0.0 }; }

    // Masks as 1 (true) and 0 (false).
    static Double2 lessOrEqual (Double2 x, Double2 y) noexcept { return { x.a <= y.a ? 1.0 : 0.0, x.b <= y.b ? 1.0 : 0.0 }; }
    static Double2 greaterThan (Double2 x, Double2 y) noexcept { return { x.a > y.a ? 1.0 : 0.0, x.b > y.b ? 1.0 : 0.0 }; }
    static Double2 both (Double2 x, Double2 y) noexcept { return { x.a * y.a, x.b * y.b }; }
    static Double2 select (Double2 mask, Double2 x, Double2 y) noexcept { return { mask.a != 0.0 ? x.a : y.a, mask.b != 0.0 ? x.b : y.b }; }
#endif
};
} // namespace arv

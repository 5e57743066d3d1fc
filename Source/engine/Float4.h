#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define ARV_FLOAT4_SSE2 1
#include <emmintrin.h>
#else
#define ARV_FLOAT4_SSE2 0
#include <algorithm>
#include <cmath>
#endif

namespace arv
{
/**
    Four floats worked on side by side: SSE2 (every x86-64 processor) or, elsewhere, four plain floats that
    compute exactly the same values. Each lane sees the same operations in the same order as scalar code would,
    so a vectorised loop gives bit-identical results to its scalar form.

    The engine's networks use it for what they do to many independent channels at once (the eight lines of a
    reverb band, four reflection paths): the lanes are the channels, the loop runs over time.
*/
struct Float4
{
#if ARV_FLOAT4_SSE2
    __m128 v;

    static Float4 broadcast (float x) noexcept { return { _mm_set1_ps (x) }; }
    static Float4 zero() noexcept { return { _mm_setzero_ps() }; }
    static Float4 set (float a, float b, float c, float d) noexcept { return { _mm_setr_ps (a, b, c, d) }; }
    static Float4 load (const float* p) noexcept { return { _mm_loadu_ps (p) }; }
    void store (float* p) const noexcept { _mm_storeu_ps (p, v); }

    friend Float4 operator+ (Float4 a, Float4 b) noexcept { return { _mm_add_ps (a.v, b.v) }; }
    friend Float4 operator- (Float4 a, Float4 b) noexcept { return { _mm_sub_ps (a.v, b.v) }; }
    friend Float4 operator* (Float4 a, Float4 b) noexcept { return { _mm_mul_ps (a.v, b.v) }; }
    static Float4 max (Float4 a, Float4 b) noexcept { return { _mm_max_ps (a.v, b.v) }; }
    static Float4 abs (Float4 a) noexcept { return { _mm_andnot_ps (_mm_set1_ps (-0.0f), a.v) }; }

    /** (b, a, d, c) and (c, d, a, b): the partners of the first two butterfly stages. */
    Float4 swapPairs() const noexcept { return { _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)) }; }
    Float4 swapHalves() const noexcept { return { _mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 0, 3, 2)) }; }

    /** (a, a, b, b): the first two lanes, each twice. */
    Float4 firstTwoDoubled() const noexcept { return { _mm_unpacklo_ps (v, v) }; }

    float first() const noexcept { return _mm_cvtss_f32 (v); }

    /** Lane masks (all bits set where true) and the choice between two values by such a mask. */
    static Float4 lessOrEqual (Float4 a, Float4 b) noexcept { return { _mm_cmple_ps (a.v, b.v) }; }
    static Float4 greaterThan (Float4 a, Float4 b) noexcept { return { _mm_cmpgt_ps (a.v, b.v) }; }
    static Float4 both (Float4 a, Float4 b) noexcept { return { _mm_and_ps (a.v, b.v) }; }
    static Float4 select (Float4 mask, Float4 a, Float4 b) noexcept
    {
        return { _mm_or_ps (_mm_and_ps (mask.v, a.v), _mm_andnot_ps (mask.v, b.v)) };
    }

    /** Each lane, or 0 where it is not finite (x * 0 is 0 only for finite x). */
    static Float4 finiteOrZero (Float4 a) noexcept
    {
        return { _mm_and_ps (_mm_cmpeq_ps (_mm_mul_ps (a.v, _mm_setzero_ps()), _mm_setzero_ps()), a.v) };
    }

    /** (x, a, b, c) from (a, b, c, d): every lane one further, x entering at the first. */
    Float4 shiftedIn (float x) const noexcept
    {
        return { _mm_move_ss (_mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (v), 4)), _mm_set_ss (x)) };
    }
    /** (d, a, b, c) of the other from (a, b, c, d): every lane one further, this one's last entering the other's first. */
    Float4 shiftedIn (Float4 previous) const noexcept
    {
        return { _mm_move_ss (_mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (v), 4)),
                              _mm_shuffle_ps (previous.v, previous.v, _MM_SHUFFLE (3, 3, 3, 3))) };
    }
    float last() const noexcept { return _mm_cvtss_f32 (_mm_shuffle_ps (v, v, _MM_SHUFFLE (3, 3, 3, 3))); }

    /** Whether any lane is at least the threshold (false for NaN lanes). */
    bool anyAtLeast (float threshold) const noexcept { return _mm_movemask_ps (_mm_cmpge_ps (v, _mm_set1_ps (threshold))) != 0; }

    /** Whether every lane equals the other's (false for NaN lanes). */
    bool equals (Float4 other) const noexcept { return _mm_movemask_ps (_mm_cmpeq_ps (v, other.v)) == 0xf; }

    /** Rows become columns: a 4 x 4 block of samples (one row per channel) turned into one row per time step. */
    static void transpose (Float4& r0, Float4& r1, Float4& r2, Float4& r3) noexcept { _MM_TRANSPOSE4_PS (r0.v, r1.v, r2.v, r3.v); }
#else
    float v[4];

    static Float4 broadcast (float x) noexcept { return { { x, x, x, x } }; }
    static Float4 zero() noexcept { return broadcast (0.0f); }
    static Float4 set (float a, float b, float c, float d) noexcept { return { { a, b, c, d } }; }
    static Float4 load (const float* p) noexcept { return { { p[0], p[1], p[2], p[3] } }; }
    void store (float* p) const noexcept
    {
        for (int i = 0; i < 4; ++i)
            p[i] = v[i];
    }

    template <typename Op> static Float4 map (Float4 a, Float4 b, Op op) noexcept
    {
        return { { op (a.v[0], b.v[0]), op (a.v[1], b.v[1]), op (a.v[2], b.v[2]), op (a.v[3], b.v[3]) } };
    }
    friend Float4 operator+ (Float4 a, Float4 b) noexcept
    {
        return map (a, b, [] (float x, float y) { return x + y; });
    }
    friend Float4 operator- (Float4 a, Float4 b) noexcept
    {
        return map (a, b, [] (float x, float y) { return x - y; });
    }
    friend Float4 operator* (Float4 a, Float4 b) noexcept
    {
        return map (a, b, [] (float x, float y) { return x * y; });
    }
    // As SSE does: the second operand when either is NaN.
    static Float4 max (Float4 a, Float4 b) noexcept
    {
        return map (a, b, [] (float x, float y) { return x > y ? x : y; });
    }
    static Float4 abs (Float4 a) noexcept
    {
        return map (a, a, [] (float x, float) { return std::abs (x); });
    }

    Float4 swapPairs() const noexcept { return { { v[1], v[0], v[3], v[2] } }; }
    Float4 swapHalves() const noexcept { return { { v[2], v[3], v[0], v[1] } }; }
    Float4 firstTwoDoubled() const noexcept { return { { v[0], v[0], v[1], v[1] } }; }
    float first() const noexcept { return v[0]; }

    static Float4 maskOf (bool a, bool b, bool c, bool d) noexcept
    {
        const auto bits = [] (bool x)
        {
            float f;
            const unsigned u = x ? 0xffffffffu : 0u;
            std::memcpy (&f, &u, sizeof f);
            return f;
        };
        return { { bits (a), bits (b), bits (c), bits (d) } };
    }
    static Float4 lessOrEqual (Float4 a, Float4 b) noexcept
    {
        return maskOf (a.v[0] <= b.v[0], a.v[1] <= b.v[1], a.v[2] <= b.v[2], a.v[3] <= b.v[3]);
    }
    static Float4 greaterThan (Float4 a, Float4 b) noexcept
    {
        return maskOf (a.v[0] > b.v[0], a.v[1] > b.v[1], a.v[2] > b.v[2], a.v[3] > b.v[3]);
    }
    static bool isSet (float mask) noexcept
    {
        unsigned u;
        std::memcpy (&u, &mask, sizeof u);
        return u != 0;
    }
    static Float4 both (Float4 a, Float4 b) noexcept
    {
        return maskOf (isSet (a.v[0]) && isSet (b.v[0]), isSet (a.v[1]) && isSet (b.v[1]), isSet (a.v[2]) && isSet (b.v[2]),
                       isSet (a.v[3]) && isSet (b.v[3]));
    }
    static Float4 select (Float4 mask, Float4 a, Float4 b) noexcept
    {
        return { { isSet (mask.v[0]) ? a.v[0] : b.v[0], isSet (mask.v[1]) ? a.v[1] : b.v[1], isSet (mask.v[2]) ? a.v[2] : b.v[2],
                   isSet (mask.v[3]) ? a.v[3] : b.v[3] } };
    }
    static Float4 finiteOrZero (Float4 a) noexcept
    {
        return map (a, a, [] (float x, float) { return std::isfinite (x) ? x : 0.0f; });
    }
    Float4 shiftedIn (float x) const noexcept { return { { x, v[0], v[1], v[2] } }; }
    Float4 shiftedIn (Float4 previous) const noexcept { return { { previous.v[3], v[0], v[1], v[2] } }; }
    float last() const noexcept { return v[3]; }

    bool anyAtLeast (float threshold) const noexcept
    {
        return v[0] >= threshold || v[1] >= threshold || v[2] >= threshold || v[3] >= threshold;
    }

    bool equals (Float4 other) const noexcept
    {
        return v[0] == other.v[0] && v[1] == other.v[1] && v[2] == other.v[2] && v[3] == other.v[3];
    }

    static void transpose (Float4& r0, Float4& r1, Float4& r2, Float4& r3) noexcept
    {
        Float4* rows[4] { &r0, &r1, &r2, &r3 };
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                std::swap (rows[i]->v[j], rows[j]->v[i]);
    }
#endif

    /** Whether every lane is finite: x * 0 is 0 for finite x and NaN otherwise. */
    bool isFinite() const noexcept { return (*this * zero()).equals (zero()); }

    Float4& operator+= (Float4 b) noexcept { return *this = *this + b; }
    Float4& operator-= (Float4 b) noexcept { return *this = *this - b; }
    Float4& operator*= (Float4 b) noexcept { return *this = *this * b; }
};
} // namespace arv

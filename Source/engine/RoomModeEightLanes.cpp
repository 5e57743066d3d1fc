// The room-mode equaliser's sections, four doubles to one AVX register (see EightLaneSupport.h: this file is compiled
// for AVX, so it keeps to intrinsics and functions of its own).

#include "RoomModeSectionPipeline.h"

#if ARV_EIGHT_LANES && ! defined(__AVX__)
#error "the eight-lane kernels must be compiled for AVX"
#endif

#if defined(__AVX__)

#include <immintrin.h>

namespace arv
{
namespace
{
struct Double4
{
    static constexpr int width = 4;
    __m256d v;

    static Double4 load (const double* p) noexcept { return { _mm256_loadu_pd (p) }; }
    void store (double* p) const noexcept { _mm256_storeu_pd (p, v); }
    static Double4 broadcast (double x) noexcept { return { _mm256_set1_pd (x) }; }
    double last() const noexcept { return _mm_cvtsd_f64 (_mm_unpackhi_pd (_mm256_extractf128_pd (v, 1), _mm256_extractf128_pd (v, 1))); }

    friend Double4 operator+ (Double4 a, Double4 b) noexcept { return { _mm256_add_pd (a.v, b.v) }; }
    friend Double4 operator- (Double4 a, Double4 b) noexcept { return { _mm256_sub_pd (a.v, b.v) }; }
    friend Double4 operator* (Double4 a, Double4 b) noexcept { return { _mm256_mul_pd (a.v, b.v) }; }

    /** (previous's last, this's first three): the lanes moved on by one, across from the pack before. */
    Double4 shiftedIn (Double4 previous) const noexcept
    {
        // (p2, p3, q0, q1), then lanes 1, 0 (of q), 3, 2 (of q) picked crosswise: (p3, q0, q1, q2).
        const __m256d straddle = _mm256_permute2f128_pd (previous.v, v, 0x21);
        return { _mm256_shuffle_pd (straddle, v, 0x5) };
    }
    Double4 shiftedIn (double x) const noexcept { return shiftedIn (broadcast (x)); }

    static Double4 finiteOrZero (Double4 a) noexcept
    {
        return { _mm256_and_pd (_mm256_cmp_pd (_mm256_sub_pd (a.v, a.v), _mm256_setzero_pd(), _CMP_EQ_OQ), a.v) };
    }
    static Double4 lessOrEqual (Double4 a, Double4 b) noexcept { return { _mm256_cmp_pd (a.v, b.v, _CMP_LE_OQ) }; }
    static Double4 greaterThan (Double4 a, Double4 b) noexcept { return { _mm256_cmp_pd (a.v, b.v, _CMP_GT_OQ) }; }
    static Double4 both (Double4 a, Double4 b) noexcept { return { _mm256_and_pd (a.v, b.v) }; }
    static Double4 select (Double4 mask, Double4 a, Double4 b) noexcept { return { _mm256_blendv_pd (b.v, a.v, mask.v) }; }
};
} // namespace

void runSectionPipelineEightLanes (SectionLanes& lanes, float* left, float* right, int n) noexcept
{
    runSectionPipeline<Double4> (lanes, left, right, n);
}
} // namespace arv

#else

namespace arv
{
// Built without AVX: processorRunsEightLanes () says no, and this is never called.
void runSectionPipelineEightLanes (SectionLanes&, float*, float*, int) noexcept {}
} // namespace arv

#endif

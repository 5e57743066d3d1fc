#pragma once

// The partitioned convolution's products of spectra, in plain types: the same work as the plain loops of
// PartitionedFilterSet, eight bins side by side in one AVX register (where processorRunsEightLanes says so).

#include <cstddef>
#include <utility>

namespace arv
{
/** Audio thread: y += g * x * h over the first `count` bins (a multiple of 8) of three split spectra, each its real
    parts followed, `stride` floats on, by its imaginary parts. The bins up to `count` must lie inside the stride. */
void multiplyAddSpectraEightLanes (float* y, const float* x, const float* h, float g, size_t stride, size_t count) noexcept;

/** The sums of two responses' first `taps` taps with one signal, sample(k) being the signal k samples back, for the lanes
    of V: four running sums per ear (taps k, k + 1, k + 2, k + 3 of every four), added pairwise at the end, so that the
    additions do not wait on one another. Each lane sums in the same order whatever V is. broadcast turns a tap into a
    V. */
template <typename V, typename Sample, typename Broadcast>
inline std::pair<V, V> headTapSum (Sample sample, const float* hLeft, const float* hRight, int taps, Broadcast broadcast) noexcept
{
    V l[4] { broadcast (0.0f), broadcast (0.0f), broadcast (0.0f), broadcast (0.0f) };
    V r[4] { broadcast (0.0f), broadcast (0.0f), broadcast (0.0f), broadcast (0.0f) };
    int k = 0;
    for (; k + 4 <= taps; k += 4)
        for (int q = 0; q < 4; ++q)
        {
            const V x = sample (k + q);
            l[q] = l[q] + broadcast (hLeft[k + q]) * x;
            r[q] = r[q] + broadcast (hRight[k + q]) * x;
        }
    // The last taps of a count that is no multiple of four, each into the sum of its place in the four.
    for (int q = 0; q < taps - k; ++q)
    {
        const V x = sample (k + q);
        l[q] = l[q] + broadcast (hLeft[k + q]) * x;
        r[q] = r[q] + broadcast (hRight[k + q]) * x;
    }
    return { (l[0] + l[1]) + (l[2] + l[3]), (r[0] + r[1]) + (r[2] + r[3]) };
}

/** Audio thread: left[j] += gLeft * (headTapSum of hLeft), and the same for the right ear, for j < n, in groups of
    eight; x[j - k] is the signal k samples before output j, readable taps - 1 samples before x and up to eight past n. */
void addHeadConvolutionEightLanes (const float* x, const float* hLeft, const float* hRight, int taps, float gLeft, float gRight,
                                   float* left, float* right, int n) noexcept;
} // namespace arv

#pragma once

// The partitioned convolution's products of spectra, in plain types: the same work as the plain loops of
// PartitionedFilterSet, eight bins side by side in one AVX register (where processorRunsEightLanes says so).

#include <cstddef>

namespace arv
{
/** Audio thread: y += g * x * h over the first `count` bins (a multiple of 8) of three split spectra, each its real
    parts followed, `stride` floats on, by its imaginary parts. The bins up to `count` must lie inside the stride. */
void multiplyAddSpectraEightLanes (float* y, const float* x, const float* h, float g, size_t stride, size_t count) noexcept;
} // namespace arv

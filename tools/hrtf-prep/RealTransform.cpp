/*
 * Wraps FFTW's real-to-complex and complex-to-real transforms of one fixed size. The constructor
 * allocates the time and frequency buffers and plans both directions once. forward and inverse
 * then copy data into those same buffers, run a plan and copy the result out, so results never
 * alias the buffers. release frees plans and buffers.
 */
#include "RealTransform.h"

#include <fftw3.h>

#include <algorithm>
#include <new>

namespace arv::hrtfprep
{
RealTransform::RealTransform (int size)
    : n (std::max (2, size + (size & 1)))
{
    time = fftw_alloc_real ((size_t) n);
    auto* bins = fftw_alloc_complex ((size_t) n / 2 + 1);
    frequency = bins;
    // Plans are made only when both buffers exist; otherwise they stay null and the check below
    // throws.
    if (time != nullptr && bins != nullptr)
    {
        forwardPlan = fftw_plan_dft_r2c_1d (n, time, bins, FFTW_ESTIMATE);
        inversePlan = fftw_plan_dft_c2r_1d (n, bins, time, FFTW_ESTIMATE);
    }
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        // A throwing constructor never runs the destructor, so the buffers and any plan are freed
        // here first.
        release();
        throw std::bad_alloc();
    }
}

RealTransform::~RealTransform() { release(); }

void RealTransform::release() noexcept
{
    if (forwardPlan != nullptr)
        fftw_destroy_plan (static_cast<fftw_plan> (forwardPlan));
    if (inversePlan != nullptr)
        fftw_destroy_plan (static_cast<fftw_plan> (inversePlan));
    fftw_free (time);
    fftw_free (frequency);
    forwardPlan = inversePlan = nullptr;
    time = nullptr;
    frequency = nullptr;
}

Spectrum RealTransform::forward (const double* samples, int count)
{
    // More samples than the size are cut, and a negative count reads none.
    const int used = std::clamp (count, 0, n);
    std::copy (samples, samples + used, time);
    std::fill (time + used, time + n, 0.0);
    fftw_execute (static_cast<fftw_plan> (forwardPlan));

    const auto* bins = static_cast<const fftw_complex*> (frequency);
    Spectrum spectrum ((size_t) this->bins());
    for (size_t k = 0; k < spectrum.size(); ++k)
        spectrum[k] = { bins[k][0], bins[k][1] };
    return spectrum;
}

std::vector<double> RealTransform::inverse (const Spectrum& spectrum)
{
    auto* bins = static_cast<fftw_complex*> (frequency);
    for (size_t k = 0; k < (size_t) this->bins(); ++k)
    {
        // Bins the spectrum lacks are taken as zero.
        const auto value = k < spectrum.size() ? spectrum[k] : std::complex<double> {};
        bins[k][0] = value.real();
        bins[k][1] = value.imag();
    }
    fftw_execute (static_cast<fftw_plan> (inversePlan));

    std::vector<double> samples (time, time + n);
    for (auto& x : samples)
        x /= (double) n;
    return samples;
}

int powerOfTwoAtLeast (int count) noexcept
{
    int size = 2;
    // Doubling stops at 2^30 so the int cannot overflow; a count of 1000 gives 1024.
    while (size < count && size < (1 << 30))
        size *= 2;
    return size;
}
} // namespace arv::hrtfprep

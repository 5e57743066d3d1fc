#pragma once

#include <complex>
#include <vector>

namespace arv::hrtfprep
{
using Spectrum = std::vector<std::complex<double>>;

/** A real discrete Fourier transform of one size in double precision (FFTW). One thread at a time: FFTW's planner is
    not thread-safe, and the build tool and its tests run single-threaded. */
class RealTransform
{
public:
    /** size: even, at least 2. Throws std::bad_alloc when FFTW cannot plan it. */
    explicit RealTransform (int size);
    ~RealTransform();
    RealTransform (const RealTransform&) = delete;
    RealTransform& operator= (const RealTransform&) = delete;

    int size() const noexcept { return n; }
    int bins() const noexcept { return n / 2 + 1; }

    /** The bins 0 .. size/2 of `count` samples, zero-padded to the size (or cut to it). */
    Spectrum forward (const double* samples, int count);

    /** size samples from the bins 0 .. size/2, scaled so that inverse (forward (x)) is x. */
    std::vector<double> inverse (const Spectrum& spectrum);

private:
    void release() noexcept;

    int n;
    double* time = nullptr;
    void* frequency = nullptr;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};

/** The smallest power of two that is at least `count` (at least 2). */
int powerOfTwoAtLeast (int count) noexcept;
} // namespace arv::hrtfprep

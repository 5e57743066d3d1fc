#pragma once

#include "RealFft.h"

namespace arv
{
/**
    RealFft through single-precision FFTW3.

    FFTW's planner is not thread-safe by itself, and other code in the host's process may plan with the same library:
    FFTW's own planner lock is switched on before the first plan, and our plan cache is read and filled under a lock
    of ours, only on set-up threads. Execution uses FFTW's new-array functions, which are safe to call concurrently on one
    plan; plans are made on 64-byte aligned arrays, matching what callers pass.
*/
class FftwRealFft final : public RealFft
{
public:
    /** Set-up thread: the shared transform of this size, planned on first use. Throws std::bad_alloc when FFTW
        cannot make the plans. */
    static std::shared_ptr<const FftwRealFft> get (int size);

    int getSize() const noexcept override { return size; }
    void forward (const float* time, float* spectrum) const noexcept override;
    void inverse (float* spectrum, float* time) const noexcept override;

    FftwRealFft (int transformSize, void* forward, void* inverse) noexcept
        : size (transformSize)
        , forwardPlan (forward)
        , inversePlan (inverse)
    {
    }

private:
    int size;
    void* forwardPlan;
    void* inversePlan;
};
} // namespace arv

#include "FractionalDelay.h"

#include "DspConstants.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace arv
{
namespace
{
// Fractions the line kernels are tabled at; a read blends the two entries around its fraction, which keeps the kernel
// within a few parts in a million of the exact one.
constexpr int linePhases = 256;

// Kaiser shape of each line kernel by its half-width (1 is linear interpolation, which has no window): the shape that
// keeps every fraction flattest up to 0.36 of the rate (16 kHz at 44.1 kHz).
constexpr std::array<double, FractionalDelay::reach + 1> lineKernelBeta { 0.0, 0.0, 1.8, 2.25, 3.5 };

// The build kernel's shape: flattest up to 0.45 of the rate (20 kHz at 44.1 kHz).
constexpr double buildKernelBeta = 4.5;

double besselI0 (double x) noexcept
{
    // The power series converges quickly for the shapes used here (x <= 4.5).
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1.0e-17)
            break;
    }
    return sum;
}

/** taps[k], k < 2 halfWidth, for the sample at -halfWidth + 1 + k relative to the read point's sample. */
void kaiserSinc (double fraction, int halfWidth, double beta, double* taps) noexcept
{
    const int count = 2 * halfWidth;
    if (fraction <= 0.0 || fraction >= 1.0)
    {
        // On a sample: a single tap, exactly.
        std::fill (taps, taps + count, 0.0);
        taps[halfWidth - 1 + (fraction >= 1.0 ? 1 : 0)] = 1.0;
        return;
    }
    if (halfWidth == 1)
    {
        taps[0] = 1.0 - fraction;
        taps[1] = fraction;
        return;
    }

    double sum = 0.0;
    for (int k = 0; k < count; ++k)
    {
        const double t = (double) (k - halfWidth + 1) - fraction;
        const double x = pi * t;
        const double sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (x) / x;
        const double edge = t / (double) halfWidth;
        const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - edge * edge))) / besselI0 (beta);
        taps[k] = sinc * window;
        sum += taps[k];
    }
    for (int k = 0; k < count; ++k)
        taps[k] /= sum;
}

/** Every line kernel at every tabled fraction, rows of maxTaps floats (a shorter kernel fills the front of its row). */
struct LineKernelTable
{
    using Row = std::array<float, FractionalDelay::maxTaps>;
    std::array<std::array<Row, linePhases + 1>, FractionalDelay::reach> rows {};

    LineKernelTable() noexcept
    {
        for (int h = 1; h <= FractionalDelay::reach; ++h)
            for (int q = 0; q <= linePhases; ++q)
            {
                double taps[FractionalDelay::maxTaps] {};
                kaiserSinc ((double) q / linePhases, h, lineKernelBeta[(size_t) h], taps);
                auto& row = rows[(size_t) h - 1][(size_t) q];
                for (int k = 0; k < 2 * h; ++k)
                    row[(size_t) k] = (float) taps[k];
            }
    }
};

// Made when the module loads, so that no audio thread ever computes it.
const LineKernelTable lineKernels;
} // namespace

FractionalDelay::Kernel FractionalDelay::lineKernel (float fraction, int after) noexcept
{
    const int h = std::clamp (after, 1, reach);
    const float position = std::clamp (fraction, 0.0f, 1.0f) * (float) linePhases;
    const int q = std::min ((int) position, linePhases - 1);
    const float blend = position - (float) q;

    const auto& rows = lineKernels.rows[(size_t) h - 1];
    const auto& a = rows[(size_t) q];
    const auto& b = rows[(size_t) q + 1];

    Kernel kernel;
    kernel.first = 1 - h;
    kernel.count = 2 * h;
    for (int k = 0; k < maxTaps; ++k)
        kernel.taps[k] = a[(size_t) k] + (b[(size_t) k] - a[(size_t) k]) * blend;
    return kernel;
}

void FractionalDelay::buildKernel (double fraction, float* taps) noexcept
{
    double exact[buildTaps];
    kaiserSinc (std::isfinite (fraction) ? std::clamp (fraction, 0.0, 1.0) : 0.0, buildReach, buildKernelBeta, exact);
    for (int k = 0; k < buildTaps; ++k)
        taps[k] = (float) exact[k];
}
} // namespace arv

#pragma once

#include <cstddef>
#include <vector>

namespace arv::hrtfprep
{
/** A measured direction as SOFA gives it in spherical form: azimuth counted to the left, degrees; distance in metres. */
struct SourcePosition
{
    double azimuthDeg = 0.0;
    double elevationDeg = 0.0;
    double distanceM = 1.0;
};

/** A set of head-related impulse responses being prepared: for every measurement a left and a right response of
    `length` taps, each with its onset delay in samples (Data.Delay's unit). */
struct HrirSet
{
    double sampleRate = 48000.0;
    int length = 0;
    std::vector<SourcePosition> positions;
    std::vector<double> ir;     // measurement, then ear (0 left, 1 right), then tap
    std::vector<double> delays; // measurement, then ear

    int measurementCount() const noexcept { return (int) positions.size(); }

    double* response (int measurement, int ear) noexcept { return ir.data() + offset (measurement, ear); }
    const double* response (int measurement, int ear) const noexcept { return ir.data() + offset (measurement, ear); }
    double& delay (int measurement, int ear) noexcept { return delays[(size_t) measurement * 2 + (size_t) ear]; }
    double delay (int measurement, int ear) const noexcept { return delays[(size_t) measurement * 2 + (size_t) ear]; }

    /** Every array holds what the measurement count and the length say. */
    bool isConsistent() const noexcept
    {
        const auto m = (size_t) measurementCount();
        return length > 0 && ir.size() == m * 2 * (size_t) length && delays.size() == m * 2;
    }

private:
    size_t offset (int measurement, int ear) const noexcept { return ((size_t) measurement * 2 + (size_t) ear) * (size_t) length; }
};
} // namespace arv::hrtfprep

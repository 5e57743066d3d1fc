#pragma once

#include "HrirSet.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace arv::hrtfprep
{
/** Everything a SimpleFreeFieldHRIR SOFA file written by writeSofaFile holds. Test fixtures bend single fields into
    files a reader must refuse, so nothing here is checked before it is written. */
struct SofaFileContents
{
    enum class DelayShape
    {
        none,           // no Data.Delay variable
        perReceiver,    // Data.Delay (I, R)
        perMeasurement, // Data.Delay (M, R)
    };

    /** One (azimuth, elevation, distance) or (x, y, z) per measurement, as sourceType says. */
    std::vector<std::array<double, 3>> sourcePositions;
    std::string sourceType = "spherical";
    std::string sourceUnits = "degree, degree, metre";
    int samples = 0; // N
    double sampleRate = 48000.0;
    std::string sampleRateUnits = "hertz";
    /** M x R x N values. */
    std::vector<double> ir;
    DelayShape delayShape = DelayShape::perMeasurement;
    /** Samples: 2 values (perReceiver) or M x 2 (perMeasurement); empty means zeros. */
    std::vector<double> delays;
    /** Cartesian, the left ear at +y. */
    std::array<double, 6> receiverPositions { 0.0, 0.09, 0.0, 0.0, -0.09, 0.0 };
    std::map<std::string, std::string> globalAttributes;
    /** Data.IR shuffled and deflated, as the SOFA tools write it. */
    bool compressed = false;
};

/** The global attributes libmysofa's check demands of a SimpleFreeFieldHRIR file. */
std::map<std::string, std::string> simpleFreeFieldHrirAttributes();

/** Writes the file with the netCDF-4 library: libmysofa's reader is built around netCDF-4's HDF5 layout.
    Returns an empty string on success, else what went wrong. */
std::string writeSofaFile (const std::string& path, const SofaFileContents& contents);

/** The set as a SimpleFreeFieldHRIR file's contents: spherical positions, one delay pair per measurement. */
SofaFileContents sofaContentsOf (const HrirSet& set, std::map<std::string, std::string> globalAttributes);

/** Reads a SimpleFreeFieldHRIR file through libmysofa, resampled to sampleRate (each response keeping its gain),
    positions in spherical form and the delays one pair per measurement. Returns an empty string on success, else what
    went wrong. */
std::string readSofaFile (const std::string& path, double sampleRate, HrirSet& set);
} // namespace arv::hrtfprep

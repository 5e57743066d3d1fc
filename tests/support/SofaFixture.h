#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace arv::test
{
/** Description of a small SimpleFreeFieldHRIR SOFA file, written with the netCDF-4 library so that libmysofa's reader
    (built around netCDF-4's HDF5 layout) accepts it. Defaults give a valid file; each field can be bent into an error. */
struct SofaFixture
{
    enum class DelayShape
    {
        none,           // no Data.Delay variable
        perReceiver,    // Data.Delay (I, R)
        perMeasurement, // Data.Delay (M, R)
    };

    std::vector<std::array<double, 3>> sourcePositions { { 0.0, 0.0, 1.2 } };
    std::string sourceType = "spherical";
    std::string sourceUnits = "degree, degree, metre";
    int samples = 8; // N
    double sampleRate = 48000.0;
    std::string sampleRateUnits = "hertz";

    /** M x R x N values; empty means tapValue for every tap. */
    std::vector<double> ir;

    DelayShape delayShape = DelayShape::perReceiver;
    /** Samples; 2 values (perReceiver) or M x 2 (perMeasurement); empty means zeros. */
    std::vector<double> delays;

    std::array<double, 6> receiverPositions { 0.0, 0.09, 0.0, 0.0, -0.09, 0.0 };
    std::map<std::string, std::string> globalAttributes {
        { "Conventions", "SOFA" },           { "Version", "1.0" },  { "SOFAConventions", "SimpleFreeFieldHRIR" },
        { "SOFAConventionsVersion", "1.0" }, { "DataType", "FIR" }, { "RoomType", "free field" },
        { "Title", "test fixture" },
    };
    bool compressed = false;

    int measurementCount() const { return (int) sourcePositions.size(); }

    /** A distinct value for every tap, so that tests can tell measurements, ears and taps apart. */
    static double tapValue (int measurement, int receiver, int tap) { return (measurement + 1) * 0.01 + receiver * 0.5 + tap * 0.0001; }
};

/** Writes the fixture; returns an empty string on success, else what went wrong. */
std::string writeSofaFixture (const juce::File& file, const SofaFixture& fixture);

/** A fresh directory in the build tree for the current test's files, removed again when it goes. */
class SofaFixtureDirectory
{
public:
    SofaFixtureDirectory();
    ~SofaFixtureDirectory();

    const juce::File& directory() const { return dir; }

    /** Writes the fixture under this directory; fails the current test if the file cannot be written. */
    juce::File write (const std::string& name, const SofaFixture& fixture) const;

private:
    juce::File dir;
};
} // namespace arv::test

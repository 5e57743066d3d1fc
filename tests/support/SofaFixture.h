#pragma once

#include "hrtf-prep/SofaFile.h"

#include <juce_core/juce_core.h>

#include <string>

namespace arv::test
{
/** Description of a small SimpleFreeFieldHRIR SOFA file, written with the netCDF-4 library (the build tool's writer) so
    that libmysofa's reader accepts it. Defaults give a valid file; each field can be bent into an error. */
struct SofaFixture : hrtfprep::SofaFileContents
{
    SofaFixture()
    {
        sourcePositions = { { 0.0, 0.0, 1.2 } };
        samples = 8;
        delayShape = DelayShape::perReceiver;
        globalAttributes = hrtfprep::simpleFreeFieldHrirAttributes();
        globalAttributes["Title"] = "test fixture";
    }

    int measurementCount() const { return (int) sourcePositions.size(); }

    /** A distinct value for every tap, so that tests can tell measurements, ears and taps apart; the taps of a
        fixture whose `ir` is left empty. */
    static double tapValue (int measurement, int receiver, int tap) { return (measurement + 1) * 0.01 + receiver * 0.5 + tap * 0.0001; }

    /** A coarse sphere of directions (every 30 degrees in azimuth on five rings, and the pole) whose responses are a
        short pulse each (peak 1 at tap 4), the ear facing the source louder, all scaled by `gain`: enough for a render
        of any layout, and resampled to any rate without loss. */
    static SofaFixture sphere (double gain);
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

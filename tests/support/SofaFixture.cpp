#include "support/SofaFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace arv::test
{
std::string writeSofaFixture (const juce::File& file, const SofaFixture& fixture)
{
    if (! fixture.ir.empty())
        return hrtfprep::writeSofaFile (file.getFullPathName().toStdString(), fixture);

    auto withTaps = fixture;
    for (int m = 0; m < fixture.measurementCount(); ++m)
        for (int r = 0; r < 2; ++r)
            for (int n = 0; n < fixture.samples; ++n)
                withTaps.ir.push_back (SofaFixture::tapValue (m, r, n));
    return hrtfprep::writeSofaFile (file.getFullPathName().toStdString(), withTaps);
}

SofaFixture SofaFixture::sphere (double gain)
{
    SofaFixture f;
    f.samples = 32;
    f.delayShape = DelayShape::perMeasurement;
    f.sourcePositions.clear();
    for (const double elevation : { -60.0, -30.0, 0.0, 30.0, 60.0 })
        for (int azimuth = 0; azimuth < 360; azimuth += 30)
            f.sourcePositions.push_back ({ (double) azimuth, elevation, 1.2 });
    f.sourcePositions.push_back ({ 0.0, 90.0, 1.2 });

    for (const auto& p : f.sourcePositions)
    {
        // SOFA azimuths count to the left: the left ear faces sources at 0..180 degrees.
        const double side = std::sin (p[0] * 3.141592653589793 / 180.0) * std::cos (p[1] * 3.141592653589793 / 180.0);
        // A short raised-cosine pulse: its spectrum ends well below 20 kHz, so resampling keeps all of it.
        for (const double earGain : { 1.0 + 0.5 * side, 1.0 - 0.5 * side })
            for (int n = 0; n < f.samples; ++n)
                f.ir.push_back (n >= 1 && n <= 7 ? gain * earGain * std::pow (std::sin (3.141592653589793 * n / 8.0), 2.0) : 0.0);
        f.delays.push_back (10.0 - 4.0 * side);
        f.delays.push_back (10.0 + 4.0 * side);
    }
    return f;
}

SofaFixtureDirectory::SofaFixtureDirectory()
{
    // Next to the test binary, i.e. in the build tree; one directory per test so parallel test processes never collide.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const juce::String name = info != nullptr ? juce::String (info->test_suite_name()) + "." + info->name() : juce::String ("fixtures");
    dir = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
              .getParentDirectory()
              .getChildFile ("sofa-fixtures")
              .getChildFile (name.replaceCharacters ("/", "_"));
    dir.deleteRecursively();
    dir.createDirectory();
}

SofaFixtureDirectory::~SofaFixtureDirectory() { dir.deleteRecursively(); }

juce::File SofaFixtureDirectory::write (const std::string& name, const SofaFixture& fixture) const
{
    const auto file = dir.getChildFile (name);
    const auto error = writeSofaFixture (file, fixture);
    EXPECT_EQ (error, "") << "writing " << name;
    return file;
}
} // namespace arv::test

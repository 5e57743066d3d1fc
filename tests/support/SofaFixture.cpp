#include "support/SofaFixture.h"

#include <gtest/gtest.h>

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

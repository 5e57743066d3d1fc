/*
 * Tests which output decides whether the window counts as HDR, and how HdrDisplayCheck::update
 * caches that answer between listings of the outputs.
 */
#include "ui/HdrDisplayCheck.h"

#include <gtest/gtest.h>

// The 800-wide window meets a boundary at x = 1920: at 1500 it overlaps SDR by 420 and HDR by 380,
// at 1700 by 220 and 580, and at 1520 by 400 each, so the first listed output wins. Off every
// output the nearest-monitor id picks; an id matching none gives false.
TEST (HdrDisplayCheck, OutputShowingMostOfTheWindowDecides)
{
    using Output = arv::HdrOutputDescription;
    const Output sdrLeft { { 0, 0, 1920, 1080 }, 1, false };
    const Output hdrRight { { 1920, 0, 1920, 1080 }, 2, true };

    const struct
    {
        const char* what;
        juce::Rectangle<int> window;
        std::vector<Output> outputs;
        juce::pointer_sized_int nearest;
        bool expected;
    } cases[] = {
        { "wholly on SDR", { 100, 100, 800, 600 }, { sdrLeft, hdrRight }, 1, false },
        { "wholly on HDR", { 2000, 100, 800, 600 }, { sdrLeft, hdrRight }, 2, true },
        { "straddling, mostly SDR", { 1500, 100, 800, 600 }, { sdrLeft, hdrRight }, 1, false },
        { "straddling, mostly HDR", { 1700, 100, 800, 600 }, { sdrLeft, hdrRight }, 2, true },
        { "exact tie: the first output found", { 1520, 100, 800, 600 }, { hdrRight, sdrLeft }, 1, true },
        { "off every output: nearest monitor", { 5000, 100, 800, 600 }, { sdrLeft, hdrRight }, 2, true },
        { "off every output, nearest unknown", { 5000, 100, 800, 600 }, { sdrLeft, hdrRight }, 7, false },
        { "no outputs", { 0, 0, 800, 600 }, {}, 1, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (arv::HdrDisplayCheck::windowIsOnHdrDisplay (c.window, c.outputs, c.nearest), c.expected) << c.what;
}

TEST (HdrDisplayCheck, RechecksAtMostEvery250MsAndOnlyWithExtendedRange)
{
    arv::HdrDisplayCheck check;
    bool displayIsHdr = true;
    int listed = 0;
    // Counting calls lets the test tell a fresh listing from a cached answer.
    const auto list = [&] (std::vector<arv::HdrOutputDescription>& outputs, juce::pointer_sized_int& nearest)
    {
        ++listed;
        outputs.push_back ({ { 0, 0, 1920, 1080 }, 1, displayIsHdr });
        nearest = 1;
        return true;
    };
    const juce::Rectangle<int> window (100, 100, 800, 600);

    EXPECT_TRUE (check.update (1000.0, true, window, list));
    EXPECT_EQ (listed, 1);

    displayIsHdr = false; // the window moved to an SDR display
    // 249 ms after the first listing the cached true returns although the display changed; at 250
    // ms it lists again.
    EXPECT_TRUE (check.update (1249.0, true, window, list));
    EXPECT_EQ (listed, 1);
    EXPECT_FALSE (check.update (1250.0, true, window, list));
    EXPECT_EQ (listed, 2);

    displayIsHdr = true;
    EXPECT_FALSE (check.update (1600.0, false, window, list)); // no extended-range swap chain
    EXPECT_EQ (listed, 2);

    const auto failing = [] (std::vector<arv::HdrOutputDescription>&, juce::pointer_sized_int&) { return false; };
    // Enough time has passed to list again, and a failed listing gives false.
    EXPECT_FALSE (check.update (2000.0, true, window, failing));
}

/*
 * Checks that ScopedHdrPaintFlags raises the calling thread's extended-range and HDR-display flags
 * for its lifetime. It also checks that hdrAlpha and withHdrAlpha pick their second, reserved
 * alpha only while both flags are on. The cases cover the full table of flag pairs, unwinding
 * through an exception, a nested scope that restores the outer flags, and a second thread that
 * never sees them.
 */
#include "ui/HdrPaint.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace
{
struct FlagCase
{
    bool extendedRange, hdrDisplay;
    bool expectExtendedRange, expectHdrDisplay;
    // Either 26, the normal alpha, or 251, the reserved one, which the table expects only when
    // both flags are set.
    juce::uint8 expectAlpha; // hdrAlpha (26, 251)
};
} // namespace

TEST (HdrPaintFlags, ScopedFlagsChooseReservedAlphaOnlyWhenBothAreSet)
{
    const FlagCase cases[] = {
        { false, false, false, false, 26 },
        { true, false, true, false, 26 },
        { false, true, false, false, 26 }, // an HDR display without the extended-range swap chain
        { true, true, true, true, 251 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.extendedRange << c.hdrDisplay);
        {
            arv::ScopedHdrPaintFlags flags (c.extendedRange, c.hdrDisplay);
            EXPECT_EQ (arv::HdrPaintFlags::extendedRange(), c.expectExtendedRange);
            EXPECT_EQ (arv::HdrPaintFlags::hdrDisplay(), c.expectHdrDisplay);
            EXPECT_EQ (arv::hdrAlpha (26, 251), c.expectAlpha);
            // The colour keeps its RGB and only swaps its alpha, so this must equal the same
            // colour with the expected alpha.
            EXPECT_EQ (arv::withHdrAlpha (juce::Colour (0xffffa24a), 26, 251), juce::Colour (0xffffa24a).withAlpha (c.expectAlpha));
        }
        // Once the scope closes, both flags must be clear again, so every iteration starts from
        // the cleared state.
        EXPECT_FALSE (arv::HdrPaintFlags::extendedRange());
        EXPECT_FALSE (arv::HdrPaintFlags::hdrDisplay());
        EXPECT_EQ (arv::hdrAlpha (26, 251), 26);
    }
}

TEST (HdrPaintFlags, ResetAfterAThrowingPaintAndAfterANestedScope)
{
    try
    {
        arv::ScopedHdrPaintFlags flags (true, true);
        // Throwing while the scope is alive checks that its destructor runs during unwinding and
        // leaves no flag raised.
        throw std::runtime_error ("paint failed");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_FALSE (arv::HdrPaintFlags::extendedRange());
    EXPECT_FALSE (arv::HdrPaintFlags::hdrDisplay());

    // A plain snapshot taken inside a window paint clears the flags for itself only.
    {
        arv::ScopedHdrPaintFlags window (true, true);
        {
            arv::ScopedHdrPaintFlags snapshot (false, false);
            EXPECT_EQ (arv::hdrAlpha (9, 250), 9);
        }
        // Closing the inner scope brings back the outer scope's flags rather than clearing them,
        // so the reserved 250 returns.
        EXPECT_EQ (arv::hdrAlpha (9, 250), 250);
    }
    EXPECT_EQ (arv::hdrAlpha (9, 250), 9);
}

TEST (HdrPaintFlags, FlagsBelongToTheThreadThatSetThem)
{
    arv::ScopedHdrPaintFlags flags (true, true);

    // The start values are the opposite of what is expected, so a read that never happened cannot
    // pass.
    bool otherExtended = true, otherHdr = true;
    juce::uint8 otherAlpha = 0;
    std::thread other (
        [&]
        {
            otherExtended = arv::HdrPaintFlags::extendedRange();
            otherHdr = arv::HdrPaintFlags::hdrDisplay();
            otherAlpha = arv::hdrAlpha (51, 252);
        });
    // Joining before the checks ensures the lambda's writes are complete and visible here.
    other.join();

    EXPECT_FALSE (otherExtended);
    EXPECT_FALSE (otherHdr);
    EXPECT_EQ (otherAlpha, 51);
    EXPECT_EQ (arv::hdrAlpha (51, 252), 252);
}

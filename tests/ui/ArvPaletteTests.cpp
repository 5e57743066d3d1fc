/*
 * Checks that palette::colour returns the table entry for indices 0 to 14 and fully transparent
 * black for indices outside, such as -1 and 15.
 */
#include "ui/ArvPalette.h"

#include <gtest/gtest.h>

TEST (ArvPalette, ColourReadsTheTableAndRefusesIndicesOutside)
{
    static_assert (arv::palette::size == 15);

    const struct
    {
        int index;
        juce::uint32 expected;
    } cases[] = { { 0, 0xff303237 },  { 1, 0xfff1f1f3 },  { 10, 0xffffa24a }, { 13, 0xff34363b },
                  { 14, 0xff46494d }, { -1, 0x00000000 }, { 15, 0x00000000 } };

    for (const auto& c : cases)
        EXPECT_EQ (arv::palette::colour (c.index).getARGB(), c.expected) << c.index;
}

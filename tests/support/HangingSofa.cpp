#include "support/HangingSofa.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace arv::test
{
juce::MemoryBlock hangingSofaBytes (std::size_t bytes, std::uint32_t salt)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (juce::File (ARV_SPINNING_SOFA_PATH).loadFileAsData (block));
    const auto own = block.getSize();
    block.setSize (std::max (bytes, own + sizeof (salt)), true);
    for (std::size_t i = 0; i < sizeof (salt); ++i)
        block[own + i] = (char) ((salt >> (8 * i)) & 0xff);

    // The file's superblock (version 2, eight-byte addresses) gives its end-of-file address at byte 28: moved to the
    // padded end, the block reads as one whole file of that size.
    EXPECT_EQ ((int) (std::uint8_t) block[8], 2);
    auto size = (std::uint64_t) block.getSize();
    for (int i = 0; i < 8; ++i, size >>= 8)
        block[28 + (std::size_t) i] = (char) (size & 0xff);
    return block;
}

juce::File writeHangingSofa (const juce::File& file, std::size_t bytes, std::uint32_t salt)
{
    const auto block = hangingSofaBytes (bytes, salt);
    EXPECT_TRUE (file.replaceWithData (block.getData(), block.getSize())) << file.getFullPathName();
    return file;
}
} // namespace arv::test

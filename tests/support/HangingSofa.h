#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace arv::test
{
/** The known file on which libmysofa's parse never ends (tools/fuzz/known/sofa), padded with zeros to `bytes` with its
    HDF5 header's end-of-file address moved to the new end, and marked with `salt` after its own bytes: each salt gives
    a file whose parse hangs and that the loader has not met before, of any size from 16 kB up. */
juce::MemoryBlock hangingSofaBytes (std::size_t bytes, std::uint32_t salt);

/** The same, written to `file`; fails the current test if it cannot be written. */
juce::File writeHangingSofa (const juce::File& file, std::size_t bytes, std::uint32_t salt);
} // namespace arv::test

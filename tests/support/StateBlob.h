#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace arv::test
{
/** A state blob around any bytes of text, framed as juce::AudioProcessor::copyXmlToBinary frames its XML: "VC2!",
    the text's length (32 bits, little-endian), the text and a NUL. Unlike copyXmlToBinary it takes text no XML
    writer would make, which is what hostile and fuzzed states need. */
inline juce::MemoryBlock stateBlobOfText (const void* text, std::size_t numBytes)
{
    juce::MemoryBlock blob;
    juce::MemoryOutputStream out (blob, false);
    out.writeInt (0x21324356); // "VC2!"
    out.writeInt ((int) numBytes);
    out.write (text, numBytes);
    out.writeByte (0);
    out.flush(); // trims the block to what was written
    return blob;
}

inline juce::MemoryBlock stateBlobOfText (const juce::String& text) { return stateBlobOfText (text.toRawUTF8(), text.getNumBytesAsUTF8()); }
} // namespace arv::test

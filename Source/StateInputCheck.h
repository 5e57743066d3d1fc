#pragma once

#include <cstddef>
#include <cstdint>

namespace arv::stateInput
{
/**
    What a state blob or a preset file may hold before any of JUCE's readers sees it. Those readers
    recurse once per nesting level (a project of a few hundred kilobytes nested thirty thousand levels
    deep overflows the host's stack) and allocate whatever counts the input declares; the checks here
    walk the bytes once, without recursion or allocation, and refuse what would not be safe to parse.

    A state this plug-in writes is a few hundred kilobytes at most (the routing matrix in full), four
    levels deep, with a few thousand elements of at most a handful of attributes each: the limits
    leave a wide margin and still bound the parse's stack, memory and time.
*/
struct Limits
{
    std::size_t maxBytes = 16 * 1024 * 1024;
    int maxDepth = 64;
    int maxElements = 65536;
    int maxAttributes = 262144;
    int maxAttributesPerElement = 256; // values are looked up by a linear search on restore
};

/** True when the XML text (UTF-8, up to its first NUL byte or `length`) has the plain form JUCE writes and lies
    within the limits: one root element after an optional declaration, comments and processing instructions;
    quoted attributes; character references and the five named entities only; no document type, and no processing
    instruction inside the root (JUCE's parser loops for ever on one followed by text). Anything else,
    and text that is not well-formed UTF-8, is refused. Any thread. */
bool isSafeXmlText (const char* text, std::size_t length, const Limits& limits = {});

/** True when JUCE's reader of the binary XML blob ("VC2!", a 32-bit length, the text) may be given these bytes:
    the blob is framed as that reader expects and its text passes isSafeXmlText. Any thread. */
bool isSafeXmlBlob (const void* data, std::size_t size, const Limits& limits = {});

/** True when JUCE's reader of binary value trees (juce::ValueTree::readFromData) may be given these bytes: every
    count and length it reads fits in what follows, nesting of trees and arrays stays within the limits, and the
    data is not cut short. Any thread. */
bool isSafeValueTreeBinary (const void* data, std::size_t size, const Limits& limits = {});
} // namespace arv::stateInput

#include "StateInputCheck.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace arv::stateInput
{
namespace
{
using Byte = unsigned char;

bool isSpace (Byte c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII only: JUCE also takes non-ASCII letters, which the check simply refuses.
bool isNameChar (Byte c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':' || c == '.';
}

bool isHexDigit (Byte c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue (Byte c) noexcept { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/** Shortest forms only, no surrogates, nothing above U+10FFFF. JUCE decodes leniently: an overlong form of '<'
    would reach its parser as markup that a byte-wise check never saw. */
bool isWellFormedUtf8 (const Byte* p, const Byte* end) noexcept
{
    while (p < end)
    {
        const Byte lead = *p;

        if (lead < 0x80)
        {
            ++p;
            continue;
        }

        int extra = 0;
        std::uint32_t codePoint = 0, smallest = 0;

        if ((lead & 0xe0) == 0xc0)
            extra = 1, codePoint = lead & 0x1fu, smallest = 0x80;
        else if ((lead & 0xf0) == 0xe0)
            extra = 2, codePoint = lead & 0x0fu, smallest = 0x800;
        else if ((lead & 0xf8) == 0xf0)
            extra = 3, codePoint = lead & 0x07u, smallest = 0x10000;
        else
            return false;

        if (end - p <= extra)
            return false;

        for (int i = 1; i <= extra; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (p[i] & 0x3fu);
        }

        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        p += extra + 1;
    }

    return true;
}

/** One pass over XML text in the form JUCE writes. Because every construct it accepts is read by JUCE's parser
    the same way, the nesting it counts is the parser's recursion depth. */
class XmlScan
{
public:
    XmlScan (const Byte* begin, const Byte* endOfText, const Limits& l) noexcept
        : p (begin)
        , end (endOfText)
        , limits (l)
    {
    }

    bool run() noexcept
    {
        if (! skipProlog())
            return false;

        int depth = 0;

        while (p < end)
        {
            if (*p != '<')
            {
                if (*p != '&')
                    ++p;
                else if (! reference())
                    return false;
                continue;
            }

            if (startsWith ("<!--"))
            {
                if (! skipPast (4, "-->"))
                    return false;
            }
            else if (startsWith ("<![CDATA["))
            {
                if (! skipPast (9, "]]>"))
                    return false;
            }
            else if (startsWith ("<?"))
            {
                // Inside an element the parser skips an instruction, finds text, steps back to read it as text
                // from the instruction again, and loops for ever. Only the prolog may hold them.
                return false;
            }
            else if (startsWith ("</"))
            {
                p += 2;
                if (! name() || (skipSpaces(), p == end || *p != '>'))
                    return false;
                ++p;
                if (--depth == 0)
                    return true; // the parser reads one root element and nothing after it
            }
            else
            {
                bool hasContent = false;
                if (! element (hasContent))
                    return false;
                if (hasContent && ++depth > limits.maxDepth)
                    return false;
                if (! hasContent && depth == 0)
                    return true;
            }
        }

        return false; // the root element never ended
    }

private:
    bool startsWith (const char* s) const noexcept
    {
        const auto n = std::strlen (s);
        return (std::size_t) (end - p) >= n && std::memcmp (p, s, n) == 0;
    }

    bool skipPast (std::size_t openerLength, const char* terminator) noexcept
    {
        p += openerLength;
        const auto n = std::strlen (terminator);

        for (; (std::size_t) (end - p) >= n; ++p)
        {
            if (std::memcmp (p, terminator, n) == 0)
            {
                p += n;
                return true;
            }
        }

        return false;
    }

    void skipSpaces() noexcept
    {
        while (p < end && isSpace (*p))
            ++p;
    }

    bool name() noexcept
    {
        const auto* start = p;
        while (p < end && isNameChar (*p))
            ++p;
        return p > start;
    }

    /** Before the root: white space, comments and processing instructions (the XML declaration is one). */
    bool skipProlog() noexcept
    {
        for (;;)
        {
            skipSpaces();

            if (startsWith ("<!--"))
            {
                if (! skipPast (4, "-->"))
                    return false;
            }
            else if (startsWith ("<?"))
            {
                if (! skipPast (2, "?>"))
                    return false;
            }
            else
            {
                return p < end && *p == '<' && end - p > 1 && isNameChar (p[1]);
            }
        }
    }

    /** An element's start tag; hasContent is false for an empty element ("<a/>"). */
    bool element (bool& hasContent) noexcept
    {
        ++p;
        if (! name() || ++elements > limits.maxElements)
            return false;

        int attributesHere = 0;

        for (;;)
        {
            skipSpaces();

            if (p == end)
                return false;

            if (*p == '>')
            {
                ++p;
                hasContent = true;
                return true;
            }

            if (*p == '/')
            {
                if (end - p < 2 || p[1] != '>')
                    return false;
                p += 2;
                hasContent = false;
                return true;
            }

            if (! name())
                return false;

            skipSpaces();
            if (p == end || *p != '=')
                return false;
            ++p;
            skipSpaces();

            if (! quoted() || ++attributesHere > limits.maxAttributesPerElement || ++attributes > limits.maxAttributes)
                return false;
        }
    }

    bool quoted() noexcept
    {
        if (p == end || (*p != '"' && *p != '\''))
            return false;

        const auto quote = *p++;
        const auto* value = p;

        while (p < end && *p != quote)
        {
            if (*p != '&')
                ++p;
            else if (! reference())
                return false;
        }

        if (p == end || hasOverlongExponent (value, p))
            return false;

        ++p;
        return true;
    }

    /** A number whose exponent has ten or more significant digits: JUCE's number parser gathers them in an int and
        overflows (undefined behaviour) when a parameter or setting is read from the value. */
    static bool hasOverlongExponent (const Byte* v, const Byte* valueEnd) noexcept
    {
        while (v < valueEnd && isSpace (*v))
            ++v;
        if (v < valueEnd && (*v == '+' || *v == '-'))
            ++v;

        const auto* mantissa = v;
        for (bool point = false; v < valueEnd && ((*v >= '0' && *v <= '9') || (*v == '.' && ! point)); ++v)
            point = point || *v == '.';
        if (v == mantissa || v == valueEnd || (*v != 'e' && *v != 'E'))
            return false;

        if (++v < valueEnd && (*v == '+' || *v == '-'))
            ++v;
        while (v < valueEnd && *v == '0')
            ++v;

        int digits = 0;
        for (; v < valueEnd && *v >= '0' && *v <= '9'; ++v)
            ++digits;
        return digits >= 10;
    }

    /** "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" (any case, as the parser takes them) and character references to
        a code point the parser can hold. The parser reads any other name up to the next ';' wherever that is. */
    bool reference() noexcept
    {
        ++p;
        const auto* start = p;

        while (p < end && *p != ';' && p - start < 12)
            ++p;

        if (p == end || *p != ';' || p == start)
            return false;

        const auto* last = p++;

        if (*start == '#')
            return characterReference (start + 1, last);

        static constexpr std::array<const char*, 5> named { "amp", "lt", "gt", "quot", "apos" };

        for (const auto* n : named)
        {
            const auto length = std::strlen (n);
            if ((std::size_t) (last - start) != length)
                continue;

            bool same = true;
            for (std::size_t i = 0; i < length; ++i)
                same = same && (start[i] | 0x20) == (Byte) n[i];

            if (same)
                return true;
        }

        return false;
    }

    static bool characterReference (const Byte* digits, const Byte* last) noexcept
    {
        const bool hex = digits < last && (*digits == 'x' || *digits == 'X');
        if (hex)
            ++digits;

        const auto count = last - digits;
        if (count < 1 || count > (hex ? 6 : 7))
            return false;

        std::uint32_t value = 0;
        for (; digits < last; ++digits)
        {
            if (hex ? ! isHexDigit (*digits) : (*digits < '0' || *digits > '9'))
                return false;
            value = value * (hex ? 16u : 10u) + (std::uint32_t) (hex ? hexValue (*digits) : *digits - '0');
        }

        // A lone surrogate is refused in raw text but kept here: JUCE writes one this way when a string holds it
        // (a Windows file name may), and reads it back harmlessly.
        return value > 0 && value <= 0x10ffff;
    }

    const Byte* p;
    const Byte* const end;
    const Limits& limits;
    int elements = 0, attributes = 0;
};

//==============================================================================
/** JUCE's value-tree and var binary format, read without building anything. */
class ValueTreeScan
{
public:
    ValueTreeScan (const Byte* begin, const Byte* endOfData, const Limits& l) noexcept
        : p (begin)
        , end (endOfData)
        , limits (l)
    {
    }

    bool run() noexcept
    {
        // One frame per open tree or array; the reader recurses into each.
        struct Frame
        {
            bool isTree = true;
            int propertiesLeft = 0; // trees only
            int itemsLeft = -1;     // children of a tree (-1: count not read yet) or elements of an array
        };

        std::array<Frame, 128> stack {};
        static_assert (std::tuple_size<decltype (stack)>::value > 64, "room for the deepest nesting allowed");
        int depth = 0;

        const auto push = [&] (Frame frame)
        {
            if (depth >= limits.maxDepth || depth >= (int) stack.size())
                return false;
            stack[(size_t) depth++] = frame;
            return true;
        };

        const auto openTree = [&]
        {
            int properties = 0;
            return string() && count (properties) && properties <= limits.maxAttributesPerElement &&
                   (attributes += properties) <= limits.maxAttributes && push ({ true, properties, -1 });
        };

        if (! openTree())
            return false;

        while (depth > 0)
        {
            auto& top = stack[(size_t) depth - 1];

            if (top.isTree && top.propertiesLeft > 0)
            {
                --top.propertiesLeft;
                int arrayItems = -1;
                if (! string() || ! var (arrayItems) || (arrayItems > 0 && ! push ({ false, 0, arrayItems })))
                    return false;
            }
            else if (top.isTree && top.itemsLeft < 0)
            {
                // The reader reserves room for the children it is told of, before reading any.
                if (! count (top.itemsLeft) || ! reserve (top.itemsLeft))
                    return false;
            }
            else if (top.itemsLeft > 0)
            {
                --top.itemsLeft;

                if (top.isTree)
                {
                    if (! openTree())
                        return false;
                }
                else
                {
                    int arrayItems = -1;
                    if (! var (arrayItems) || (arrayItems > 0 && ! push ({ false, 0, arrayItems })))
                        return false;
                }
            }
            else
            {
                --depth;
            }
        }

        return true;
    }

private:
    std::size_t remaining() const noexcept { return (std::size_t) (end - p); }

    bool skip (std::size_t n) noexcept
    {
        if (remaining() < n)
            return false;
        p += n;
        return true;
    }

    /** The reader's compressed int: a size byte (high bit: negative) and up to four bytes, least significant first. */
    bool compressedInt (int& value) noexcept
    {
        if (p == end)
            return false;

        const Byte sizeByte = *p++;
        const int numBytes = sizeByte & 0x7f;

        if (numBytes > 4 || remaining() < (std::size_t) numBytes)
            return false;

        std::uint32_t magnitude = 0;
        for (int i = 0; i < numBytes; ++i)
            magnitude |= (std::uint32_t) p[i] << (8 * i);
        p += numBytes;

        const auto signedMagnitude = (std::int64_t) (std::int32_t) magnitude;
        value = (int) ((sizeByte & 0x80) != 0 ? -signedMagnitude : signedMagnitude);
        return true;
    }

    /** A count of items that each take at least one more byte: it cannot exceed what is left. */
    bool count (int& value) noexcept { return compressedInt (value) && value >= 0 && (std::size_t) value <= remaining(); }

    /** Children and array elements declared: each becomes an object of its own. */
    bool reserve (int items) noexcept { return (declared += items) <= limits.maxElements; }

    /** A NUL-terminated type or property name; the reader takes an empty one as the end of the data. */
    bool string() noexcept
    {
        const auto* terminator = static_cast<const Byte*> (std::memchr (p, 0, remaining()));
        if (terminator == nullptr || terminator == p)
            return false;
        p = terminator + 1;
        return true;
    }

    /** One var; an array's element count comes back in arrayItems (its elements follow, read by the caller). */
    bool var (int& arrayItems) noexcept
    {
        int numBytes = 0;
        if (! compressedInt (numBytes))
            return false;
        if (numBytes <= 0)
            return true;
        if (p == end)
            return false;

        const auto marker = *p++;
        const auto payload = (std::size_t) numBytes - 1; // what the size says follows the marker

        switch (marker)
        {
            case 1: return skip (4);                                   // int
            case 2:                                                    // true
            case 3: return true;                                       // false
            case 4:                                                    // double
            case 6: return skip (8);                                   // int64
            case 7: return count (arrayItems) && reserve (arrayItems); // array: its elements follow
            case 5:                                                    // text
            case 8:                                                    // binary: allocated at this size before it is read
            default: return payload <= remaining() && skip (payload);  // skipped unread
        }
    }

    const Byte* p;
    const Byte* const end;
    const Limits& limits;
    int attributes = 0;
    std::int64_t declared = 1; // the root
};
} // namespace

bool isSafeXmlText (const char* text, std::size_t length, const Limits& limits)
{
    if (text == nullptr || length > limits.maxBytes)
        return false;

    // JUCE's reader takes the text up to its first NUL.
    const auto* begin = reinterpret_cast<const Byte*> (text);
    const auto* nul = static_cast<const Byte*> (std::memchr (begin, 0, length));
    const auto* end = nul != nullptr ? nul : begin + length;

    return isWellFormedUtf8 (begin, end) && XmlScan (begin, end, limits).run();
}

bool isSafeXmlBlob (const void* data, std::size_t size, const Limits& limits)
{
    constexpr std::uint32_t magic = 0x21324356; // "VC2!"

    if (data == nullptr || size <= 8 || size > limits.maxBytes)
        return false;

    const auto* bytes = static_cast<const Byte*> (data);
    const auto word = [bytes] (int at)
    {
        return (std::uint32_t) bytes[at] | (std::uint32_t) bytes[at + 1] << 8 | (std::uint32_t) bytes[at + 2] << 16 |
               (std::uint32_t) bytes[at + 3] << 24;
    };

    // The reader takes the length as a signed int and uses no more text than the blob holds.
    const auto length = (std::int32_t) word (4);
    if (word (0) != magic || length <= 0)
        return false;

    return isSafeXmlText (reinterpret_cast<const char*> (bytes + 8), std::min (size - 8, (std::size_t) length), limits);
}

bool isSafeValueTreeBinary (const void* data, std::size_t size, const Limits& limits)
{
    if (data == nullptr || size == 0 || size > limits.maxBytes)
        return false;

    const auto* bytes = static_cast<const Byte*> (data);
    return ValueTreeScan (bytes, bytes + size, limits).run();
}
} // namespace arv::stateInput

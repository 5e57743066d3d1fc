#include "StateMutator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <utility>

namespace arvfuzz
{
namespace
{
using Bytes = std::vector<std::uint8_t>;
using Random = std::mt19937; // seeds that differ by one give unrelated draws from the first one on

std::size_t below (Random& random, std::size_t count)
{
    return count < 2 ? 0 : std::uniform_int_distribution<std::size_t> (0, count - 1) (random);
}

bool chance (Random& random, int percent) { return (int) below (random, 100) < percent; }

template <typename T> const T& oneOf (Random& random, const std::vector<T>& items) { return items[below (random, items.size())]; }

//==============================================================================
std::string trimmed (const std::string& s)
{
    const auto first = s.find_first_not_of (" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr (first, s.find_last_not_of (" \t\r\n") - first + 1);
}

/** One `name="text"` line of a libFuzzer dictionary, with its escapes (\\, \", \xNN) decoded. */
bool dictionaryEntry (const std::string& rawLine, std::string& name, std::string& text)
{
    const auto line = trimmed (rawLine);
    const auto open = line.find ('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || line.size() < open + 2 || line.back() != '"')
        return false;

    const auto equals = line.find ('=');
    name = equals < open ? trimmed (line.substr (0, equals)) : std::string();
    text.clear();
    const auto close = line.size() - 1;
    for (auto i = open + 1; i < close; ++i)
    {
        if (line[i] != '\\' || i + 1 == close)
            text += line[i];
        else if (line[i + 1] == 'x' && i + 3 < close && std::isxdigit ((unsigned char) line[i + 2]) &&
                 std::isxdigit ((unsigned char) line[i + 3]))
        {
            text += (char) std::strtol (line.substr (i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        }
        else
            text += line[++i];
    }
    return true;
}

bool startsWith (const std::string& s, const char* prefix) { return s.compare (0, std::strlen (prefix), prefix) == 0; }

//==============================================================================
/** A number as a state would carry it: integers without a point, anything else with all its digits. */
std::string formatNumber (double x)
{
    char text[48];
    if (std::isfinite (x) && x == std::floor (x) && std::abs (x) < 1.0e15)
        std::snprintf (text, sizeof (text), "%.0f", x);
    else
        std::snprintf (text, sizeof (text), "%.17g", x);
    return text;
}

double numberIn (const std::string& text)
{
    char* end = nullptr;
    const auto x = std::strtod (text.c_str(), &end);
    return end != text.c_str() && std::isfinite (x) ? x : 0.0;
}

/** A change of a number that libFuzzer's digit-for-digit edits cannot make: steps, scalings by powers of ten, a sign,
    or a value of any magnitude. */
std::string changedNumber (const std::string& current, Random& random, const MutatorVocabulary& vocabulary)
{
    auto x = numberIn (current);
    switch (below (random, 10))
    {
        case 0: x += 1.0; break;
        case 1: x -= 1.0; break;
        case 2: x += (double) below (random, 201) - 100.0; break;
        case 3: x *= 2.0; break;
        case 4: x = x == std::floor (x) ? std::floor (x / 2.0) : x / 2.0; break;
        case 5: x *= std::pow (10.0, 1.0 + (double) below (random, 9)); break;
        case 6: x /= std::pow (10.0, 1.0 + (double) below (random, 9)); break;
        case 7: x = -x; break;
        case 8:
        {
            // An integer of 1 to 32 bits: as likely to land near 40 as near 40000.
            const auto bits = 1 + (int) below (random, 32);
            x = (double) std::uniform_int_distribution<std::uint64_t> (0, (std::uint64_t { 1 } << bits) - 1) (random);
            break;
        }
        default:
            // Either side of a boundary value.
            if (! vocabulary.values.empty())
                x = numberIn (oneOf (random, vocabulary.values)) + (double) below (random, 3) - 1.0;
            break;
    }
    return formatNumber (x);
}

/** A new value for a setting whose text is `current`. */
std::string newValue (const std::string& current, Random& random, const MutatorVocabulary& vocabulary, const ByteMutation& bytes)
{
    const auto kind = below (random, 100);
    if (kind < 45 && ! vocabulary.values.empty())
        return oneOf (random, vocabulary.values);
    if (kind < 88)
        return changedNumber (current, random, vocabulary);

    Bytes buffer (current.begin(), current.end());
    buffer.resize (current.size() + 16);
    buffer.resize (bytes (buffer.data(), current.size(), buffer.size()));
    return { buffer.begin(), buffer.end() };
}

//==============================================================================
/** Where the settings and elements of an XML text lie. Read leniently: whatever follows the first thing it cannot
    read is left unmapped, and elements that never close are not offered for moves. */
struct XmlMap
{
    struct Attribute
    {
        std::size_t nameBegin, nameEnd, valueBegin, valueEnd;
        char quote;
    };

    struct Element
    {
        std::size_t begin, end = std::string::npos; // the whole element, its end tag included
        std::size_t startTagEnd;                    // where a new attribute goes: before '>' or "/>"
        int parent;
    };

    std::vector<Attribute> attributes;
    std::vector<Element> elements;

    explicit XmlMap (const std::string& text)
    {
        const auto isNameChar = [] (char c)
        { return std::isalnum ((unsigned char) c) || c == '_' || c == '-' || c == ':' || c == '.' || (unsigned char) c >= 0x80; };
        const auto skipSpaces = [&] (std::size_t i)
        {
            while (i < text.size() && std::isspace ((unsigned char) text[i]))
                ++i;
            return i;
        };
        const auto skipPast = [&] (std::size_t i, const char* terminator)
        {
            const auto at = text.find (terminator, i);
            return at == std::string::npos ? text.size() : at + std::strlen (terminator);
        };

        std::vector<int> open;
        std::size_t i = 0;
        while ((i = text.find ('<', i)) != std::string::npos)
        {
            if (text.compare (i, 4, "<!--") == 0)
            {
                i = skipPast (i + 4, "-->");
            }
            else if (text.compare (i, 9, "<![CDATA[") == 0)
            {
                i = skipPast (i + 9, "]]>");
            }
            else if (text.compare (i, 2, "<?") == 0)
            {
                i = skipPast (i + 2, "?>");
            }
            else if (text.compare (i, 2, "<!") == 0)
            {
                i = skipPast (i + 2, ">");
            }
            else if (text.compare (i, 2, "</") == 0)
            {
                i = skipPast (i + 2, ">");
                if (open.empty())
                    return;
                elements[(std::size_t) open.back()].end = i;
                open.pop_back();
            }
            else
            {
                Element element { i, std::string::npos, 0, open.empty() ? -1 : open.back() };
                auto p = i + 1;
                if (p == text.size() || ! isNameChar (text[p]))
                    return;
                while (p < text.size() && isNameChar (text[p]))
                    ++p;

                for (;;)
                {
                    p = skipSpaces (p);
                    if (p >= text.size())
                        return;
                    if (text[p] == '>' || text.compare (p, 2, "/>") == 0)
                        break;

                    Attribute attribute {};
                    attribute.nameBegin = p;
                    while (p < text.size() && isNameChar (text[p]))
                        ++p;
                    attribute.nameEnd = p;
                    p = skipSpaces (p);
                    if (attribute.nameEnd == attribute.nameBegin || p >= text.size() || text[p] != '=')
                        return;
                    p = skipSpaces (p + 1);
                    if (p >= text.size() || (text[p] != '"' && text[p] != '\''))
                        return;
                    attribute.quote = text[p];
                    attribute.valueBegin = p + 1;
                    attribute.valueEnd = text.find (attribute.quote, p + 1);
                    if (attribute.valueEnd == std::string::npos)
                        return;
                    attributes.push_back (attribute);
                    p = attribute.valueEnd + 1;
                }

                element.startTagEnd = p;
                const bool empty = text[p] == '/';
                i = p + (empty ? 2 : 1);
                if (empty)
                    element.end = i;
                elements.push_back (element);
                if (! empty)
                    open.push_back ((int) elements.size() - 1);
            }
        }
    }
};

std::string escapedFor (const std::string& value, char quote)
{
    std::string out;
    for (const auto c : value)
    {
        if (c == quote)
            out += quote == '"' ? "&quot;" : "&apos;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

/** The attributes grouped by name: each kind of setting gets its turn, however often it repeats (a state holds one
    `inputChannel` per speaker but a single `roomPresetOrderVersion`). */
std::map<std::string, std::vector<std::size_t>> attributesByName (const std::string& text, const XmlMap& map)
{
    std::map<std::string, std::vector<std::size_t>> byName;
    for (std::size_t a = 0; a < map.attributes.size(); ++a)
    {
        const auto& attribute = map.attributes[a];
        byName[text.substr (attribute.nameBegin, attribute.nameEnd - attribute.nameBegin)].push_back (a);
    }
    return byName;
}

/** Elements other than the root that are closed: the ones that can be removed, copied or moved. */
std::vector<std::size_t> movableElements (const XmlMap& map)
{
    std::vector<std::size_t> movable;
    for (std::size_t e = 0; e < map.elements.size(); ++e)
        if (map.elements[e].parent >= 0 && map.elements[e].end != std::string::npos)
            movable.push_back (e);
    return movable;
}

bool mutateXmlText (std::string& text, Random& random, const MutatorVocabulary& vocabulary, const ByteMutation& bytes)
{
    const XmlMap map (text);
    const auto movable = movableElements (map);

    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const auto kind = below (random, 100);

        if (kind < 65 && ! map.attributes.empty())
        {
            // One to three settings' values, changed from the last in the text to the first so that the places of
            // the others stay where the map has them.
            const auto byName = attributesByName (text, map);
            std::vector<std::size_t> chosen;
            for (auto n = 1 + below (random, 3); n > 0; --n)
            {
                auto group = byName.begin();
                std::advance (group, (long) below (random, byName.size()));
                chosen.push_back (oneOf (random, group->second));
            }
            std::sort (chosen.begin(), chosen.end(), std::greater<>());
            chosen.erase (std::unique (chosen.begin(), chosen.end()), chosen.end());

            bool changed = false;
            for (const auto a : chosen)
            {
                const auto& attribute = map.attributes[a];
                const auto current = text.substr (attribute.valueBegin, attribute.valueEnd - attribute.valueBegin);
                auto value = current;
                for (int tries = 0; tries < 4 && value == current; ++tries)
                    value = escapedFor (newValue (current, random, vocabulary, bytes), attribute.quote);
                text.replace (attribute.valueBegin, attribute.valueEnd - attribute.valueBegin, value);
                changed = changed || value != current;
            }
            return changed;
        }
        if (kind < 75 && ! map.elements.empty())
        {
            // A setting the element did not have: a parameter as a root property reaches the migrations of old states.
            std::vector<std::string> names = vocabulary.attributeNames;
            for (const auto& [name, where] : attributesByName (text, map))
                names.push_back (name);
            if (names.empty())
                continue;
            // The root half of the time: settings it does not know are what old states carry there.
            const auto& element = chance (random, 50) ? map.elements.front() : oneOf (random, map.elements);
            const auto value = vocabulary.values.empty() ? changedNumber ("0", random, vocabulary) : oneOf (random, vocabulary.values);
            text.insert (element.startTagEnd, " " + oneOf (random, names) + "=\"" + escapedFor (value, '"') + "\"");
            return true;
        }
        if (kind < 78 && ! map.attributes.empty())
        {
            const auto& attribute = oneOf (random, map.attributes);
            text.erase (attribute.nameBegin, attribute.valueEnd + 1 - attribute.nameBegin);
            return true;
        }
        if (movable.empty())
            continue;

        const auto& element = map.elements[oneOf (random, movable)];
        const auto whole = text.substr (element.begin, element.end - element.begin);
        if (kind < 85)
        {
            text.erase (element.begin, whole.size());
            return true;
        }
        if (kind < 92)
        {
            text.insert (element.end, whole);
            return true;
        }

        // Two siblings swap places: settings that depend on each other arrive in the other order.
        std::vector<std::size_t> siblings;
        for (const auto e : movable)
            if (map.elements[e].parent == element.parent && map.elements[e].begin != element.begin)
                siblings.push_back (e);
        if (siblings.empty())
            continue;
        const auto& other = map.elements[oneOf (random, siblings)];
        const auto& first = other.begin < element.begin ? other : element;
        const auto& second = other.begin < element.begin ? element : other;
        if (first.end > second.begin)
            continue; // nested: not siblings after all
        text = text.substr (0, first.begin) + text.substr (second.begin, second.end - second.begin) +
               text.substr (first.end, second.begin - first.end) + text.substr (first.begin, first.end - first.begin) +
               text.substr (second.end);
        return true;
    }
    return false;
}

//==============================================================================
// JUCE's binary XML blob: "VC2!", the text's length (32 bits, little-endian), the text, a NUL.
constexpr std::uint8_t blobMagic[] = { 'V', 'C', '2', '!' };

struct Blob
{
    std::string text;
    Bytes tail; // whatever follows the text and its NUL (a host wrapper's own section, say)
};

bool readBlob (const std::uint8_t* data, std::size_t size, Blob& blob)
{
    if (size < 8 || std::memcmp (data, blobMagic, 4) != 0)
        return false;
    const auto length = (std::size_t) ((std::uint32_t) data[4] | (std::uint32_t) data[5] << 8 | (std::uint32_t) data[6] << 16 |
                                       (std::uint32_t) data[7] << 24);
    const auto textLength = std::min (length, size - 8);
    const auto* text = reinterpret_cast<const char*> (data + 8);
    const auto* nul = static_cast<const char*> (std::memchr (text, 0, textLength));
    blob.text.assign (text, nul != nullptr ? (std::size_t) (nul - text) : textLength);

    auto after = 8 + textLength;
    if (after < size && data[after] == 0)
        ++after;
    blob.tail.assign (data + after, data + size);
    return true;
}

Bytes framed (const Blob& blob)
{
    Bytes out (blobMagic, blobMagic + 4);
    const auto length = (std::uint32_t) blob.text.size();
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back ((std::uint8_t) (length >> shift));
    out.insert (out.end(), blob.text.begin(), blob.text.end());
    out.push_back (0);
    out.insert (out.end(), blob.tail.begin(), blob.tail.end());
    return out;
}

bool mutateBlob (const std::uint8_t* data, std::size_t size, std::size_t maxSize, Random& random, const MutatorVocabulary& vocabulary,
                 const ByteMutation& bytes, Bytes& out)
{
    Blob blob;
    if (! readBlob (data, size, blob))
        return false;

    // libFuzzer's own edits of the text alone now and then, framed again: syntax and encodings no setting change makes.
    if (chance (random, 10) || ! mutateXmlText (blob.text, random, vocabulary, bytes))
    {
        const auto room = maxSize > size ? maxSize - size : 0;
        if (blob.text.size() + room == 0)
            return false;
        Bytes text (blob.text.begin(), blob.text.end());
        text.resize (blob.text.size() + room);
        text.resize (bytes (text.data(), blob.text.size(), text.size()));
        blob.text.assign (text.begin(), text.end());
    }
    out = framed (blob);
    return true;
}

//==============================================================================
/** JUCE's binary value tree: a type name, properties (a name and a var each), children. Vars are kept as the bytes
    they were read from; only the ones a mutation writes are encoded anew. */
struct TreeNode
{
    std::string type;
    std::vector<std::pair<std::string, Bytes>> properties;
    std::vector<TreeNode> children;
};

void writeCompressedInt (Bytes& out, int value)
{
    auto magnitude = value < 0 ? 0u - (std::uint32_t) value : (std::uint32_t) value;
    Bytes digits;
    for (; magnitude > 0; magnitude >>= 8)
        digits.push_back ((std::uint8_t) magnitude);
    out.push_back ((std::uint8_t) (digits.size() | (value < 0 ? 0x80u : 0u)));
    out.insert (out.end(), digits.begin(), digits.end());
}

class TreeReader
{
public:
    TreeReader (const std::uint8_t* data, std::size_t size)
        : p (data)
        , end (data + size)
    {
    }

    bool read (TreeNode& root, Bytes& tail)
    {
        if (! node (root, 0))
            return false;
        tail.assign (p, end);
        return true;
    }

private:
    std::size_t remaining() const { return (std::size_t) (end - p); }

    bool compressedInt (int& value)
    {
        if (p == end)
            return false;
        const auto sizeByte = *p++;
        const auto numBytes = (std::size_t) (sizeByte & 0x7f);
        if (numBytes > 4 || numBytes > remaining())
            return false;
        std::uint32_t magnitude = 0;
        for (std::size_t i = 0; i < numBytes; ++i)
            magnitude |= (std::uint32_t) p[i] << (8 * i);
        p += numBytes;
        // As JUCE reads it, without its overflow: the magnitude is taken as a signed 32-bit number first.
        const auto signedMagnitude = (std::int64_t) (std::int32_t) magnitude;
        value = (int) ((sizeByte & 0x80) != 0 ? -signedMagnitude : signedMagnitude);
        return true;
    }

    bool count (int& value) { return compressedInt (value) && value >= 0 && (std::size_t) value <= remaining(); }

    bool string (std::string& s)
    {
        const auto* nul = static_cast<const std::uint8_t*> (std::memchr (p, 0, remaining()));
        if (nul == nullptr || nul == p)
            return false;
        s.assign (p, nul);
        p = nul + 1;
        return true;
    }

    bool node (TreeNode& n, int depth)
    {
        int numProperties = 0, numChildren = 0;
        if (depth > 64 || ++nodes > 100000 || ! string (n.type) || ! count (numProperties))
            return false;
        for (int i = 0; i < numProperties; ++i)
        {
            std::string name;
            if (! string (name))
                return false;
            const auto* varStart = p;
            int numBytes = 0;
            if (! count (numBytes))
                return false;
            p += numBytes;
            n.properties.emplace_back (name, Bytes (varStart, p));
        }
        if (! count (numChildren))
            return false;
        for (int i = 0; i < numChildren; ++i)
        {
            n.children.emplace_back();
            if (! node (n.children.back(), depth + 1))
                return false;
        }
        return true;
    }

    const std::uint8_t* p;
    const std::uint8_t* const end;
    int nodes = 0;
};

void writeTree (Bytes& out, const TreeNode& n)
{
    out.insert (out.end(), n.type.begin(), n.type.end());
    out.push_back (0);
    writeCompressedInt (out, (int) n.properties.size());
    for (const auto& [name, var] : n.properties)
    {
        out.insert (out.end(), name.begin(), name.end());
        out.push_back (0);
        out.insert (out.end(), var.begin(), var.end());
    }
    writeCompressedInt (out, (int) n.children.size());
    for (const auto& child : n.children)
        writeTree (out, child);
}

/** The number or text a var holds, as text; empty for what is neither. */
std::string varText (const Bytes& var)
{
    // The size (a compressed int), then the marker and the payload.
    if (var.empty() || (var[0] & 0x7f) > 4 || var.size() < 2u + (var[0] & 0x7fu))
        return {};
    const auto* payload = var.data() + 1 + (var[0] & 0x7f) + 1;
    const auto payloadSize = (std::size_t) (var.data() + var.size() - payload);
    const auto marker = payload[-1];
    if (marker == 1 && payloadSize >= 4)
    {
        std::int32_t v;
        std::memcpy (&v, payload, 4);
        return formatNumber (v);
    }
    if (marker == 4 && payloadSize >= 8)
    {
        double v;
        std::memcpy (&v, payload, 8);
        return formatNumber (v);
    }
    if (marker == 5)
        return std::string (payload, std::find (payload, payload + payloadSize, 0));
    return marker == 2 ? "1" : marker == 3 ? "0" : "";
}

/** A var of the kind JUCE writes for this text: a text, or the number it reads as (an int or a double). */
Bytes encodedVar (const std::string& text, Random& random)
{
    Bytes var;
    const auto kind = below (random, 4);
    const auto x = numberIn (text);
    if (kind == 0 && x == std::floor (x) && std::abs (x) <= 2147483647.0)
    {
        writeCompressedInt (var, 5);
        var.push_back (1);
        const auto v = (std::int32_t) x;
        const auto* b = reinterpret_cast<const std::uint8_t*> (&v);
        var.insert (var.end(), b, b + 4);
        return var;
    }
    if (kind == 1)
    {
        writeCompressedInt (var, 9);
        var.push_back (4);
        const auto v = std::strtod (text.c_str(), nullptr); // nan and inf as well
        const auto* b = reinterpret_cast<const std::uint8_t*> (&v);
        var.insert (var.end(), b, b + 8);
        return var;
    }
    writeCompressedInt (var, (int) text.size() + 2);
    var.push_back (5);
    var.insert (var.end(), text.begin(), text.end());
    var.push_back (0);
    return var;
}

void collect (TreeNode& n, std::vector<TreeNode*>& all)
{
    all.push_back (&n);
    for (auto& child : n.children)
        collect (child, all);
}

bool mutateTree (const std::uint8_t* data, std::size_t size, Random& random, const MutatorVocabulary& vocabulary, const ByteMutation& bytes,
                 Bytes& out)
{
    TreeNode root;
    Bytes tail;
    if (! TreeReader (data, size).read (root, tail))
        return false;

    std::vector<TreeNode*> nodes;
    collect (root, nodes);
    std::vector<TreeNode*> withProperties, withChildren;
    for (auto* n : nodes)
    {
        if (! n->properties.empty())
            withProperties.push_back (n);
        if (! n->children.empty())
            withChildren.push_back (n);
    }

    bool changed = false;
    for (int attempt = 0; attempt < 8 && ! changed; ++attempt)
    {
        const auto kind = below (random, 100);
        if (kind < 65 && ! withProperties.empty())
        {
            auto& properties = oneOf (random, withProperties)->properties;
            auto& property = properties[below (random, properties.size())];
            const auto before = property.second;
            for (int tries = 0; tries < 4 && property.second == before; ++tries)
                property.second = encodedVar (newValue (varText (before), random, vocabulary, bytes), random);
            changed = property.second != before;
        }
        else if (kind < 75 && ! vocabulary.attributeNames.empty())
        {
            const auto value = vocabulary.values.empty() ? std::string ("0") : oneOf (random, vocabulary.values);
            oneOf (random, nodes)->properties.emplace_back (oneOf (random, vocabulary.attributeNames), encodedVar (value, random));
            changed = true;
        }
        else if (kind < 78 && ! withProperties.empty())
        {
            auto& properties = oneOf (random, withProperties)->properties;
            properties.erase (properties.begin() + (long) below (random, properties.size()));
            changed = true;
        }
        else if (! withChildren.empty())
        {
            auto& children = oneOf (random, withChildren)->children;
            const auto a = below (random, children.size()), b = below (random, children.size());
            if (kind < 85)
                children.erase (children.begin() + (long) a);
            else if (kind < 92)
                children.insert (children.begin() + (long) a, TreeNode (children[a]));
            else if (a != b)
                std::swap (children[a], children[b]);
            changed = kind < 92 || a != b;
        }
    }
    if (! changed)
        return false;

    out.clear();
    writeTree (out, root);
    out.insert (out.end(), tail.begin(), tail.end());
    return true;
}
} // namespace

//==============================================================================
MutatorVocabulary readMutatorVocabulary (const std::string& dictionaryPath)
{
    MutatorVocabulary vocabulary;
    std::ifstream in (dictionaryPath);
    std::string line, name, text;
    while (std::getline (in, line))
    {
        if (! dictionaryEntry (line, name, text))
            continue;
        if (startsWith (name, "value_"))
            vocabulary.values.push_back (text);
        else if (startsWith (name, "param_"))
            vocabulary.attributeNames.push_back (text);
        else if (startsWith (name, "attr_")) // ` name="`
            vocabulary.attributeNames.push_back (trimmed (text.substr (0, text.find ('='))));
    }
    return vocabulary;
}

MutatorVocabulary mutatorVocabularyFromArguments (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (startsWith (argv[i], "-dict="))
            return readMutatorVocabulary (argv[i] + 6);
    return {};
}

namespace
{
MutatorVocabulary& processVocabulary()
{
    static MutatorVocabulary vocabulary;
    return vocabulary;
}
} // namespace

void useMutatorVocabulary (MutatorVocabulary vocabulary) { processVocabulary() = std::move (vocabulary); }

const MutatorVocabulary& mutatorVocabulary() { return processVocabulary(); }

std::size_t mutateStateInput (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                              const MutatorVocabulary& vocabulary, const ByteMutation& fallback)
{
    Random random (seed);

    // A quarter of the time a whole state as the plug-in writes it instead of the input. libFuzzer keeps what reaches new
    // code, and every new way of breaking the framing or the XML does: its corpus drifts towards inputs refused early,
    // and the settings deep in a whole state would seldom be mutated.
    if (vocabulary.wholeStates != nullptr && chance (random, 25))
    {
        const auto& states = vocabulary.wholeStates();
        if (! states.empty())
        {
            const auto& state = oneOf (random, states);
            if (state.size() <= maxSize)
            {
                std::copy (state.begin(), state.end(), data);
                size = state.size();
            }
        }
    }

    // libFuzzer's own mutation of the whole input some of the time: the framing and the check need their share.
    if (! chance (random, 5))
    {
        Bytes out;
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            if (! mutateBlob (data, size, maxSize, random, vocabulary, fallback, out) &&
                ! mutateTree (data, size, random, vocabulary, fallback, out))
                break;
            // A copied element or a longer number can outgrow the room libFuzzer gives; another mutation may not.
            if (out.size() <= maxSize)
            {
                std::copy (out.begin(), out.end(), data);
                return out.size();
            }
        }
    }
    return fallback (data, size, maxSize);
}
} // namespace arvfuzz

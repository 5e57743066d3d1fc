/*
 * Implements the Mutator: mutate copies the base, capped at maxSize, and applies one to eight
 * changeOnce calls, each choosing one of eleven operations. All randomness comes from one
 * mt19937_64 seeded in the constructor, so the same seed and the same sequence of calls give the
 * same outputs. The insert helper drops any piece that would exceed maxSize, and the other
 * operations only overwrite, shrink or, in the splice, cap what they append, so results never
 * exceed maxSize. token() draws from the dictionary, or from interestingBytes when the dictionary
 * is empty.
 */
#include "Mutator.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace arvfuzz
{
namespace
{
// Bytes that delimit things in the formats under test (XML, JUCE's binary trees, HDF5's small integers).
constexpr std::array<std::uint8_t, 16> interestingBytes { 0x00, 0x01, 0x02, 0x04, 0x07, 0x08, 0x10, 0x7f,
                                                          0x80, 0xff, '<',  '>',  '/',  '"',  '&',  ';' };

// Sizes, counts and offsets that break readers which trust them.
constexpr std::array<std::uint64_t, 14> interestingWords {
    0, 1, 2, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0xffffffffffffffffull
};
} // namespace

// maxSize is raised to at least 16, so the size-limited operations always have some room.
Mutator::Mutator (std::uint64_t seed, std::vector<std::string> words, std::size_t largest)
    : random (seed)
    , dictionary (std::move (words))
    , maxSize (std::max<std::size_t> (largest, 16))
{
}

// Uses a modulo, so very large n are slightly biased. When n is 0 it returns 0 without drawing, so
// callers must not index with it into an empty container.
std::size_t Mutator::below (std::size_t n) { return n == 0 ? 0 : (std::size_t) (random() % n); }

Bytes Mutator::token()
{
    // With no dictionary, a token is a single byte from interestingBytes.
    if (dictionary.empty())
        return { interestingBytes[below (interestingBytes.size())] };
    const auto& word = dictionary[below (dictionary.size())];
    return { word.begin(), word.end() };
}

Bytes Mutator::mutate (const Bytes& base, const Bytes& other)
{
    // Truncates an oversized base first, so every change starts within the bound.
    Bytes bytes (base.begin(), base.begin() + (std::ptrdiff_t) std::min (base.size(), maxSize));
    const auto changes = 1 + below (8);
    for (std::size_t i = 0; i < changes; ++i)
        changeOnce (bytes, other);
    return bytes;
}

void Mutator::changeOnce (Bytes& bytes, const Bytes& other)
{
    // Positions run from 0 to size inclusive, so an insertion may also append at the end.
    const auto at = [this, &bytes] { return below (bytes.size() + 1); };
    const auto insert = [&] (std::size_t position, const Bytes& piece)
    {
        // A piece that would not fit is dropped silently rather than truncated.
        if (bytes.size() + piece.size() <= maxSize)
            bytes.insert (bytes.begin() + (std::ptrdiff_t) std::min (position, bytes.size()), piece.begin(), piece.end());
    };

    // Values 0 to 9 pick the numbered cases and 10 the default, each with a chance of one in
    // eleven.
    switch (below (11))
    {
        case 0: // flip one bit
            if (! bytes.empty())
                bytes[below (bytes.size())] ^= (std::uint8_t) (1u << below (8));
            break;

        case 1: // a byte the parsers care about, or any byte
            if (! bytes.empty())
                bytes[below (bytes.size())] = below (2) == 0 ? interestingBytes[below (interestingBytes.size())] : (std::uint8_t) random();
            break;

        case 2: // a few random bytes
        {
            Bytes piece (1 + below (16));
            for (auto& b : piece)
                b = (std::uint8_t) random();
            insert (at(), piece);
            break;
        }

        case 3: // delete a range
            if (! bytes.empty())
            {
                const auto from = below (bytes.size());
                // The length is 1 up to the bytes left after from, at most 64, so the erase stays
                // in range: a size of 10 with from at 7 gives 1 to 3.
                const auto length = 1 + below (std::min<std::size_t> (bytes.size() - from, 64));
                bytes.erase (bytes.begin() + (std::ptrdiff_t) from, bytes.begin() + (std::ptrdiff_t) (from + length));
            }
            break;

        case 4: // copy a chunk elsewhere
            if (! bytes.empty())
            {
                const auto from = below (bytes.size());
                const Bytes piece (bytes.begin() + (std::ptrdiff_t) from,
                                   bytes.begin() + (std::ptrdiff_t) (from + 1 + below (std::min<std::size_t> (bytes.size() - from, 128))));
                insert (at(), piece);
            }
            break;

        case 5: // repeat a short chunk many times: one element becomes a deep nest or a long run of siblings
            if (! bytes.empty())
            {
                const auto from = below (bytes.size());
                const Bytes piece (bytes.begin() + (std::ptrdiff_t) from,
                                   bytes.begin() + (std::ptrdiff_t) (from + 1 + below (std::min<std::size_t> (bytes.size() - from, 12))));
                // Up to 2^17 copies, capped by the remaining room. For example, maxSize 4096, size
                // 1000 and a 3-byte piece allow at most 1032. A full buffer gives 0, and the empty
                // run inserts nothing.
                const auto times = std::min<std::size_t> ((std::size_t) 1 << below (18), (maxSize - bytes.size()) / piece.size());
                Bytes run;
                run.reserve (piece.size() * times);
                for (std::size_t i = 0; i < times; ++i)
                    run.insert (run.end(), piece.begin(), piece.end());
                // The run goes in at from, just before the chunk it copies.
                insert (from, run);
            }
            break;

        case 6: // a token of the input's language
            insert (at(), token());
            break;

        case 7: // an integer that breaks readers trusting it, little- or big-endian
            // At least 8 bytes, so even the widest write fits.
            if (bytes.size() >= 8)
            {
                auto value = interestingWords[below (interestingWords.size())];
                if (below (4) == 0)
                    value = (std::uint64_t) bytes.size() + below (16) - 8;
                const auto width = (std::size_t) 1 << below (4); // 1, 2, 4 or 8 bytes
                // Chosen so that all width bytes lie inside the input.
                const auto position = below (bytes.size() - width + 1);
                const bool bigEndian = below (2) == 0;
                for (std::size_t i = 0; i < width; ++i)
                    bytes[position + (bigEndian ? width - 1 - i : i)] = (std::uint8_t) (value >> (8 * i));
            }
            break;

        case 8: // splice: this input's start with the other's end
            if (! other.empty())
            {
                // Keeps 0 to size bytes of this input, then appends other from a random offset,
                // cut so the total stays within maxSize. An empty other leaves the input
                // unchanged.
                const auto keep = below (bytes.size() + 1);
                const auto from = below (other.size());
                bytes.resize (keep);
                bytes.insert (bytes.end(), other.begin() + (std::ptrdiff_t) from,
                              other.begin() + (std::ptrdiff_t) std::min (other.size(), from + (maxSize - keep)));
            }
            break;

        case 9: // cut short
            if (! bytes.empty())
                bytes.resize (below (bytes.size()));
            break;

        default: // overwrite a range with a token
            if (! bytes.empty())
            {
                const auto word = token();
                const auto position = below (bytes.size());
                // Stops at the end of the input, so the overwrite never grows it.
                for (std::size_t i = 0; i < word.size() && position + i < bytes.size(); ++i)
                    bytes[position + i] = word[i];
            }
            break;
    }
}
} // namespace arvfuzz

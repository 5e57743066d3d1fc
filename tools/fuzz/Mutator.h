#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace arvfuzz
{
using Bytes = std::vector<std::uint8_t>;

/**
    Makes new inputs from old ones, as a fuzzer's mutation stage does: bit flips, bytes and integers that parsers
    treat specially, insertions, deletions, repeated chunks (which build deep nesting out of one element), tokens
    of the input's own language and splices of two inputs. Deterministic for a given seed.
*/
class Mutator
{
public:
    Mutator (std::uint64_t seed, std::vector<std::string> dictionary, std::size_t maxSize);

    /** A new input made from base by one to eight stacked changes; other serves splices. Never longer than maxSize. */
    Bytes mutate (const Bytes& base, const Bytes& other);

    /** A number in [0, n); 0 when n is 0. */
    std::size_t below (std::size_t n);

private:
    void changeOnce (Bytes& bytes, const Bytes& other);
    Bytes token();

    std::mt19937_64 random;
    std::vector<std::string> dictionary;
    std::size_t maxSize;
};
} // namespace arvfuzz

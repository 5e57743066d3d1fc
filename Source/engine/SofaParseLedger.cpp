/*
 * Hashes byte blocks and keeps one process-wide ledger, under a single mutex, of parses given up
 * and of bytes held. ContentHash takes bytes in 8-byte little-endian words, so a file fed in
 * pieces of any length hashes the same as when fed whole. The ledger keeps one entry per size and
 * hash, holding the largest CPU grant a given-up parse had. HeldBytes is a move-only share of the
 * held count, returned on destruction. hold() swaps a load's old share for its new one under the
 * lock.
 */
#include "SofaParseLedger.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace arv
{
void ContentHash::add (const char* data, std::size_t size) noexcept
{
    std::size_t i = 0;
    // First finish a word left partly filled by an earlier add. Example: adding 3 bytes and then
    // 13 gives the same two words as adding 16 at once.
    for (; i < size && filled != 0; ++i)
        addByte (data[i]);
    // Whole words straight from the block: hundreds of megabytes hash in tens of milliseconds.
    for (; i + 8 <= size; i += 8)
    {
        // memcpy avoids unaligned reads, and the explicit shifts give the same word on any byte
        // order; word is 0 here because each mix clears it.
        unsigned char bytes[8];
        std::memcpy (bytes, data + i, 8);
        for (int b = 0; b < 8; ++b)
            word |= (std::uint64_t) bytes[b] << (8 * b);
        filled = 8;
        mixWord();
    }
    for (; i < size; ++i)
        addByte (data[i]);
}

std::uint64_t ContentHash::value() noexcept
{
    // A trailing 1 to 7 bytes is mixed with zero high bytes; length keeps the true count, so "ab"
    // and "ab\0" still differ. A second call adds nothing and returns the same value.
    if (filled > 0)
        mixWord();
    auto h = state ^ length;
    // The final mix of MurmurHash3's 64-bit variant: every input bit reaches every output bit.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

std::uint64_t ContentHash::of (const char* data, std::size_t size) noexcept
{
    ContentHash hash;
    hash.add (data, size);
    return hash.value();
}

void ContentHash::addByte (char byte) noexcept
{
    // Shifting by 8 * filled puts each byte at its position in the little-endian word.
    word |= (std::uint64_t) (unsigned char) byte << (8 * filled);
    if (++filled == 8)
        mixWord();
}

void ContentHash::mixWord() noexcept
{
    state = (state ^ (word * 0x87c37b91114253d5ull)) * 0x4cf5ad432745937full;
    state = (state << 31) | (state >> 33);
    length += (std::uint64_t) filled;
    word = 0;
    filled = 0;
}

//==============================================================================
SofaParseLedger& SofaParseLedger::instance()
{
    // Never deleted, so no destructor runs at exit; a parse thread ending late still finds a live
    // ledger.
    static auto* ledger = new SofaParseLedger();
    return *ledger;
}

// The source is left at 0, so only one handle ever gives the bytes back.
SofaParseLedger::HeldBytes::HeldBytes (HeldBytes&& other) noexcept
    : bytes (std::exchange (other.bytes, 0))
{
}

SofaParseLedger::HeldBytes& SofaParseLedger::HeldBytes::operator= (HeldBytes&& other) noexcept
{
    // Without this, a self-move would give the bytes back and leave the handle holding nothing.
    if (this != &other)
    {
        giveBack();
        bytes = std::exchange (other.bytes, 0);
    }
    return *this;
}

SofaParseLedger::HeldBytes::~HeldBytes() { giveBack(); }

void SofaParseLedger::HeldBytes::giveBack() noexcept
{
    // An empty handle returns without taking the lock.
    if (bytes == 0)
        return;
    auto& ledger = instance();
    const std::lock_guard<std::mutex> guard (ledger.lock);
    ledger.heldBytes -= std::exchange (bytes, 0);
}

bool SofaParseLedger::knowsDamagedFileOfSize (std::uint64_t size)
{
    const std::lock_guard<std::mutex> guard (lock);
    return std::any_of (damaged.begin(), damaged.end(), [size] (const Damaged& d) { return d.size == size; });
}

std::string SofaParseLedger::damagedMessage (std::uint64_t size, std::uint64_t hash, int parseCpuMs)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (const auto& d : damaged)
        if (d.size == size && d.hash == hash && parseCpuMs >= 0 && parseCpuMs <= d.parseCpuMs)
            return d.message;
    return {};
}

void SofaParseLedger::recordDamaged (std::uint64_t size, std::uint64_t hash, int parseCpuMs, std::string message)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& d : damaged)
        if (d.size == size && d.hash == hash)
        {
            // Keep the largest grant, because it refuses the most loads: 5000 followed by 10000
            // becomes 10000, and a later 3000 leaves it.
            if (parseCpuMs > d.parseCpuMs)
                d = { size, hash, parseCpuMs, std::move (message) };
            return;
        }
    damaged.push_back ({ size, hash, parseCpuMs, std::move (message) });
}

bool SofaParseLedger::hold (std::int64_t count, std::int64_t limit, HeldBytes& held, std::int64_t& heldBefore)
{
    const std::lock_guard<std::mutex> guard (lock);
    // A load holds one share: whatever it held before goes back first.
    heldBytes -= std::exchange (held.bytes, 0);
    heldBefore = heldBytes;
    // Example: limit 1024 MB, 1000 MB held, a count of 30 MB is refused.
    if (heldBytes + count > limit)
        return false;
    heldBytes += count;
    held.bytes = count;
    return true;
}

std::int64_t SofaParseLedger::bytesHeld()
{
    const std::lock_guard<std::mutex> guard (lock);
    return heldBytes;
}
} // namespace arv

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace arv
{
/** A hash of a block of bytes, fed in pieces of any length as a file is read. Not cryptographic: it tells a file that
    hung a parse from any other file of the same size, which only a file made to collide with it could fool, and such a
    file would only be refused. */
class ContentHash
{
public:
    void add (const char* data, std::size_t size) noexcept;
    std::uint64_t value() noexcept;

    static std::uint64_t of (const char* data, std::size_t size) noexcept;

private:
    void addByte (char byte) noexcept;
    void mixWord() noexcept;

    std::uint64_t state = 0x9e3779b97f4a7c15ull, word = 0, length = 0;
    int filled = 0;
};

/**
    What SOFA loads keep across loads, for the whole process: the files whose parse was given up at its deadline (known
    by their size and a hash of their bytes), and the bytes that loads and their parses hold, given-up parses included,
    which may be until the process exits. Any thread; never destroyed, so that a given-up parse ending while the process
    exits still finds it.
*/
class SofaParseLedger
{
public:
    static SofaParseLedger& instance();

    /** Bytes a load holds, given back when it goes (with the parse that took it over, if any). */
    class HeldBytes
    {
    public:
        HeldBytes() noexcept = default;
        HeldBytes (HeldBytes&& other) noexcept;
        HeldBytes& operator= (HeldBytes&& other) noexcept;
        ~HeldBytes();

    private:
        friend class SofaParseLedger;
        void giveBack() noexcept;
        std::int64_t bytes = 0;
    };

    /** Whether any file of this size is known to hang its parse: only then is a file hashed before it is read. */
    bool knowsDamagedFileOfSize (std::uint64_t size);

    /** The message a parse of these bytes was given up with, when that parse had at least parseCpuMs of a core (a load
        granting less would fare no better; below 0: all the time it needs); empty otherwise. */
    std::string damagedMessage (std::uint64_t size, std::uint64_t hash, int parseCpuMs);

    /** A parse of these bytes was given up after parseCpuMs of a core, with this message. */
    void recordDamaged (std::uint64_t size, std::uint64_t hash, int parseCpuMs, std::string message);

    /** Takes `count` bytes into `held`, unless the bytes held would then pass `limit`. The bytes held before, either way,
        go to heldBefore. */
    bool hold (std::int64_t count, std::int64_t limit, HeldBytes& held, std::int64_t& heldBefore);

    std::int64_t bytesHeld();

private:
    SofaParseLedger() = default;

    struct Damaged
    {
        std::uint64_t size, hash;
        int parseCpuMs;
        std::string message;
    };

    std::mutex lock;
    std::vector<Damaged> damaged;
    std::int64_t heldBytes = 0;
};
} // namespace arv

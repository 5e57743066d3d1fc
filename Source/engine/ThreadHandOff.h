#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

// The named hand-offs between threads, in one place for the engine and head tracking: values pass
// through these, never through scattered atomics, so each crossing has one documented memory order.
// No hand-off here allocates, locks or waits on the side that must not wait.

namespace arv
{
/**
    Latest-value hand-off from any number of threads to one reader, where no side ever waits.

    Each post takes its own ticket and claims the slot of that ticket by moving the slot's stamp from
    an even (complete) value below its own to odd, writes, stamps the slot complete and publishes the
    ticket if it is newer than the published one. A poster that finds its slot being written by an
    older post, one that was preempted long enough for the others to come round the ring, draws a new
    ticket instead of writing alongside it; a post that finds its slot already claimed by a newer post
    is superseded and writes nothing. So a slot is written by one post at a time, whatever the
    posters' timing, and stamps only grow. The reader copies the published slot and keeps the copy
    only when the slot's stamp shows that ticket, complete, before and after copying.
*/
template <typename T, int slotCount = 8> class LatestValueMailbox
{
    static_assert (std::is_trivially_copyable_v<T> && sizeof (T) % sizeof (std::uint32_t) == 0);

public:
    /** Any thread. */
    void post (const T& value) noexcept
    {
        std::array<std::uint32_t, wordCount> words;
        std::memcpy (words.data(), &value, sizeof (T));

        std::uint64_t ticket = 0;
        Slot* slot = nullptr;
        while (slot == nullptr)
        {
            ticket = nextTicket.fetch_add (1, std::memory_order_relaxed) + 1;
            auto& candidate = slots[(size_t) (ticket % slotCount)];
            auto stamp = candidate.stamp.load (std::memory_order_relaxed);
            for (;;)
            {
                if (stamp >= 2 * ticket - 1)
                    return; // a newer post owns the slot: this value is already out of date
                if ((stamp & 1) != 0)
                    break; // an older post is still writing here: take another ticket
                if (candidate.stamp.compare_exchange_weak (stamp, 2 * ticket - 1, std::memory_order_relaxed))
                {
                    slot = &candidate;
                    break;
                }
            }
        }
        std::atomic_thread_fence (std::memory_order_release);
        for (size_t i = 0; i < wordCount; ++i)
            slot->words[i].store (words[i], std::memory_order_relaxed);
        slot->stamp.store (2 * ticket, std::memory_order_release);

        auto published = publishedTicket.load (std::memory_order_relaxed);
        while (published < ticket &&
               ! publishedTicket.compare_exchange_weak (published, ticket, std::memory_order_release, std::memory_order_relaxed))
        {
        }
    }

    /** The one reader thread. True (with the value) when a post newer than the last one taken is complete. */
    bool take (T& out) noexcept
    {
        const auto ticket = publishedTicket.load (std::memory_order_acquire);
        if (ticket == lastTaken)
            return false;

        const auto& slot = slots[(size_t) (ticket % slotCount)];
        if (slot.stamp.load (std::memory_order_acquire) != 2 * ticket)
            return false;

        std::array<std::uint32_t, wordCount> words;
        for (size_t i = 0; i < wordCount; ++i)
            words[i] = slot.words[i].load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);

        if (slot.stamp.load (std::memory_order_relaxed) != 2 * ticket)
            return false;

        std::memcpy (static_cast<void*> (&out), words.data(), sizeof (T));
        lastTaken = ticket;
        return true;
    }

private:
    static constexpr size_t wordCount = sizeof (T) / sizeof (std::uint32_t);

    struct Slot
    {
        std::atomic<std::uint64_t> stamp { 0 };
        std::array<std::atomic<std::uint32_t>, wordCount> words {};
    };

    std::array<Slot, (size_t) slotCount> slots;
    std::atomic<std::uint64_t> nextTicket { 0 };
    std::atomic<std::uint64_t> publishedTicket { 0 };
    std::uint64_t lastTaken = 0; // reader only
};

/**
    A few floats handed to the audio thread behind a sequence counter (odd while written).

    Writers claim the counter by compare-exchange, so two writers take turns instead of interleaving
    their values; a writer that finds another one mid-write yields until it is done. The reader never
    waits: it takes a copy only when the counter is even, differs from the value it last took and is
    unchanged after copying, else it keeps its old copy and tries again later. The audio thread must
    therefore never write: it only reads.
*/
template <int N> class SequencedValues
{
public:
    explicit SequencedValues (float initialValue) noexcept
    {
        for (auto& v : values)
            v.store (initialValue, std::memory_order_relaxed);
    }

    /** Any non-audio thread; writers take turns. */
    void write (const float* newValues) noexcept
    {
        auto current = counter.load (std::memory_order_relaxed);

        for (;;)
        {
            if ((current & 1) == 0 &&
                counter.compare_exchange_weak (current, current + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                break;

            // Another writer is mid-write: let it finish rather than interleave values with it.
            if ((current & 1) != 0)
            {
                std::this_thread::yield();
                current = counter.load (std::memory_order_relaxed);
            }
        }

        // Keeps the value stores after the odd counter on weakly ordered CPUs.
        std::atomic_thread_fence (std::memory_order_release);

        for (int i = 0; i < N; ++i)
            values[(size_t) i].store (newValues[i], std::memory_order_relaxed);

        counter.store (current + 2, std::memory_order_release);
    }

    /** Reader thread. Copies into out and remembers the counter when a new, stable value is there. */
    bool readIfNew (float* out, std::int64_t& lastSeen) const noexcept
    {
        const auto first = counter.load (std::memory_order_acquire);

        if ((first & 1) != 0 || first == lastSeen)
            return false;

        std::array<float, (size_t) N> copy;
        for (size_t i = 0; i < copy.size(); ++i)
            copy[i] = values[i].load (std::memory_order_relaxed);

        // Orders the value loads before the second counter load.
        std::atomic_thread_fence (std::memory_order_acquire);

        if (counter.load (std::memory_order_relaxed) != first)
            return false;

        std::copy (copy.begin(), copy.end(), out);
        lastSeen = first;
        return true;
    }

    /** Any thread: the current counter (odd while a write is under way). */
    std::int64_t sequence() const noexcept { return counter.load (std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> counter { 0 };
    std::array<std::atomic<float>, (size_t) N> values;
};

/**
    The generation of a record whose fields are atomics of their own, which a reader that never waits copies one by
    one (the audio thread's copy of a reflection slot's targets, say). Replacing the record with a new one (another
    path in the slot) makes a new generation: the writer marks the stamp odd before its first field store and even,
    one generation on, after its last. The reader loads the stamp before and after copying the fields and keeps the
    copy only when the stamp was even and has not moved, so it never takes one generation's fields under another's
    number. Refreshing the fields of the same record (a head turn moves the same path) needs no stamp: any mix of
    them is a valid record, and the reader glides between them.

    One writer at a time (the caller serialises writers); any number of readers.
*/
class GenerationStamp
{
public:
    /** Writer: before the first field store of a new record. */
    void beginReplacement() noexcept
    {
        stamp.store (stamp.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // Keeps the field stores after the odd stamp on weakly ordered CPUs.
        std::atomic_thread_fence (std::memory_order_release);
    }

    /** Writer: after the last field store of the new record. */
    void endReplacement() noexcept { stamp.store (stamp.load (std::memory_order_relaxed) + 1, std::memory_order_release); }

    /** Reader: before copying the fields; pass the value to endRead. */
    std::uint64_t beginRead() const noexcept { return stamp.load (std::memory_order_acquire); }

    /** Reader: after copying the fields. True when the copy is one whole record, of generation generationOf (begin). */
    bool endRead (std::uint64_t begin) const noexcept
    {
        // Orders the field loads before the second stamp load.
        std::atomic_thread_fence (std::memory_order_acquire);
        return (begin & 1) == 0 && stamp.load (std::memory_order_relaxed) == begin;
    }

    /** The generation a stamp value read by beginRead stands for (a replacement under way counts as the old one). */
    static std::int64_t generationOf (std::uint64_t stampValue) noexcept { return (std::int64_t) (stampValue / 2); }

    /** Any thread: how many replacements have been completed. */
    std::int64_t generation() const noexcept { return generationOf (stamp.load (std::memory_order_acquire)); }

private:
    std::atomic<std::uint64_t> stamp { 0 };
};

/**
    One record behind a sequence lock: a single writer publishes, any number of readers copy it
    without locking. The sequence is odd while a write is under way; a reader spins (then yields)
    past a write in progress and never returns a mix of two records. For records read off the audio
    thread only: a reader may wait for the writer.
*/
template <typename T> class SequenceLock
{
    static_assert (std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> && sizeof (T) % sizeof (std::uint32_t) == 0);

public:
    SequenceLock() noexcept
    {
        const T initial {};
        std::array<std::uint32_t, wordCount> copy;
        std::memcpy (copy.data(), &initial, sizeof (T));
        for (size_t i = 0; i < wordCount; ++i)
            words[i].store (copy[i], std::memory_order_relaxed);
    }

    SequenceLock (const SequenceLock&) = delete;
    SequenceLock& operator= (const SequenceLock&) = delete;

    /** Writer thread only (one writer at a time). */
    void publish (const T& value) noexcept
    {
        std::array<std::uint32_t, wordCount> copy;
        std::memcpy (copy.data(), &value, sizeof (T));

        counter.fetch_add (1, std::memory_order_seq_cst);
        // The release fence keeps the word stores after the odd sequence value on weakly ordered CPUs.
        std::atomic_thread_fence (std::memory_order_release);
        for (size_t i = 0; i < wordCount; ++i)
            words[i].store (copy[i], std::memory_order_relaxed);
        counter.fetch_add (1, std::memory_order_seq_cst);
    }

    /** Any thread but the audio thread. */
    T read() const noexcept
    {
        int spins = 0;

        for (;;)
        {
            auto first = counter.load (std::memory_order_acquire);

            while ((first & 1) != 0)
            {
                // The writer may run at low priority: after a short spin, give it the core.
                if (++spins > 64)
                    std::this_thread::yield();
                first = counter.load (std::memory_order_acquire);
            }

            std::array<std::uint32_t, wordCount> copy;
            for (size_t i = 0; i < wordCount; ++i)
                copy[i] = words[i].load (std::memory_order_relaxed);

            // Orders the word loads before the second sequence load; relaxed loads alone only hold on x86.
            std::atomic_thread_fence (std::memory_order_acquire);

            if (counter.load (std::memory_order_relaxed) == first)
            {
                T value;
                std::memcpy (static_cast<void*> (&value), copy.data(), sizeof (T));
                return value;
            }

            if (++spins > 64)
                std::this_thread::yield();
        }
    }

    /** Any thread: the sequence value, even when no write is under way (two per publish). */
    std::int64_t sequence() const noexcept { return counter.load (std::memory_order_acquire); }

private:
    static constexpr size_t wordCount = sizeof (T) / sizeof (std::uint32_t);

    std::atomic<std::int64_t> counter { 0 };
    std::array<std::atomic<std::uint32_t>, wordCount> words {};
};
/**
    Numbered slots of objects that one builder thread fills and hands to one real-time reader, newest first.

    The builder acquires a free slot, fills it and publishes it; a published slot that the reader has not taken yet is
    replaced by the next one and goes straight back to the builder, so the reader only ever takes the newest. The reader
    gives every slot it took back once it has finished with it. Only the builder fills, replaces or destroys what a slot
    holds, and only while the slot is its own: never while the reader may still use it, and the reader never frees
    anything. Neither side waits; the reader's calls are single atomic operations.

    The builder's own bookkeeping (which slots are out) is touched by one builder at a time (callers serialise their
    builders). When every slot is out, acquire takes back the slot that waits published, which the slot about to be
    published would replace anyway; so acquire finds a slot as long as slotCount exceeds the most slots the reader
    holds at once (counting the instant in which it has taken a slot and not yet given an older one back).
*/
template <int slotCount> class SlotHandOff
{
    static_assert (slotCount >= 2 && slotCount <= 32);

public:
    /** Builder thread: a slot that is the builder's, now marked as out (to be published, or handed to the reader by
        other means); -1 when none can be had. Slots the reader gave back are the builder's again first; failing those,
        the published slot the reader has not taken. */
    int acquire() noexcept
    {
        if (const int free = takeFreeSlot(); free >= 0)
            return free;

        // The exchange decides: either the reader never took the slot and never will, or it took it, having given
        // back, before that, every slot it no longer needed; the exchange makes those returns visible here.
        if (const int withdrawn = published.exchange (-1, std::memory_order_acq_rel); withdrawn >= 0)
            return withdrawn;
        return takeFreeSlot();
    }

    /** Builder thread: whether a slot is the builder's, so that what it holds may be destroyed. */
    bool isBuilders (int slot) noexcept
    {
        collectGivenBack();
        return slot >= 0 && slot < slotCount && ! out[(size_t) slot];
    }

    /** Builder thread: makes an acquired and filled slot the newest. */
    void publish (int slot) noexcept
    {
        // Release: the slot's contents are complete before the reader can see its number.
        const auto previous = published.exchange (slot, std::memory_order_acq_rel);
        if (previous >= 0)
            out[(size_t) previous] = false; // never taken: the reader has not seen it
    }

    /** Reader thread: the newest published slot, now the reader's; -1 when none waits. */
    int take() noexcept { return published.exchange (-1, std::memory_order_acq_rel); }

    /** Reader thread: a slot it has finished with (one it took, or one the builder handed it directly). */
    void giveBack (int slot) noexcept
    {
        // Release: the reader's last use of the slot happens before the builder may reuse it.
        if (slot >= 0 && slot < slotCount)
            givenBack.fetch_or (1u << slot, std::memory_order_release);
    }

    /** Any thread: whether a published slot waits for the reader. */
    bool hasPublished() const noexcept { return published.load (std::memory_order_acquire) >= 0; }

    /** Set-up thread, while neither the builder nor the reader runs: every slot is the builder's again, except
        readersSlot (when in range), which the reader keeps and gives back later. */
    void reset (int readersSlot = -1) noexcept
    {
        published.store (-1, std::memory_order_relaxed);
        givenBack.store (0, std::memory_order_relaxed);
        out.fill (false);
        if (readersSlot >= 0 && readersSlot < slotCount)
            out[(size_t) readersSlot] = true;
    }

private:
    int takeFreeSlot() noexcept
    {
        collectGivenBack();
        for (int i = 0; i < slotCount; ++i)
            if (! out[(size_t) i])
            {
                out[(size_t) i] = true;
                return i;
            }
        return -1;
    }

    void collectGivenBack() noexcept
    {
        const auto back = givenBack.exchange (0, std::memory_order_acquire);
        for (int i = 0; i < slotCount; ++i)
            if ((back & (1u << i)) != 0)
                out[(size_t) i] = false;
    }

    std::atomic<int> published { -1 };
    std::atomic<std::uint32_t> givenBack { 0 };
    std::array<bool, (size_t) slotCount> out {}; // builder only: published, or the reader's
};

/**
    The largest magnitude seen since the reader last looked, for a meter that polls more slowly than
    blocks arrive: one writer raises it, one reader takes it and starts it again from 0. A raise and
    a take never lose each other's effect, and neither side waits (the raise retries only when a take
    landed in between).
*/
class PeakSinceLastTake
{
public:
    /** The writer thread (audio): keeps the larger of the held value and level. */
    void raise (float level) noexcept
    {
        auto held = peak.load (std::memory_order_relaxed);
        while (level > held && ! peak.compare_exchange_weak (held, level, std::memory_order_relaxed))
        {
        }
    }

    /** The reader thread: the largest level raised since the last take. */
    float take() noexcept { return peak.exchange (0.0f, std::memory_order_relaxed); }

private:
    std::atomic<float> peak { 0.0f };
};
} // namespace arv

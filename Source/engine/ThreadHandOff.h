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

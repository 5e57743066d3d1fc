#include "engine/ThreadHandOff.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

using namespace arv;

namespace
{
// A record whose every word derives from one number: a copy mixing two posts shows at once.
struct Stamped
{
    std::uint32_t number = 0;
    float asFloat = 0.0f;
    std::uint32_t inverted = ~0u;
    std::array<std::uint32_t, 253> repeats {}; // long enough that a write is often caught half done

    static Stamped of (std::uint32_t n) noexcept
    {
        Stamped s;
        s.number = n;
        s.asFloat = (float) n;
        s.inverted = ~n;
        s.repeats.fill (n);
        return s;
    }

    bool isWhole() const noexcept
    {
        if (asFloat != (float) number || inverted != ~number)
            return false;
        for (auto r : repeats)
            if (r != number)
                return false;
        return true;
    }
};
} // namespace

TEST (LatestValueMailbox, TakesOnlyTheNewestPostAndEachPostOnce)
{
    LatestValueMailbox<Stamped> mailbox;
    Stamped out;
    EXPECT_FALSE (mailbox.take (out)) << "nothing posted yet";

    // More posts than slots before the reader looks: only the newest counts.
    for (std::uint32_t n = 1; n <= 20; ++n)
        mailbox.post (Stamped::of (n));
    ASSERT_TRUE (mailbox.take (out));
    EXPECT_EQ (out.number, 20u);
    EXPECT_TRUE (out.isWhole());
    EXPECT_FALSE (mailbox.take (out)) << "a post is taken once";

    mailbox.post (Stamped::of (21));
    ASSERT_TRUE (mailbox.take (out));
    EXPECT_EQ (out.number, 21u);
}

TEST (LatestValueMailbox, ConcurrentPostersNeverHandOverAMixedValue)
{
    // More posting threads than slots (the processor has three), so that posters preempted mid-write are lapped by
    // the others, and one reader that never waits.
    LatestValueMailbox<Stamped> mailbox;
    constexpr std::uint32_t posterCount = 12;
    constexpr std::uint32_t postsEach = 20000;
    std::atomic<bool> done { false };

    int taken = 0, mixed = 0;
    std::uint32_t lastNumber = 0;
    std::thread reader (
        [&]
        {
            Stamped out;
            while (! done.load())
                if (mailbox.take (out))
                {
                    ++taken;
                    mixed += out.isWhole() ? 0 : 1;
                }
            // With the posters gone the newest post is there to take (unless it was taken already).
            if (mailbox.take (out))
                mixed += out.isWhole() ? 0 : 1;
            lastNumber = out.number;
        });

    std::vector<std::thread> posters;
    for (std::uint32_t t = 0; t < posterCount; ++t)
        posters.emplace_back (
            [&mailbox, t]
            {
                for (std::uint32_t i = 1; i <= postsEach; ++i)
                    mailbox.post (Stamped::of (t * 1000000u + i));
            });
    for (auto& p : posters)
        p.join();
    done = true;
    reader.join();

    EXPECT_EQ (mixed, 0) << "of " << taken << " takes";
    EXPECT_EQ (lastNumber % 1000000u, postsEach) << "the reader ends on some poster's last value";
}

TEST (SequenceLock, ConcurrentReadsAreNeverTornAndTheSequenceCountsPublishes)
{
    SequenceLock<Stamped> lock;
    EXPECT_EQ (lock.read().number, 0u);
    EXPECT_EQ (lock.sequence(), 0);

    constexpr std::uint32_t writes = 100000;
    std::atomic<bool> stop { false };
    std::thread writer (
        [&]
        {
            for (std::uint32_t n = 1; n <= writes; ++n)
                lock.publish (Stamped::of (n));
            stop = true;
        });

    int reads = 0, torn = 0;
    bool monotonic = true;
    std::uint32_t last = 0;
    while (! stop.load())
    {
        const auto s = lock.read();
        torn += s.isWhole() ? 0 : 1;
        monotonic = monotonic && s.number >= last;
        last = s.number;
        ++reads;
    }
    writer.join();

    EXPECT_EQ (torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE (monotonic);
    EXPECT_EQ (lock.read().number, writes);
    EXPECT_EQ (lock.sequence(), 2 * (std::int64_t) writes);
}

TEST (GenerationStamp, ConcurrentReadsTakeOnlyWholeRecordsUnderTheirOwnGeneration)
{
    // A record of separate atomics, each field holding the number of the generation that wrote it.
    GenerationStamp stamp;
    std::array<std::atomic<std::uint32_t>, 64> fields {};
    EXPECT_EQ (stamp.generation(), 0);

    constexpr std::uint32_t replacements = 50000;
    std::atomic<bool> stop { false };
    std::thread writer (
        [&]
        {
            for (std::uint32_t n = 1; n <= replacements; ++n)
            {
                stamp.beginReplacement();
                for (auto& f : fields)
                    f.store (n, std::memory_order_relaxed);
                stamp.endReplacement();
            }
            stop = true;
        });

    int taken = 0, refused = 0, wrong = 0;
    std::int64_t last = 0;
    bool monotonic = true;
    while (! stop.load())
    {
        const auto begin = stamp.beginRead();
        std::array<std::uint32_t, 64> copy;
        for (size_t i = 0; i < copy.size(); ++i)
            copy[i] = fields[i].load (std::memory_order_relaxed);
        if (! stamp.endRead (begin))
        {
            ++refused;
            continue;
        }
        const auto generation = GenerationStamp::generationOf (begin);
        for (const auto value : copy)
            wrong += (std::int64_t) value == generation ? 0 : 1;
        monotonic = monotonic && generation >= last;
        last = generation;
        ++taken;
    }
    writer.join();

    EXPECT_EQ (wrong, 0) << "fields of another generation in " << taken << " copies taken (" << refused << " refused)";
    EXPECT_TRUE (monotonic);
    EXPECT_EQ (stamp.generation(), (std::int64_t) replacements);
}

TEST (GenerationStamp, AReadAcrossAnyStepOfAReplacementIsRefused)
{
    GenerationStamp stamp;
    const auto before = stamp.beginRead();
    stamp.beginReplacement();
    EXPECT_FALSE (stamp.endRead (before)) << "begun before the replacement, ended inside it";
    const auto inside = stamp.beginRead();
    EXPECT_FALSE (stamp.endRead (inside)) << "inside the replacement";
    stamp.endReplacement();
    EXPECT_FALSE (stamp.endRead (before)) << "across the whole replacement";
    EXPECT_FALSE (stamp.endRead (inside)) << "begun inside, ended after";
    const auto after = stamp.beginRead();
    EXPECT_TRUE (stamp.endRead (after));
    EXPECT_EQ (GenerationStamp::generationOf (after), 1);
}

TEST (SequencedValues, ConcurrentWritersNeverInterleave)
{
    // Two writers and one reader: every copy the reader takes is one writer's whole set.
    SequencedValues<4> values (0.0f);
    std::atomic<bool> done { false };
    constexpr int writesEach = 20000;

    auto writer = [&values] (float base)
    {
        for (int i = 0; i < writesEach; ++i)
        {
            const float v = base + (float) i;
            const float set[4] { v, v, v, v };
            values.write (set);
        }
    };

    bool mixed = false;
    bool finalTaken = false;
    float finalCopy[4] {};
    std::thread reader (
        [&]
        {
            std::int64_t last = -1;
            float copy[4] {};
            auto check = [&] { mixed = mixed || copy[0] != copy[1] || copy[1] != copy[2] || copy[2] != copy[3]; };
            while (! done.load())
                if (values.readIfNew (copy, last))
                    check();

            // With the writers gone the last value must be taken at once.
            finalTaken = values.readIfNew (copy, last) || last == values.sequence();
            check();
            std::copy (copy, copy + 4, finalCopy);
        });

    std::thread a (writer, 0.0f), b (writer, 1.0e6f);
    a.join();
    b.join();
    done = true;
    reader.join();

    EXPECT_FALSE (mixed);
    EXPECT_TRUE (finalTaken);
    EXPECT_EQ (values.sequence(), 2 * 2 * writesEach);
    EXPECT_TRUE (finalCopy[0] == (float) (writesEach - 1) || finalCopy[0] == 1.0e6f + (float) (writesEach - 1)) << finalCopy[0];
}

TEST (SlotHandOff, UntakenSlotsGoBackAtTheNextPublishAndTakenOnesWhenGivenBack)
{
    SlotHandOff<3> handOff;
    EXPECT_EQ (handOff.take(), -1) << "nothing published yet";

    const int first = handOff.acquire();
    ASSERT_GE (first, 0);
    EXPECT_FALSE (handOff.isBuilders (first)) << "acquired slots are out";
    handOff.publish (first);
    const int second = handOff.acquire();
    ASSERT_GE (second, 0);
    handOff.publish (second);
    EXPECT_TRUE (handOff.isBuilders (first)) << "replaced before the reader took it";
    EXPECT_TRUE (handOff.hasPublished());

    EXPECT_EQ (handOff.take(), second) << "the reader takes the newest";
    EXPECT_FALSE (handOff.hasPublished());
    EXPECT_EQ (handOff.take(), -1) << "and takes it once";
    EXPECT_FALSE (handOff.isBuilders (second)) << "the reader's until it gives it back";

    // The reader holds one slot; the builder can have the other two, and no more.
    const int third = handOff.acquire();
    const int fourth = handOff.acquire();
    EXPECT_GE (third, 0);
    EXPECT_GE (fourth, 0);
    EXPECT_EQ (handOff.acquire(), -1);

    // With every slot out, the one that waits published comes back: the next publish would replace it anyway.
    handOff.publish (third);
    EXPECT_EQ (handOff.acquire(), third);
    EXPECT_FALSE (handOff.hasPublished());
    EXPECT_EQ (handOff.take(), -1) << "the reader can no longer take it";

    handOff.giveBack (second);
    EXPECT_EQ (handOff.acquire(), second);

    handOff.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (handOff.isBuilders (i));
}

TEST (SlotHandOff, ConcurrentReaderSeesOnlyWholeObjectsNewestFirst)
{
    // The builder writes an object into each slot it acquires while the reader reads the objects it holds: a slot
    // written while the reader holds it would show as a torn object (and to the thread checker as a race).
    constexpr int slots = 4;
    constexpr std::uint32_t publishes = 20000;
    SlotHandOff<slots> handOff;
    std::array<Stamped, slots> objects {};
    std::atomic<bool> done { false };
    std::atomic<int> noSlot { 0 };

    int taken = 0, torn = 0, older = 0;
    std::uint32_t last = 0;
    std::thread reader (
        [&]
        {
            // Holds the newest slot it took and the one before, as an audio thread holds a playing and a fading set.
            int held[2] = { -1, -1 };
            const auto takeNewest = [&]
            {
                const int slot = handOff.take();
                if (slot < 0)
                    return;
                ++taken;
                const auto seen = objects[(size_t) slot];
                torn += seen.isWhole() ? 0 : 1;
                older += seen.number > last ? 0 : 1;
                last = seen.number;
                handOff.giveBack (held[0]);
                held[0] = held[1];
                held[1] = slot;
            };
            while (! done.load())
            {
                takeNewest();
                for (int h : held)
                    if (h >= 0)
                        torn += objects[(size_t) h].isWhole() ? 0 : 1;
            }
            takeNewest();
        });

    for (std::uint32_t n = 1; n <= publishes; ++n)
    {
        const int slot = handOff.acquire();
        if (slot < 0)
        {
            noSlot.fetch_add (1);
            continue;
        }
        objects[(size_t) slot] = Stamped::of (n);
        handOff.publish (slot);
    }
    done = true;
    reader.join();

    EXPECT_EQ (noSlot.load(), 0) << "the reader holds at most three slots at once: the fourth can always be had";
    EXPECT_EQ (torn, 0) << "of " << taken << " takes";
    EXPECT_EQ (older, 0) << "each slot taken is newer than the one before";
    EXPECT_EQ (last, publishes) << "the last one published is taken in the end";
}

TEST (PeakSinceLastTake, HoldsTheLargestUntilTakenThenStartsAgain)
{
    PeakSinceLastTake peak;
    for (auto level : { 0.1f, 0.7f, 0.3f, std::numeric_limits<float>::quiet_NaN(), -2.0f })
        peak.raise (level);
    EXPECT_EQ (peak.take(), 0.7f);
    EXPECT_EQ (peak.take(), 0.0f);
    peak.raise (0.2f);
    EXPECT_EQ (peak.take(), 0.2f);
}

TEST (PeakSinceLastTake, EachLoudLevelAmongQuietOnesIsTakenExactlyOnceAcrossThreads)
{
    // The writer raises many quiet levels around one loud level per round; the reader takes all the
    // time. A loud level lost to a take, or seen by two takes, breaks the count.
    constexpr int rounds = 200;
    PeakSinceLastTake peak;
    std::atomic<int> loudTaken { 0 };
    std::atomic<bool> writing { true };

    std::thread reader (
        [&]
        {
            while (writing.load())
                if (peak.take() >= 1.0f)
                    ++loudTaken;
            if (peak.take() >= 1.0f)
                ++loudTaken;
        });

    for (int r = 0; r < rounds; ++r)
    {
        for (int i = 0; i < 50; ++i)
            peak.raise (0.01f * (float) (i % 7));
        peak.raise (1.0f);
        for (int i = 0; i < 50; ++i)
            peak.raise (0.02f);
        // The next loud level only after this one was taken, so two never share a take.
        if (! arv::test::waitFor ([&] { return loudTaken.load() > r; }, 20000))
            break;
    }
    writing = false;
    reader.join();
    EXPECT_EQ (loudTaken.load(), rounds);
    EXPECT_LT (peak.take(), 1.0f);
}

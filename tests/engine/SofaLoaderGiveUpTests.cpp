// Loads that give up: a parse that never ends, a load nobody wants any more, a core shared with busy threads, and what
// given-up parses may keep of the process.

#include "engine/SofaLoader.h"
#include "support/HangingSofa.h"
#include "support/SofaFixture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <mysofa.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sched.h>

using namespace arv;
using namespace arv::test;

namespace
{
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

void expectRefusal (const HrtfLoadResult& r, int code, const std::string& message)
{
    EXPECT_EQ (r.dataset, nullptr);
    EXPECT_EQ (r.errorCode, code);
    EXPECT_EQ (r.errorMessage, message);
}

/** A load on a thread of its own (set up first by `setUp`, on that thread), waited for up to two minutes: a load that
    never returns fails the test instead of hanging it. The load's time in milliseconds goes to `ms`. */
HrtfLoadResult loadOnItsOwnThread (std::function<HrtfLoadResult()> load, double& ms, std::function<void()> setUp = {})
{
    struct Shared
    {
        juce::WaitableEvent done;
        HrtfLoadResult result;
        double ms = 0.0;
    };
    auto shared = std::make_shared<Shared>();
    std::thread (
        [shared, load = std::move (load), setUp = std::move (setUp)]
        {
            if (setUp)
                setUp();
            const auto start = nowMs();
            shared->result = load();
            shared->ms = nowMs() - start;
            shared->done.signal();
        })
        .detach();
    if (! shared->done.wait (120000))
    {
        ADD_FAILURE() << "the load did not return";
        return {};
    }
    ms = shared->ms;
    return shared->result;
}

SofaLoadWait parseTime (int cpuMs, int wallMs = SofaLoadWait::defaultParseWallMs)
{
    SofaLoadWait wait;
    wait.parseCpuMs = cpuMs;
    wait.parseWallMs = wallMs;
    return wait;
}

std::string damaged (const char* within)
{
    return std::string ("SOFA file could not be read within ") + within + ": it is probably damaged";
}

/** How many of this process's threads run at the idle scheduling policy. */
int threadsAtIdlePriority()
{
    int count = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (sched_getscheduler (task.getFileName().getIntValue()) == SCHED_IDLE)
            ++count;
    return count;
}

/** A core this process may run on, to share with busy threads. */
int sharedCore()
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    sched_getaffinity (0, sizeof (allowed), &allowed);
    int core = 0;
    while (core < CPU_SETSIZE - 1 && ! CPU_ISSET (core, &allowed))
        ++core;
    return core;
}

void pinTo (int core)
{
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (core, &one);
    EXPECT_EQ (sched_setaffinity (0, sizeof (one), &one), 0);
}

/** Threads that keep one core busy for as long as they live, as other plug-ins or a bounce would. */
class BusyCore
{
public:
    BusyCore (int core, int threads)
    {
        for (int i = 0; i < threads; ++i)
            spinners.emplace_back (
                [this, core]
                {
                    pinTo (core);
                    volatile double sink = 0.0;
                    while (! stop.load (std::memory_order_relaxed))
                        sink = sink + 1.0;
                });
    }

    ~BusyCore()
    {
        stop = true;
        for (auto& t : spinners)
            t.join();
    }

private:
    std::atomic<bool> stop { false };
    std::vector<std::thread> spinners;
};
} // namespace

TEST (SofaLoaderGiveUp, AHangingParseThreadIsGivenUpOnceAndItsFileRefusedAtOnceAfter)
{
    // libmysofa's parse of this file never ends. Given up at its deadline, its thread goes on at the idle priority; the
    // same bytes again, read from any file or handed over in memory, are refused at once with what the first try said,
    // leaving no further thread behind, unless a load grants the parse more time than the one that gave it up.
    SofaFixtureDirectory dir;
    const auto bytes = hangingSofaBytes (1 << 20, 0x57010001);
    const auto file = dir.directory().getChildFile ("hangs.sofa");
    const auto renamed = dir.directory().getChildFile ("the same bytes, named otherwise.sofa");
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()) && renamed.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto fromMemory = [&bytes] (const SofaLoadWait& wait)
    { return SofaLoader().loadFromMemory (bytes.getData(), bytes.getSize(), "memory", 48000.0, wait); };
    const auto fromFile = [] (const juce::File& f)
    { return [f] (const SofaLoadWait& wait) { return SofaLoader().load (f, 48000.0, wait); }; };

    struct Try
    {
        const char* what;
        std::function<HrtfLoadResult (const SofaLoadWait&)> load;
        int parseCpuMs;
        bool parses;
        std::string message;
    };
    const Try tries[] = {
        { "the first try, from memory", fromMemory, 400, true, damaged ("0.4 s") },
        { "the same bytes from a file", fromFile (file), 400, false, damaged ("0.4 s") },
        { "from a file of another name, granting less time", fromFile (renamed), 300, false, damaged ("0.4 s") },
        { "granting more time: tried again", fromFile (renamed), 800, true, damaged ("0.8 s") },
        { "after that, from memory", fromMemory, 800, false, damaged ("0.8 s") },
    };
    for (const auto& t : tries)
    {
        SCOPED_TRACE (t.what);
        const auto parsesBefore = SofaLoader::parsesRunning();
        const auto idleBefore = threadsAtIdlePriority();
        double ms = 0.0;
        const auto wait = parseTime (t.parseCpuMs);
        expectRefusal (loadOnItsOwnThread ([&] { return t.load (wait); }, ms), 10003, t.message);
        std::cout << "  " << t.what << ": " << ms << " ms\n";
        if (t.parses)
        {
            EXPECT_GE (ms, t.parseCpuMs - 1.0) << "the parse had its time";
            EXPECT_EQ (SofaLoader::parsesRunning(), parsesBefore + 1);
            EXPECT_EQ (threadsAtIdlePriority(), idleBefore + 1) << "the given-up parse at the idle priority";
        }
        else
        {
            EXPECT_LT (ms, 1000.0) << "refused at once";
            EXPECT_EQ (SofaLoader::parsesRunning(), parsesBefore) << "no thread left behind";
        }
    }

    // A load given up because nobody wants it any more says nothing of the file: the file is tried again.
    const auto other = hangingSofaBytes (1 << 20, 0x57010002);
    const auto parsesBefore = SofaLoader::parsesRunning();
    auto asked = std::make_shared<std::atomic<int>> (0);
    auto unwanted = parseTime (60000);
    unwanted.stillWanted = [asked] { return ++*asked < 3; };
    double ms = 0.0;
    const auto dropped =
        loadOnItsOwnThread ([&] { return SofaLoader().loadFromMemory (other.getData(), other.getSize(), "other", 48000.0, unwanted); }, ms);
    expectRefusal (dropped, -1, "SOFA load given up: it is no longer wanted");
    EXPECT_LT (ms, 30000.0);
    expectRefusal (
        loadOnItsOwnThread (
            [&] { return SofaLoader().loadFromMemory (other.getData(), other.getSize(), "other", 48000.0, parseTime (300)); }, ms),
        10003, damaged ("0.3 s"));
    // (The parse given up at once may not even have started yet: it counts once its thread runs.)
    EXPECT_TRUE (waitFor ([&] { return SofaLoader::parsesRunning() == parsesBefore + 2; }))
        << "parsed again: " << SofaLoader::parsesRunning();

    // None of those parses, still running by themselves, holds up a good file.
    const auto good = dir.write ("good.sofa", SofaFixture::sphere (1.0));
    const auto after = loadOnItsOwnThread ([good] { return SofaLoader().load (good, 48000.0); }, ms);
    ASSERT_NE (after.dataset, nullptr) << after.errorMessage;
    EXPECT_EQ (after.dataset->measurements.size(), 61u);
}

TEST (SofaLoaderGiveUp, GivenUpParsesHoldNoMoreThanTheirBudgetAndLeaveRoomForAHeadsSet)
{
    // Large files that hang their parse, each given up and holding its copy: together they may fill the budget only up
    // to the room kept for a set of ordinary size. One more large file is refused for it; a head's set still loads.
    const auto heldBefore = SofaLoader::parseBytesHeld();
    const auto largeRoom = SofaLoader::parseBytesBudget - SofaLoader::ordinarySetBytes - heldBefore;
    const auto each = largeRoom / 3;
    if (each <= SofaLoader::ordinarySetBytes || each > SofaLoader::maxSofaBytes)
        GTEST_SKIP() << "earlier tests of this process hold " << heldBefore << " bytes";

    const auto parsesBefore = SofaLoader::parsesRunning();
    auto large = hangingSofaBytes ((size_t) each, 0x57020000);
    for (char k = 1; k <= 3; ++k)
    {
        large[large.getSize() - 1] = k; // another file, as far as the loader can tell
        expectRefusal (SofaLoader().loadFromMemory (large.getData(), large.getSize(), "large", 48000.0, parseTime (300)), 10003,
                       damaged ("0.3 s"));
    }
    EXPECT_EQ (SofaLoader::parseBytesHeld(), heldBefore + 3 * each);
    EXPECT_EQ (SofaLoader::parsesRunning(), parsesBefore + 3);

    const auto oneMore = hangingSofaBytes ((size_t) SofaLoader::ordinarySetBytes + 1, 0x57020003);
    const auto refused = SofaLoader().loadFromMemory (oneMore.getData(), oneMore.getSize(), "one more", 48000.0, parseTime (300));
    EXPECT_EQ (refused.dataset, nullptr);
    EXPECT_EQ (refused.errorCode, 10002);
    EXPECT_EQ (refused.errorMessage.rfind ("SOFA file not read: SOFA parses still running hold ", 0), 0u) << refused.errorMessage;
    EXPECT_NE (refused.errorMessage.find (", and this file's 64.1 MiB would take them past the 960 MiB they may hold (parses given up "
                                          "on damaged files end only with the host)"),
               std::string::npos)
        << refused.errorMessage;
    EXPECT_EQ (SofaLoader::parsesRunning(), parsesBefore + 3) << "nothing parsed";
    EXPECT_EQ (SofaLoader::parseBytesHeld(), heldBefore + 3 * each) << "nothing kept";

    const auto head = SofaLoader().load (juce::File (ARV_MEASURED_SOFA_PATH), 48000.0);
    ASSERT_NE (head.dataset, nullptr) << head.errorMessage;
    EXPECT_EQ (head.dataset->measurements.size(), 710u);
    EXPECT_EQ (SofaLoader::parseBytesHeld(), heldBefore + 3 * each) << "the head's set gave its bytes back";
}

TEST (SofaLoaderGiveUp, EveryPhaseStopsAsSoonAsTheLoadIsNoLongerWanted)
{
    // Measured KEMAR at 384 kHz: a read, a parse, seconds of resampling (libmysofa's resampler alone took 1.5 s of it
    // in one piece) and the building of the set. Whichever phase the load is in when its caller stops wanting it, it
    // returns within a piece of that phase, and goes no further.
    const juce::File kemar (ARV_MEASURED_SOFA_PATH);
    for (const auto phase : { SofaLoadPhase::reading, SofaLoadPhase::parsing, SofaLoadPhase::resampling, SofaLoadPhase::building })
    {
        SCOPED_TRACE ((int) phase);
        std::vector<SofaLoadPhase> seen;
        double unwantedAt = 0.0;
        SofaLoadWait wait;
        wait.onProgress = [&] (SofaLoadPhase p)
        {
            if (seen.empty() || seen.back() != p)
                seen.push_back (p);
            if (p == phase && unwantedAt == 0.0)
                unwantedAt = nowMs();
        };
        wait.stillWanted = [&] { return unwantedAt == 0.0; };
        const auto result = SofaLoader().load (kemar, 384000.0, wait);
        const auto stoppedAfterMs = nowMs() - unwantedAt;
        expectRefusal (result, -1, "SOFA load given up: it is no longer wanted");
        ASSERT_FALSE (seen.empty());
        EXPECT_EQ (seen.back(), phase) << "went on into a later phase";
        std::cout << "  unwanted while " << (int) phase << ": returned after " << stoppedAfterMs << " ms\n";
        EXPECT_LT (stoppedAfterMs, 1000.0);
    }

    // Wanted throughout, it passes every phase in order and loads.
    std::vector<SofaLoadPhase> seen;
    SofaLoadWait watched;
    watched.onProgress = [&] (SofaLoadPhase p)
    {
        if (seen.empty() || seen.back() != p)
            seen.push_back (p);
    };
    const auto loaded = SofaLoader().load (kemar, 384000.0, watched);
    ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
    EXPECT_EQ (seen, (std::vector<SofaLoadPhase> { SofaLoadPhase::reading, SofaLoadPhase::parsing, SofaLoadPhase::resampling,
                                                   SofaLoadPhase::building }));
}

TEST (SofaLoaderGiveUp, ResamplesInPiecesToExactlyTheResponsesOfOneWholeResampling)
{
    // The loader hands libmysofa's resampler a few measurements at a time; the whole set at once gives the same taps.
    // (Measured KEMAR keeps its level, so the loader only scales each tap for the rate and moves its lead-in into the
    // delay.)
    const juce::File kemar (ARV_MEASURED_SOFA_PATH);
    for (const double rate : { 48000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        const auto loaded = SofaLoader().load (kemar, rate);
        ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
        ASSERT_EQ (loaded.levelScaledByDb, 0.0);
        const auto& set = *loaded.dataset;

        juce::MemoryBlock bytes;
        ASSERT_TRUE (kemar.loadFileAsData (bytes));
        int code = 0;
        const std::unique_ptr<MYSOFA_HRTF, void (*) (MYSOFA_HRTF*)> whole (
            mysofa_load_data (static_cast<const char*> (bytes.getData()), (long) bytes.getSize(), &code), mysofa_free);
        ASSERT_NE (whole, nullptr) << code;
        const float fileRate = whole->DataSamplingRate.values[0];
        ASSERT_EQ (mysofa_resample (whole.get(), (float) rate), 0);
        const auto N = (int) whole->N;
        ASSERT_EQ (set.irLength, N);
        ASSERT_EQ (set.measurements.size(), (size_t) whole->M);

        const float gain = fileRate / (float) rate;
        for (size_t m = 0; m < set.measurements.size(); ++m)
            for (int ear = 0; ear < 2; ++ear)
            {
                const auto& measurement = set.measurements[m];
                const auto& ir = ear == 0 ? measurement.irLeft : measurement.irRight;
                const auto leadIn = (int) std::lround ((ear == 0 ? measurement.delayLeft : measurement.delayRight) * rate);
                const float* expected = whole->DataIR.values + (m * 2 + (size_t) ear) * (size_t) N;
                for (int n = 0; n < N; ++n)
                    ASSERT_EQ (ir[(size_t) n], n + leadIn < N ? expected[n + leadIn] * gain : 0.0f) << m << " ear " << ear << " tap " << n;
            }
    }
}

TEST (SofaLoaderGiveUp, AParseOnABusyCoreIsTimedByItsOwnWorkNotByTheClock)
{
    // A room's set, refused for its length once parsed (100 directions of 32,768 taps), parses in about a second; on a
    // core it shares with three busy threads it takes four times as long on the clock. Given twice its own time, it is
    // parsed to its end and refused for its length, as on a quiet machine. A parse that hangs is still given up once
    // it has had that time, and one that gets too little of a core is given up at the clock's bound, without its file
    // being taken for damaged.
    SofaFixtureDirectory dir;
    SofaFixture room;
    room.sourcePositions.clear();
    for (int i = 0; i < 100; ++i)
        room.sourcePositions.push_back ({ 3.6 * i, 10.0 * (i % 5) - 20.0, 1.2 });
    room.samples = 32768;
    room.compressed = true;
    room.ir.assign ((size_t) (100 * 2 * room.samples), 0.0);
    for (size_t i = 0; i < room.ir.size(); i += 7)
        room.ir[i] = 0.05;
    const auto file = dir.write ("room.sofa", room);
    const auto refusedForLength =
        "impulse responses are 32768 taps long at the session's rate, over the limit of 4096 taps the renderer can "
        "play in real time (responses this long are a room's rather than a head's)";

    const auto core = sharedCore();
    double alone = 0.0;
    expectRefusal (
        loadOnItsOwnThread ([&] { return SofaLoader().load (file, 48000.0, parseTime (-1, -1)); }, alone, [core] { pinTo (core); }), 10000,
        refusedForLength);

    const BusyCore busy (core, 3);
    const auto deadlineMs = (int) std::ceil (2.0 * alone);
    double shared = 0.0;
    expectRefusal (
        loadOnItsOwnThread ([&] { return SofaLoader().load (file, 48000.0, parseTime (deadlineMs)); }, shared, [core] { pinTo (core); }),
        10000, refusedForLength);
    std::cout << "  the room's set: " << alone << " ms on a core of its own, " << shared << " ms sharing it with three busy threads, "
              << "its parse given " << deadlineMs << " ms of its own time\n";
    EXPECT_GT (shared, deadlineMs) << "the shared core did not slow the load: nothing shown";

    double ms = 0.0;
    const auto hanging = hangingSofaBytes (1 << 16, 0x57030001);
    expectRefusal (loadOnItsOwnThread (
                       [&]
                       { return SofaLoader().loadFromMemory (hanging.getData(), hanging.getSize(), "hangs", 48000.0, parseTime (300)); },
                       ms, [core] { pinTo (core); }),
                   10003, damaged ("0.3 s"));
    std::cout << "  a hanging parse with 300 ms of its own time: given up after " << ms << " ms\n";

    const auto starved = hangingSofaBytes (1 << 16, 0x57030002);
    const auto starvedLoad = [&] (const SofaLoadWait& wait)
    {
        return loadOnItsOwnThread ([&]
                                   { return SofaLoader().loadFromMemory (starved.getData(), starved.getSize(), "starved", 48000.0, wait); },
                                   ms, [core] { pinTo (core); });
    };
    expectRefusal (starvedLoad (parseTime (60000, 500)), 10003,
                   "SOFA file could not be read within 0.5 s: the computer is too busy to parse it, or it is damaged");
    const auto parsesBefore = SofaLoader::parsesRunning();
    expectRefusal (starvedLoad (parseTime (300)), 10003, damaged ("0.3 s"));
    EXPECT_EQ (SofaLoader::parsesRunning(), parsesBefore + 1) << "tried again, not refused as damaged";
}

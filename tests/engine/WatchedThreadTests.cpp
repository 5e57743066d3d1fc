#include "engine/WatchedThread.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#if JUCE_LINUX
#include <sched.h>
#endif

using namespace arv;

namespace
{
/** A thread that spins or waits until it goes, and hands over its WatchedThread once it runs. */
class Worker
{
public:
    explicit Worker (bool spin, std::function<void()> setUp = {})
        : thread ([this, spin, setUp] { run (spin, setUp); })
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [this] { return watched.has_value(); });
    }

    ~Worker()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    WatchedThread& watch() { return *watched; }

private:
    void run (bool spin, const std::function<void()>& setUp)
    {
        if (setUp)
            setUp();
        {
            const std::lock_guard<std::mutex> lock (mutex);
            watched = WatchedThread::current();
        }
        changed.notify_all();

        std::unique_lock<std::mutex> lock (mutex);
        if (! spin)
        {
            changed.wait (lock, [this] { return stop; });
            return;
        }
        volatile double sink = 0.0;
        while (! stop)
        {
            lock.unlock();
            for (int i = 0; i < 100000; ++i)
                sink = sink + 1.0;
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<WatchedThread> watched;
    bool stop = false;
    std::thread thread;
};

/** Waits, with a generous limit, until the condition holds. */
template <typename Condition> bool within (int limitMs, Condition condition)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + limitMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

TEST (WatchedThread, CountsTheThreadsOwnWorkNotTheTimeItWaits)
{
    Worker spinning (true);
    Worker waiting (false);
    ASSERT_GE (spinning.watch().cpuSeconds(), 0.0) << "this system does not tell a thread's time";

    const auto waitedFrom = waiting.watch().cpuSeconds();
    ASSERT_TRUE (within (60000, [&] { return spinning.watch().cpuSeconds() >= 0.3; })) << spinning.watch().cpuSeconds();
    // While the other worked for 0.3 s, the waiting thread did (almost) nothing.
    EXPECT_LT (waiting.watch().cpuSeconds() - waitedFrom, 0.05);

    WatchedThread none;
    EXPECT_LT (none.cpuSeconds(), 0.0);
    EXPECT_FALSE (none.lowerToIdlePriority());
    WatchedThread moved = std::move (spinning.watch());
    EXPECT_GE (moved.cpuSeconds(), 0.3);
    EXPECT_LT (spinning.watch().cpuSeconds(), 0.0) << "a watch moved away watches nothing";
}

TEST (WatchedThread, AThreadLoweredToIdlePriorityGetsOnlyTheTimeNothingElseWants)
{
#if JUCE_LINUX
    // Two spinning threads on one core: the one lowered gets next to nothing of it while the other wants it all.
    cpu_set_t allowed;
    ASSERT_EQ (sched_getaffinity (0, sizeof (allowed), &allowed), 0);
    int core = 0;
    while (! CPU_ISSET (core, &allowed))
        ++core;
    const auto pin = [core]
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (core, &one);
        sched_setaffinity (0, sizeof (one), &one);
    };
    Worker ordinary (true, pin);
    Worker lowered (true, pin);
    ASSERT_TRUE (lowered.watch().lowerToIdlePriority());

    const auto ordinaryFrom = ordinary.watch().cpuSeconds();
    const auto loweredFrom = lowered.watch().cpuSeconds();
    ASSERT_TRUE (within (60000, [&] { return ordinary.watch().cpuSeconds() - ordinaryFrom >= 0.5; }));
    const auto ordinaryGot = ordinary.watch().cpuSeconds() - ordinaryFrom;
    const auto loweredGot = lowered.watch().cpuSeconds() - loweredFrom;
    std::cout << "  on one core for " << ordinaryGot << " s of an ordinary thread's work, the lowered thread got " << loweredGot << " s\n";
    // At the same priority each would get half; lowered, it gets a few hundredths at most.
    EXPECT_LT (loweredGot, 0.1 * ordinaryGot);
#else
    // Windows gives a lowered thread the time no ordinary thread wants; Wine's scheduler is Linux's, which does not
    // follow Windows priorities, so only the call itself is seen here.
    Worker lowered (false);
    EXPECT_TRUE (lowered.watch().lowerToIdlePriority());
#endif
}

#pragma once

#include <cstdint>
#include <utility>

namespace arv
{
/**
    A thread as another thread watches it: the CPU time it has used and its scheduling priority.

    Made on the watched thread itself (`current`), then read or changed from any thread. Wall time says nothing about a
    thread's own work on a loaded machine, where it may wait for a core most of the time; its CPU time does. The watcher
    must know that the thread still runs (on Linux its clock and its number are free to be reused once it has ended).
*/
class WatchedThread
{
public:
    /** On the thread to be watched. */
    static WatchedThread current() noexcept;

    WatchedThread() noexcept = default;
    WatchedThread (WatchedThread&& other) noexcept
        : clock (other.clock)
        , id (other.id)
        , valid (std::exchange (other.valid, false))
    {
    }
    WatchedThread& operator= (WatchedThread&& other) noexcept
    {
        if (this != &other)
        {
            release();
            clock = other.clock;
            id = other.id;
            valid = std::exchange (other.valid, false);
        }
        return *this;
    }
    WatchedThread (const WatchedThread&) = delete;
    WatchedThread& operator= (const WatchedThread&) = delete;
    ~WatchedThread() { release(); }

    /** Any thread, while the watched thread runs: the CPU time it has used, user and system, in seconds; below 0 when
        the system does not tell. */
    double cpuSeconds() const noexcept;

    /** Any thread, while the watched thread runs: from now on it runs only when no other thread wants the core (the
        lowest priority the system gives an ordinary process). True when the system took it. */
    bool lowerToIdlePriority() noexcept;

private:
    /** Gives back what the system lent for the watch (Windows: the thread's handle); watches nothing afterwards. */
    void release() noexcept;

    // Linux: the thread's CPU clock and its kernel thread number; Windows: a handle to the thread.
    std::intptr_t clock = 0;
    std::intptr_t id = 0;
    bool valid = false;
};
} // namespace arv

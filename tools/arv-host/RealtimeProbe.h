#pragma once

#include <cstdint>

/**
    Sees what a module does on the thread that calls its audio callback, as a host with a
    real-time checker would. The host tool defines the C allocation functions (malloc, calloc,
    realloc, aligned_alloc, posix_memalign, memalign; operator new goes through them) and the
    calls that can block a thread (pthread_mutex_lock, pthread_rwlock_rdlock/wrlock, the
    pthread_cond waits, sem_wait/timedwait, nanosleep/clock_nanosleep) in place of the C
    library's; every call made on a thread while its window is open is counted and its call stack
    kept, then the call goes on to the C library. Stacks are only captured here; naming them
    happens later, outside the callback.

    Sanitizer builds bring their own allocator, so there the probe is built out and
    isAvailable() is false.
*/
class RealtimeProbe
{
public:
    enum class Kind : std::uint8_t
    {
        allocation,
        lock,
        wait
    };

    static constexpr int maxFrames = 48;
    static constexpr int capacity = 1024; // distinct call stacks kept

    /** One distinct call stack of one kind of call, and how often it was taken. */
    struct Site
    {
        Kind kind;
        const char* function; // the C function that was called
        int numFrames;
        void* frames[maxFrames];
        std::int64_t count;
        std::int64_t contended; // mutex calls that found the mutex held by another thread
    };

    /** Any thread, before the first window: true when the probe is built in. Loads the unwinder
        now, so that capturing a stack inside a window never has to load anything. */
    static bool prime();
    static bool isAvailable() noexcept;

    /** The audio thread, around each callback: counts this thread's calls in between. */
    static void beginWindow() noexcept;
    static void endWindow() noexcept;

    /** Any thread, while no window is open: the sites seen since the last reset (the table holds
        `capacity` of them; calls at sites beyond that are only counted, by `numUnplaced`). */
    static int numSites() noexcept;
    static const Site& site (int index) noexcept;
    static std::int64_t numUnplaced() noexcept;
    static void reset() noexcept;
};

/*
 * Replaces the C library's allocation, lock, wait and sleep functions so that each call made on a
 * thread with an open window is recorded with its call stack and then forwarded to the C library.
 * Recording goes through note(): it captures a backtrace into a thread-local buffer and looks for
 * a site with the same kind, function and frames. It appends a new site if the table has room and
 * otherwise counts the call as unplaced. Allocations forward to glibc's __libc_ entry points; the
 * blocking calls look up the next definition on first use and cache it in an atomic. Without
 * ARV_REALTIME_PROBE the public statics are stubs that report nothing.
 */
#include "RealtimeProbe.h"

#include <algorithm>
#include <array>
#include <atomic>

#if ARV_REALTIME_PROBE

#include <cerrno>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

extern "C"
{
    // glibc's own entry points: the replacements below forward to these without re-entering them.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
// Sites are filled in order; a site is found again by comparing its stack. Only the thread with an
// open window writes, and only while it is open; readers look after the window has closed.
std::array<RealtimeProbe::Site, RealtimeProbe::capacity> sites;
// Number of filled entries in `sites`; stored with release after a new site is written, so a
// reader that acquires it sees that site's fields.
std::atomic<int> numFilled { 0 };
// Calls whose stack matched no site while the table was full.
std::atomic<std::int64_t> unplaced { 0 };

// Only the thread that opened a window is watched; `busy` keeps the probe's own calls (the
// unwinder may lock or allocate) from being noted or recursing.
thread_local bool windowOpen = false;
thread_local bool busy = false;
// Thread-local, so capturing a stack needs no allocation; backtrace fills at most maxFrames
// entries.
thread_local void* stack[RealtimeProbe::maxFrames];

bool watching() noexcept { return windowOpen && ! busy; }

// `function` is compared as a pointer, not as text; each caller passes its own string literal.
bool sameStack (const RealtimeProbe::Site& site, RealtimeProbe::Kind kind, const char* function, int numFrames) noexcept
{
    if (site.kind != kind || site.function != function || site.numFrames != numFrames)
        return false;
    for (int i = 0; i < numFrames; ++i)
        if (site.frames[i] != stack[i])
            return false;
    return true;
}

void note (RealtimeProbe::Kind kind, const char* function, bool contended = false) noexcept
{
    // Set before backtrace so that any malloc or lock the unwinder makes passes straight through
    // instead of recursing into note.
    busy = true;
    const auto numFrames = backtrace (stack, RealtimeProbe::maxFrames);
    const auto filled = numFilled.load (std::memory_order_relaxed);

    int index = 0;
    // Linear search, so with a full table one watched call can cost up to 1024 stack comparisons.
    while (index < filled && ! sameStack (sites[(size_t) index], kind, function, numFrames))
        ++index;

    // No match and room left: append. For example, with filled == 3 and no match, index is 3, site
    // 3 is written and numFilled becomes 4.
    if (index == filled && filled < RealtimeProbe::capacity)
    {
        auto& site = sites[(size_t) index];
        site.kind = kind;
        site.function = function;
        site.numFrames = numFrames;
        std::copy (stack, stack + numFrames, site.frames);
        site.count = 0;
        site.contended = 0;
        // Published only after every field is set, so numSites never counts a half-written site.
        numFilled.store (filled + 1, std::memory_order_release);
    }

    // A full table with no match leaves index == capacity: with filled == 1024, index ends at 1024
    // and the call lands in `unplaced`.
    if (index < RealtimeProbe::capacity)
    {
        ++sites[(size_t) index].count;
        sites[(size_t) index].contended += contended ? 1 : 0;
    }
    else
        unplaced.fetch_add (1, std::memory_order_relaxed);
    busy = false;
}

/** The C library's definition of a function this file replaces, looked up on first use. No
    function-local static: its initialisation guard could re-enter a replaced function. */
template <typename Function> Function next (std::atomic<Function>& cached, const char* name, const char* version = nullptr) noexcept
{
    // Two threads may both miss the cache and look the symbol up; both store the same pointer, so
    // the race is harmless.
    auto f = cached.load (std::memory_order_acquire);
    if (f == nullptr)
    {
        // RTLD_NEXT finds the definition after this one in lookup order, that is, the C library's;
        // `version` pins a specific symbol version.
        void* symbol = version != nullptr ? dlvsym (RTLD_NEXT, name, version) : dlsym (RTLD_NEXT, name);
        f = reinterpret_cast<Function> (symbol);
        cached.store (f, std::memory_order_release);
    }
    return f;
}
} // namespace

extern "C"
{
    void* malloc (size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "malloc");
        // Calling __libc_malloc directly keeps the forward from reaching this replacement again.
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "calloc");
        return __libc_calloc (count, size);
    }

    void* realloc (void* pointer, size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "realloc");
        return __libc_realloc (pointer, size);
    }

    void* memalign (size_t alignment, size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "memalign");
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "aligned_alloc");
        // aligned_alloc forwards to __libc_memalign, as memalign does.
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        if (watching())
            note (RealtimeProbe::Kind::allocation, "posix_memalign");
        // The call is recorded before validation. Alignment must be a power of two and a multiple
        // of sizeof(void*): 24 fails the first test, and 4 fails the second on a 64-bit build.
        if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof (void*) != 0)
            return EINVAL;
        auto* p = __libc_memalign (alignment, size);
        // On failure *result is left untouched and ENOMEM is returned.
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }

    int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
    {
        static std::atomic<int (*) (pthread_mutex_t*)> lockCache { nullptr };
        // Resolved before the watching check, so unwatched calls use the same cached pointer.
        const auto lock = next (lockCache, "pthread_mutex_lock");
        if (! watching())
            return lock (mutex);

        // Trying first tells an uncontended lock from one that had to wait for its owner.
        static std::atomic<int (*) (pthread_mutex_t*)> tryLockCache { nullptr };
        const auto tryLock = next (tryLockCache, "pthread_mutex_trylock");
        // trylock returns 0 when it takes the mutex, which is then already held; EBUSY means
        // another owner, so the call is marked contended.
        const auto tried = tryLock (mutex);
        note (RealtimeProbe::Kind::lock, "pthread_mutex_lock", tried == EBUSY);
        // Only on EBUSY does the blocking lock run. A zero or any other result from trylock is
        // returned as it is.
        return tried == EBUSY ? lock (mutex) : tried;
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* rwlock) noexcept
    {
        static std::atomic<int (*) (pthread_rwlock_t*)> lockCache { nullptr };
        const auto lock = next (lockCache, "pthread_rwlock_rdlock");
        // Read and write locks are noted without the trylock test, so their `contended` stays 0.
        if (watching())
            note (RealtimeProbe::Kind::lock, "pthread_rwlock_rdlock");
        return lock (rwlock);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* rwlock) noexcept
    {
        static std::atomic<int (*) (pthread_rwlock_t*)> lockCache { nullptr };
        const auto lock = next (lockCache, "pthread_rwlock_wrlock");
        if (watching())
            note (RealtimeProbe::Kind::lock, "pthread_rwlock_wrlock");
        return lock (rwlock);
    }

    // The condition-variable functions exist in two versions; the current one is GLIBC_2.3.2.
    int pthread_cond_wait (pthread_cond_t* condition, pthread_mutex_t* mutex)
    {
        static std::atomic<int (*) (pthread_cond_t*, pthread_mutex_t*)> waitCache { nullptr };
        // Pins GLIBC_2.3.2 so the forward reaches the current condition-variable implementation,
        // not the older version of the same name.
        const auto wait = next (waitCache, "pthread_cond_wait", "GLIBC_2.3.2");
        if (watching())
            note (RealtimeProbe::Kind::wait, "pthread_cond_wait");
        return wait (condition, mutex);
    }

    int pthread_cond_timedwait (pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* until)
    {
        static std::atomic<int (*) (pthread_cond_t*, pthread_mutex_t*, const struct timespec*)> waitCache { nullptr };
        const auto wait = next (waitCache, "pthread_cond_timedwait", "GLIBC_2.3.2");
        if (watching())
            note (RealtimeProbe::Kind::wait, "pthread_cond_timedwait");
        return wait (condition, mutex, until);
    }

    int pthread_cond_clockwait (pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until)
    {
        static std::atomic<int (*) (pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)> waitCache { nullptr };
        // pthread_cond_clockwait is resolved at the GLIBC_2.34 symbol version.
        const auto wait = next (waitCache, "pthread_cond_clockwait", "GLIBC_2.34");
        if (watching())
            note (RealtimeProbe::Kind::wait, "pthread_cond_clockwait");
        return wait (condition, mutex, clock, until);
    }

    int sem_wait (sem_t* semaphore)
    {
        static std::atomic<int (*) (sem_t*)> waitCache { nullptr };
        const auto wait = next (waitCache, "sem_wait");
        if (watching())
            note (RealtimeProbe::Kind::wait, "sem_wait");
        return wait (semaphore);
    }

    int sem_timedwait (sem_t* semaphore, const struct timespec* until)
    {
        static std::atomic<int (*) (sem_t*, const struct timespec*)> waitCache { nullptr };
        const auto wait = next (waitCache, "sem_timedwait");
        if (watching())
            note (RealtimeProbe::Kind::wait, "sem_timedwait");
        return wait (semaphore, until);
    }

    int nanosleep (const struct timespec* duration, struct timespec* remaining)
    {
        static std::atomic<int (*) (const struct timespec*, struct timespec*)> sleepCache { nullptr };
        const auto sleep = next (sleepCache, "nanosleep");
        // Sleeps are counted as waits, like semaphore and condition waits.
        if (watching())
            note (RealtimeProbe::Kind::wait, "nanosleep");
        return sleep (duration, remaining);
    }

    int clock_nanosleep (clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining)
    {
        static std::atomic<int (*) (clockid_t, int, const struct timespec*, struct timespec*)> sleepCache { nullptr };
        const auto sleep = next (sleepCache, "clock_nanosleep");
        if (watching())
            note (RealtimeProbe::Kind::wait, "clock_nanosleep");
        return sleep (clock, flags, duration, remaining);
    }
}

bool RealtimeProbe::prime()
{
    // The first stack capture loads the unwinder library; do it here, not inside a window.
    void* frames[4];
    // Four frames are enough, because only the loading side effect is wanted.
    backtrace (frames, 4);
    return true;
}

bool RealtimeProbe::isAvailable() noexcept { return true; }

// windowOpen is thread-local, so only the calling thread starts being watched.
void RealtimeProbe::beginWindow() noexcept { windowOpen = true; }

void RealtimeProbe::endWindow() noexcept { windowOpen = false; }

int RealtimeProbe::numSites() noexcept { return numFilled.load (std::memory_order_acquire); }

const RealtimeProbe::Site& RealtimeProbe::site (int index) noexcept { return sites[(size_t) index]; }

std::int64_t RealtimeProbe::numUnplaced() noexcept { return unplaced.load(); }

// Entries are not cleared. Reused slots are rewritten, with count and contended zeroed, when note
// appends them again.
void RealtimeProbe::reset() noexcept
{
    numFilled.store (0);
    unplaced.store (0);
}

#else

namespace
{
// A zero-initialised site, returned for any index when the probe is built out.
RealtimeProbe::Site none {};
}

bool RealtimeProbe::prime() { return false; }
bool RealtimeProbe::isAvailable() noexcept { return false; }
void RealtimeProbe::beginWindow() noexcept {}
void RealtimeProbe::endWindow() noexcept {}
int RealtimeProbe::numSites() noexcept { return 0; }
const RealtimeProbe::Site& RealtimeProbe::site (int) noexcept { return none; }
std::int64_t RealtimeProbe::numUnplaced() noexcept { return 0; }
void RealtimeProbe::reset() noexcept {}

#endif

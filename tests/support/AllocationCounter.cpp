#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

namespace
{
// Plain thread-locals of the executable: no constructor runs, so the interposed functions below may use them
// from the first allocation of every thread on.
thread_local bool counting = false;
thread_local std::int64_t allocations = 0;
thread_local std::int64_t locks = 0;

void noteAllocation() noexcept
{
    if (counting)
        ++allocations;
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer owns malloc and its relatives; it reports each allocation to a hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
void onMalloc (const volatile void*, std::size_t) { noteAllocation(); }
void onFree (const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
} // namespace

#if defined(__SANITIZE_THREAD__)
// The thread checker's aligned_alloc does not run the hook: it is counted on its way to the checker's own.
extern "C" void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    using AlignedAlloc = void* (*) (std::size_t, std::size_t);
    static const auto next = reinterpret_cast<AlignedAlloc> (dlsym (RTLD_NEXT, "aligned_alloc"));
    noteAllocation();
    return next (alignment, size);
}
#endif
#else
// glibc's own entry points: operator new, JUCE's heap blocks and every library in the process come through here.
extern "C"
{
    void* __libc_malloc (std::size_t size);
    void* __libc_calloc (std::size_t count, std::size_t size);
    void* __libc_realloc (void* p, std::size_t size);
    void* __libc_memalign (std::size_t alignment, std::size_t size);

    void* malloc (std::size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, std::size_t size)
    {
        noteAllocation();
        return __libc_realloc (p, size);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size)
    {
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        noteAllocation();
        auto* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }
}
#endif

namespace
{
using MutexLock = int (*) (pthread_mutex_t*);
std::atomic<MutexLock> nextMutexLock { nullptr };
} // namespace

// Whatever comes next (the C library, or the thread sanitizer's own wrapper) takes the lock.
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    auto next = nextMutexLock.load (std::memory_order_acquire);
    if (next == nullptr)
    {
        next = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        nextMutexLock.store (next, std::memory_order_release);
    }
    if (counting)
        ++locks;
    return next (mutex);
}

namespace arv::test
{
AllocationCounter::AllocationCounter() noexcept
    : start (allocations)
    , lockStart (locks)
    , wasCounting (counting)
{
    counting = true;
}

AllocationCounter::~AllocationCounter() { counting = wasCounting; }

std::int64_t AllocationCounter::count() const noexcept { return allocations - start; }

std::int64_t AllocationCounter::lockCount() const noexcept { return locks - lockStart; }
} // namespace arv::test

#pragma once

#include <cstdint>

namespace arv::test
{
/**
    Counts heap allocations (operator new, malloc, calloc, realloc, aligned allocations) and mutex locks
    (pthread_mutex_lock, which std::mutex and juce::CriticalSection end in) made by the current thread while it
    is alive. The test binary interposes those functions; other threads are not counted. Use it around
    audio-thread calls:

        AllocationCounter counter;
        engine.process (...);
        EXPECT_EQ (counter.count(), 0);
        EXPECT_EQ (counter.lockCount(), 0);
*/
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    /** Allocations since construction. */
    std::int64_t count() const noexcept;

    /** Mutex locks taken since construction. */
    std::int64_t lockCount() const noexcept;

private:
    std::int64_t start;
    std::int64_t lockStart;
    bool wasCounting;
};
} // namespace arv::test

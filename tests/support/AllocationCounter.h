#pragma once

#include <cstdint>

namespace arv::test
{
/**
    Counts heap allocations made by the current thread while it is alive, through the test
    binary's replacement of the global operator new. Use it around audio-thread calls:

        AllocationCounter counter;
        engine.process (...);
        EXPECT_EQ (counter.count(), 0);
*/
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    std::int64_t count() const noexcept;

private:
    std::int64_t start;
    bool wasCounting;
};
} // namespace arv::test

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The counter is what proves the audio paths allocation-free, so it must itself see allocations.
TEST (AllocationCounter, SeesHeapAllocationsOfThisThread)
{
    arv::test::AllocationCounter counter;
    EXPECT_EQ (counter.count(), 0);
    auto v = std::make_unique<std::vector<int>> (100);
    EXPECT_GE (counter.count(), 2);
}

#include "support/AllocationCounter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// Kept out of the optimiser's reach: an allocation freed unused may otherwise be removed altogether.
void* volatile sink = nullptr;
void keep (void* p) { sink = p; }
} // namespace

// The counter is what proves the audio paths free of allocations and locks, so it must itself see every kind.
TEST (AllocationCounter, SeesEveryKindOfHeapAllocationOfThisThread)
{
    struct Case
    {
        const char* name;
        void (*allocate)();
    };
    const Case cases[] = {
        { "operator new", [] { auto v = std::make_unique<std::vector<int>> (100); } },
        { "malloc",
          []
          {
              keep (std::malloc (64));
              std::free (sink);
          } },
        { "calloc",
          []
          {
              keep (std::calloc (8, 8));
              std::free (sink);
          } },
        { "realloc",
          []
          {
              keep (std::realloc (nullptr, 64));
              std::free (sink);
          } },
        { "aligned_alloc",
          []
          {
              keep (std::aligned_alloc (64, 128));
              std::free (sink);
          } },
        { "juce::HeapBlock",
          []
          {
              juce::HeapBlock<float> block (256);
              keep (block.get());
          } },
        { "juce::AudioBuffer",
          []
          {
              juce::AudioBuffer<float> buffer (2, 256);
              keep (buffer.getWritePointer (0));
          } },
    };
    for (const auto& c : cases)
    {
        arv::test::AllocationCounter counter;
        EXPECT_EQ (counter.count(), 0) << c.name;
        c.allocate();
        EXPECT_GE (counter.count(), 1) << c.name;
    }
}

TEST (AllocationCounter, SeesMutexLocksOfThisThread)
{
    std::mutex standardMutex;
    juce::CriticalSection criticalSection;
    arv::test::AllocationCounter counter;
    EXPECT_EQ (counter.lockCount(), 0);
    {
        const std::lock_guard<std::mutex> lock (standardMutex);
    }
    EXPECT_EQ (counter.lockCount(), 1) << "std::mutex";
    {
        const juce::ScopedLock lock (criticalSection);
    }
    EXPECT_EQ (counter.lockCount(), 2) << "juce::CriticalSection";
}

TEST (AllocationCounter, LeavesOtherThreadsUncounted)
{
    arv::test::AllocationCounter counter;
    std::mutex mutex;
    // Starting and joining a thread may itself lock and allocate a little here, far less than the worker does.
    std::thread worker (
        [&]
        {
            for (int i = 0; i < 1000; ++i)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                std::free (std::malloc (32));
            }
        });
    worker.join();
    EXPECT_LT (counter.count(), 100);
    EXPECT_LT (counter.lockCount(), 100);
}

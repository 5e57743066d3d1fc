#include "engine/SerialJobThread.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using arv::SerialJobThread;
using arv::test::waitFor;

TEST (SerialJobThread, RunsJobsInOrderAndRemovingDropsTheQueuedOnesAndWaitsForTheRunningOne)
{
    SerialJobThread worker;
    std::atomic<bool> firstStarted { false }, releaseFirst { false };
    std::mutex orderLock;
    std::vector<int> order;
    const auto record = [&] (int n)
    {
        const std::lock_guard lock (orderLock);
        order.push_back (n);
    };

    worker.addJob (
        [&]
        {
            firstStarted = true;
            while (! releaseFirst)
                std::this_thread::yield();
            record (1);
        });
    worker.addJob ([&] { record (2); });
    worker.addJob ([&] { record (3); });

    ASSERT_TRUE (waitFor ([&] { return firstStarted.load(); }, 60000));
    EXPECT_EQ (worker.getNumJobs(), 3);
    EXPECT_FALSE (worker.removeAllJobs (0)) << "the first job still runs";
    EXPECT_EQ (worker.getNumJobs(), 1) << "the queued jobs are gone";

    std::atomic<bool> removed { false };
    std::thread remover (
        [&]
        {
            worker.removeAllJobs (-1);
            removed = true;
        });
    EXPECT_FALSE (removed.load());
    releaseFirst = true;
    remover.join();
    EXPECT_EQ (worker.getNumJobs(), 0);

    worker.addJob ([&] { record (4); });
    worker.addJob ([&] { record (5); });
    ASSERT_TRUE (waitFor ([&] { return worker.getNumJobs() == 0; }, 60000));
    const std::lock_guard lock (orderLock);
    EXPECT_EQ (order, (std::vector<int> { 1, 4, 5 }));
}

TEST (SerialJobThread, DestructionWaitsForTheRunningJobAndNeverKillsIt)
{
    // A one-thread juce::ThreadPool gives its thread 500 ms and then kills it, which aborts the
    // process; an HRTF load on a busy machine takes longer than that. The job here runs until the
    // destructor has begun stopping (it drops the queued job), so only a stop that waits lets it finish.
    auto worker = std::make_unique<SerialJobThread>();
    auto* stopping = worker.get();
    std::atomic<bool> started { false }, queued { false }, finished { false };
    worker->addJob (
        [&]
        {
            started = true;
            while (! queued || stopping->getNumJobs() > 1)
                std::this_thread::yield();
            finished = true;
        });
    worker->addJob ([] {});
    queued = true;
    ASSERT_TRUE (waitFor ([&] { return started.load(); }, 60000));

    worker.reset();
    EXPECT_TRUE (finished.load());

    for (int i = 0; i < 20; ++i) // idle workers stop at once, without a kill
    {
        SerialJobThread idle;
        std::atomic<int> ran { 0 };
        idle.addJob ([&] { ++ran; });
        ASSERT_TRUE (waitFor ([&] { return idle.getNumJobs() == 0; }, 60000));
        EXPECT_EQ (ran.load(), 1);
    }
}

TEST (SerialJobThread, ABoundedStopLetsAHungJobGoAndItEndsByItselfLater)
{
    // What the job touches it holds itself: it may outlive the worker object.
    struct Hung
    {
        std::atomic<bool> started { false }, release { false }, finished { false };
    };
    const auto hung = std::make_shared<Hung>();
    std::atomic<int> queuedRan { 0 };

    auto worker = std::make_unique<SerialJobThread>();
    worker->addJob (
        [hung]
        {
            hung->started = true;
            while (! hung->release)
                std::this_thread::yield();
            hung->finished = true;
        });
    worker->addJob ([&queuedRan] { ++queuedRan; });
    ASSERT_TRUE (waitFor ([&] { return hung->started.load(); }, 60000));

    EXPECT_FALSE (worker->stop (50)) << "the job still runs: the thread is let go";
    worker->addJob ([&queuedRan] { ++queuedRan; }); // refused after a stop
    worker.reset();                                 // returns at once, the job still running
    EXPECT_FALSE (hung->finished.load());

    hung->release = true;
    ASSERT_TRUE (waitFor ([&] { return hung->finished.load(); }, 60000));
    EXPECT_EQ (queuedRan.load(), 0) << "queued and later jobs never run";

    SerialJobThread quick;
    std::atomic<bool> ran { false };
    quick.addJob ([&] { ran = true; });
    ASSERT_TRUE (waitFor ([&] { return ran.load(); }, 60000));
    EXPECT_TRUE (quick.stop (60000)) << "an idle thread ends within the bound";
}

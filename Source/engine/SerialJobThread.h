#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace arv
{
/**
    One background thread that runs jobs one after another, in the order they were added.

    It stands in for a one-thread juce::ThreadPool, whose destructor gives an idle thread 500 ms to
    notice the exit request (the thread sleeps up to 500 ms between looks at its queue) and then kills
    it by force, which aborts the process on Linux when the machine is busy. Here stopping wakes the
    thread at once and waits for it without a limit: a running job uses its owner's members and must
    end before any of them goes.
*/
class SerialJobThread
{
public:
    SerialJobThread();
    /** Owner's thread: drops the queued jobs and waits for the running one, however long it takes. */
    ~SerialJobThread();

    /** Any thread. */
    void addJob (std::function<void()> job);

    /** Any thread: queued jobs plus the one running. */
    int getNumJobs() const;

    /** Any thread but the worker: drops the queued jobs and waits up to timeoutMs (below 0: without a
        limit) for the running one. True when no job runs any more. */
    bool removeAllJobs (int timeoutMs);

private:
    void run();

    mutable std::mutex mutex;
    std::condition_variable jobAdded, jobFinished;
    std::deque<std::function<void()>> queue;
    bool jobRunning = false;
    bool exiting = false;
    std::thread worker;
};
} // namespace arv

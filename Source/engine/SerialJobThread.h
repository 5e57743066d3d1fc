#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace arv
{
/**
    One background thread that runs jobs one after another, in the order they were added.

    It stands in for a one-thread juce::ThreadPool, whose destructor gives an idle thread 500 ms to
    notice the exit request (the thread sleeps up to 500 ms between looks at its queue) and then kills
    it by force, which aborts the process on Linux when the machine is busy. Here stopping wakes the
    thread at once and waits for the running job; a job that outlasts a bounded stop is never killed
    but left to end by itself (see stop).
*/
class SerialJobThread
{
public:
    SerialJobThread();
    /** Owner's thread: drops the queued jobs and waits for the running one, however long it takes
        (unless stop has already ended the thread or let it go). */
    ~SerialJobThread();

    /** Any thread. Ignored once stop has been called. */
    void addJob (std::function<void()> job);

    /** Any thread: queued jobs plus the one running. */
    int getNumJobs() const;

    /** Any thread but the worker: drops the queued jobs and waits up to timeoutMs (below 0: without a
        limit) for the running one. True when no job runs any more. */
    bool removeAllJobs (int timeoutMs);

    /**
        Owner's thread, before the owner goes: drops the queued jobs and ends the thread, waiting up to
        timeoutMs (below 0: without a limit) for the running job. True when the thread has ended.

        False when the job still runs (a read that never returns, say): the thread is let go and ends by
        itself after that job, touching nothing of this object. The job must then use only what it holds
        itself, never its owner. Its code stays loaded for as long as the process lives, so a host that
        unloads the module meanwhile cannot pull the code from under it.
    */
    bool stop (int timeoutMs);

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable jobAdded, jobFinished;
        std::deque<std::function<void()>> queue;
        bool jobRunning = false;
        bool exiting = false;
        bool ended = false;
    };

    static void run (Shared& shared);

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker;
};
} // namespace arv

/*
 * Runs queued jobs one at a time on a single worker thread. All state sits in a shared block
 * guarded by one mutex: addJob appends and signals jobAdded, run pops each job and runs it with
 * the lock released, and jobFinished wakes removeAllJobs and stop. Once stop sets exiting, no job
 * is queued or started any more; the worker is joined if it ends in time, otherwise detached.
 */
#include "SerialJobThread.h"

#include "ModuleLifetime.h"

#include <chrono>

namespace arv
{
SerialJobThread::SerialJobThread()
    : worker ([state = shared] { run (*state); })
{
}

SerialJobThread::~SerialJobThread() { stop (-1); }

void SerialJobThread::addJob (std::function<void()> job)
{
    if (! job)
        return;

    {
        const std::lock_guard lock (shared->mutex);
        if (shared->exiting)
            return;
        shared->queue.push_back (std::move (job));
    }
    shared->jobAdded.notify_one();
}

int SerialJobThread::getNumJobs() const
{
    const std::lock_guard lock (shared->mutex);
    // jobRunning is set before the lock is released, so a job just taken from the queue is still
    // counted.
    return (int) shared->queue.size() + (shared->jobRunning ? 1 : 0);
}

bool SerialJobThread::removeAllJobs (int timeoutMs)
{
    std::unique_lock lock (shared->mutex);
    shared->queue.clear();

    const auto idle = [this] { return ! shared->jobRunning; };
    if (timeoutMs < 0)
    {
        shared->jobFinished.wait (lock, idle);
        return true;
    }
    return shared->jobFinished.wait_for (lock, std::chrono::milliseconds (timeoutMs), idle);
}

bool SerialJobThread::stop (int timeoutMs)
{
    if (! worker.joinable())
        return true;

    bool ended = false;
    {
        std::unique_lock lock (shared->mutex);
        shared->queue.clear();
        shared->exiting = true;
        shared->jobAdded.notify_all();

        const auto done = [this] { return shared->ended; };
        if (timeoutMs < 0)
            shared->jobFinished.wait (lock, done);
        else
            shared->jobFinished.wait_for (lock, std::chrono::milliseconds (timeoutMs), done);
        // Read under the lock; false after a timeout, which leads to the detach below.
        ended = shared->ended;
    }

    if (ended)
    {
        worker.join();
        return true;
    }

    // The thread holds its own reference to the shared state and ends after its job. Its code must
    // still be there when the job returns, whatever the host does with the module meanwhile.
    keepThisModuleLoaded();
    worker.detach();
    return false;
}

void SerialJobThread::run (Shared& shared)
{
    std::unique_lock lock (shared.mutex);
    for (;;)
    {
        shared.jobAdded.wait (lock, [&shared] { return shared.exiting || ! shared.queue.empty(); });
        // Checked before the queue, so no further job starts once stop has been called.
        if (shared.exiting)
            break;

        auto job = std::move (shared.queue.front());
        shared.queue.pop_front();
        shared.jobRunning = true;

        // Unlocked while the job runs, so addJob and getNumJobs never wait for a job to finish.
        lock.unlock();
        job();
        job = nullptr; // captured state goes before the job counts as finished
        lock.lock();

        shared.jobRunning = false;
        shared.jobFinished.notify_all();
    }

    shared.ended = true;
    shared.jobFinished.notify_all();
}
} // namespace arv

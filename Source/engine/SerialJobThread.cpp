#include "SerialJobThread.h"

#include <chrono>

namespace arv
{
SerialJobThread::SerialJobThread()
    : worker ([this] { run(); })
{
}

SerialJobThread::~SerialJobThread()
{
    removeAllJobs (-1);
    {
        const std::lock_guard lock (mutex);
        exiting = true;
    }
    jobAdded.notify_all();
    worker.join();
}

void SerialJobThread::addJob (std::function<void()> job)
{
    if (! job)
        return;

    {
        const std::lock_guard lock (mutex);
        queue.push_back (std::move (job));
    }
    jobAdded.notify_one();
}

int SerialJobThread::getNumJobs() const
{
    const std::lock_guard lock (mutex);
    return (int) queue.size() + (jobRunning ? 1 : 0);
}

bool SerialJobThread::removeAllJobs (int timeoutMs)
{
    std::unique_lock lock (mutex);
    queue.clear();

    const auto idle = [this] { return ! jobRunning; };
    if (timeoutMs < 0)
    {
        jobFinished.wait (lock, idle);
        return true;
    }
    return jobFinished.wait_for (lock, std::chrono::milliseconds (timeoutMs), idle);
}

void SerialJobThread::run()
{
    std::unique_lock lock (mutex);
    for (;;)
    {
        jobAdded.wait (lock, [this] { return exiting || ! queue.empty(); });
        if (exiting)
            return;

        auto job = std::move (queue.front());
        queue.pop_front();
        jobRunning = true;

        lock.unlock();
        job();
        job = nullptr; // captured state goes before the job counts as finished
        lock.lock();

        jobRunning = false;
        jobFinished.notify_all();
    }
}
} // namespace arv

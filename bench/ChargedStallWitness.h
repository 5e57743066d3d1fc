#pragma once

// Linux only: a per-thread POSIX timer whose signal is delivered to the measured thread (SIGEV_THREAD_ID).

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace arv::bench
{
/**
    The part of a stretch of the calling thread's CPU time in which it did not run. On a virtual machine whose host
    reports no steal time, the host can take the core away in the middle of a block and the guest goes on charging the
    thread that was running; interrupts the guest kernel serves on the thread's time are charged the same way.

    While a stretch is measured, a timer signal is due every interval of wall-clock time and the handler reads the
    thread's CPU clock. A thread running its own code or the engine's takes a signal within signalDeliveryNs of its
    expiry. So when a signal comes later than that, the thread ran none of its code from the first expiry it missed
    until the signal came, and the CPU time it was charged since the last sample, beyond the wall-clock time up to that
    expiry, was charged while it did not run. What is counted is never more than the time the thread did not run, so
    the stretch's CPU time less it is never below the work the thread did; a stall that spans no expiry goes unseen, so
    it is the least the machine took. A page fault is served on the thread's own behalf: a stretch that took one
    counts nothing.

    A signal costs the thread tens of microseconds on this virtual machine, so the interval is a quarter of the block
    period: an ordinary block ends before the first signal, and only a block already far longer than usual is sampled.
*/
class ChargedStallWitness
{
public:
    /** On the thread to be measured. */
    explicit ChargedStallWitness (double intervalSeconds)
        : intervalNs ((std::int64_t) (intervalSeconds * 1.0e9))
    {
        struct sigaction action = {};
        action.sa_handler = [] (int) { sample(); };
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction (signalNumber(), &action, &previousAction) != 0)
            return;
        handlerInstalled = true;

        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signalNumber();
        event._sigev_un._tid = (pid_t) syscall (SYS_gettid);
        timerCreated = timer_create (CLOCK_MONOTONIC, &event, &timer) == 0;
    }

    ~ChargedStallWitness()
    {
        if (timerCreated)
            timer_delete (timer);
        if (handlerInstalled)
            sigaction (signalNumber(), &previousAction, nullptr);
    }

    ChargedStallWitness (const ChargedStallWitness&) = delete;
    ChargedStallWitness& operator= (const ChargedStallWitness&) = delete;

    bool works() const { return timerCreated && intervalNs > 0; }

    /** The thread's CPU time between begin() and end(), and the part of it in which the thread did not run. */
    struct Stretch
    {
        double cpuSeconds = 0.0;
        double stalledSeconds = 0.0;
    };

    void begin()
    {
        faultsAtBegin = pageFaults();
        // No signal may land before the handler's state describes this stretch.
        const SignalBlock block;
        arm (intervalNs);
        // Taken once the timer runs, so the expiries the handler reckons from it are never earlier than the real ones;
        // the stretch starts after it, so that time the arming itself took is no part of it.
        armedAtNs.store (wallNs());
        stalledNs.store (0);
        lastCpuNs.store (startCpuNs = threadCpuNs());
        lastWallNs.store (wallNs());
        activeIntervalNs.store (intervalNs);
    }

    Stretch end()
    {
        // The last sample is not interrupted by a signal still on its way, which would count the same move twice.
        const SignalBlock block;
        sample();
        arm (0);
        activeIntervalNs.store (0);
        return { 1.0e-9 * (double) (lastCpuNs.load() - startCpuNs),
                 pageFaults() != faultsAtBegin ? 0.0 : 1.0e-9 * (double) stalledNs.load() };
    }

private:
    static int signalNumber() { return SIGRTMIN + 4; }

    struct SignalBlock
    {
        SignalBlock()
        {
            sigset_t own;
            sigemptyset (&own);
            sigaddset (&own, signalNumber());
            pthread_sigmask (SIG_BLOCK, &own, &before);
        }
        ~SignalBlock() { pthread_sigmask (SIG_SETMASK, &before, nullptr); }
        SignalBlock (const SignalBlock&) = delete;
        SignalBlock& operator= (const SignalBlock&) = delete;
        sigset_t before {};
    };

    // How late a timer signal may reach a running thread and still be its own time: the interrupt, the guest
    // kernel's delivery and the handler's entry take 20-40 us on this virtual machine.
    static constexpr std::int64_t signalDeliveryNs = 100000;

    static std::int64_t threadCpuNs() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (std::int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    static long pageFaults()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    static std::int64_t wallNs() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_MONOTONIC, &t);
        return (std::int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    // Runs in the signal handler too: only the clocks and lock-free atomics.
    static void sample() noexcept
    {
        const auto cpu = threadCpuNs();
        const auto wall = wallNs();
        const auto interval = activeIntervalNs.load();
        const auto armed = armedAtNs.load();
        const auto lastWall = lastWallNs.load();
        const auto moved = cpu - lastCpuNs.load();
        if (interval > 0)
        {
            // The first expiry after the last sample found the thread not running its code, or the signal would have
            // reached it then, give or take the time delivery takes; so did every moment from then to now. Up to
            // then it can have been charged no more than the wall-clock time since the last sample: the rest of its
            // move was charged while it did not run.
            const auto missed = armed + (std::max (lastWall - armed, (std::int64_t) 0) / interval + 1) * interval + signalDeliveryNs;
            if (wall > missed)
                stalledNs.fetch_add (std::clamp (moved - (missed - lastWall), (std::int64_t) 0, wall - missed));
        }
        lastCpuNs.store (cpu);
        lastWallNs.store (wall);
    }

    void arm (std::int64_t ns)
    {
        itimerspec due {};
        due.it_interval.tv_sec = due.it_value.tv_sec = (time_t) (ns / 1000000000);
        due.it_interval.tv_nsec = due.it_value.tv_nsec = (long) (ns % 1000000000);
        timer_settime (timer, 0, &due, nullptr);
    }

    static inline std::atomic<std::int64_t> activeIntervalNs { 0 };
    static inline std::atomic<std::int64_t> armedAtNs { 0 };
    static inline std::atomic<std::int64_t> lastCpuNs { 0 };
    static inline std::atomic<std::int64_t> lastWallNs { 0 };
    static inline std::atomic<std::int64_t> stalledNs { 0 };
    static_assert (std::atomic<std::int64_t>::is_always_lock_free);

    const std::int64_t intervalNs;
    struct sigaction previousAction = {};
    bool handlerInstalled = false;
    timer_t timer {};
    bool timerCreated = false;
    long faultsAtBegin = 0;
    std::int64_t startCpuNs = 0;
};
} // namespace arv::bench

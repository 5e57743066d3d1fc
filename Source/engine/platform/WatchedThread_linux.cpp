#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../WatchedThread.h"

#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace arv
{
WatchedThread WatchedThread::current() noexcept
{
    WatchedThread thread;
    clockid_t cpuClock {};
    if (pthread_getcpuclockid (pthread_self(), &cpuClock) != 0)
        return thread;
    thread.clock = (std::intptr_t) cpuClock;
    thread.id = (std::intptr_t) syscall (SYS_gettid);
    thread.valid = true;
    return thread;
}

void WatchedThread::release() noexcept { valid = false; }

double WatchedThread::cpuSeconds() const noexcept
{
    timespec used {};
    if (! valid || clock_gettime ((clockid_t) clock, &used) != 0)
        return -1.0;
    return (double) used.tv_sec + (double) used.tv_nsec * 1.0e-9;
}

bool WatchedThread::lowerToIdlePriority() noexcept
{
    if (! valid)
        return false;
    // Linux schedules each thread by itself: SCHED_IDLE runs it only on a core nothing else wants. Where that is
    // refused, the weakest nice value is the next best.
    const sched_param none {};
    if (sched_setscheduler ((pid_t) id, SCHED_IDLE, &none) == 0)
        return true;
    return setpriority (PRIO_PROCESS, (id_t) id, 19) == 0;
}
} // namespace arv

#endif

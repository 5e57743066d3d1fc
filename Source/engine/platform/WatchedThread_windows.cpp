#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../WatchedThread.h"

#include <windows.h>

namespace arv
{
WatchedThread WatchedThread::current() noexcept
{
    // GetCurrentThread gives a stand-in that means "the calling thread" wherever it is used: another thread needs a
    // real handle, which also keeps the thread's times readable after it has ended. The full query and set rights:
    // Wine refuses a priority change through the limited ones, which Windows takes.
    WatchedThread thread;
    HANDLE handle = nullptr;
    if (::DuplicateHandle (::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &handle,
                           THREAD_QUERY_INFORMATION | THREAD_SET_INFORMATION, FALSE, 0) == 0)
        return thread;
    thread.clock = reinterpret_cast<std::intptr_t> (handle);
    thread.valid = true;
    return thread;
}

void WatchedThread::release() noexcept
{
    if (valid)
        ::CloseHandle (reinterpret_cast<HANDLE> (clock));
    valid = false;
}

double WatchedThread::cpuSeconds() const noexcept
{
    FILETIME created {}, exited {}, kernel {}, user {};
    if (! valid || ::GetThreadTimes (reinterpret_cast<HANDLE> (clock), &created, &exited, &kernel, &user) == 0)
        return -1.0;
    const auto ticks = [] (const FILETIME& t) { return ((std::uint64_t) t.dwHighDateTime << 32) | t.dwLowDateTime; };
    return (double) (ticks (kernel) + ticks (user)) * 1.0e-7; // in units of 100 ns
}

bool WatchedThread::lowerToIdlePriority() noexcept
{
    return valid && ::SetThreadPriority (reinterpret_cast<HANDLE> (clock), THREAD_PRIORITY_IDLE) != 0;
}
} // namespace arv

#endif

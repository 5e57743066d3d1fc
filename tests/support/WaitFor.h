#pragma once

#include <chrono>
#include <thread>

namespace arv::test
{
/** Polls a condition every millisecond until it holds or the time is up; threaded tests wait on it. The default limit
    is generous: only a failing test waits that long, and a loaded machine must not fail a passing one. */
template <typename Condition> bool waitFor (Condition condition, int timeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
} // namespace arv::test

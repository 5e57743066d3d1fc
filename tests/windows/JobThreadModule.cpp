// The engine's background thread built into a DLL of its own, which the Windows tests load and unload the way a
// host loads and unloads the plug-in.

#include "engine/SerialJobThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#define ARV_JOB_MODULE_EXPORT extern "C" __declspec(dllexport)

/** Starts a thread whose one job marks the stage 1 (running) when it finds it at 0, then waits for 2. */
ARV_JOB_MODULE_EXPORT void* arvJobModuleStart (const std::shared_ptr<std::atomic<int>>* stage)
{
    auto thread = std::make_unique<arv::SerialJobThread>();
    thread->addJob (
        [stage = *stage]
        {
            int queued = 0;
            stage->compare_exchange_strong (queued, 1);
            while (stage->load() < 2)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
    return thread.release();
}

/** Stops the thread started by arvJobModuleStart, waiting up to timeoutMs, and deletes it; false when the thread
    was let go with its job still running. */
ARV_JOB_MODULE_EXPORT bool arvJobModuleStop (void* thread, int timeoutMs)
{
    auto* owned = static_cast<arv::SerialJobThread*> (thread);
    const bool ended = owned->stop (timeoutMs);
    delete owned;
    return ended;
}

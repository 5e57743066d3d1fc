#pragma once

namespace arv
{
/**
    Any thread: keeps the shared library that holds this code (the plug-in module, when the engine is
    built into one) mapped until the process ends, even after the host unloads it. A thread of ours that
    had to be let go while it waits in a call that never returns then comes back to code that is still
    there. Costs the module's memory for the rest of the process, so it is meant for that rare case.
    True when the code will stay (the main program's always does); false when the platform could not do it.
*/
bool keepThisModuleLoaded() noexcept;
} // namespace arv

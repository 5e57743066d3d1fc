#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../ModuleLifetime.h"

#include <windows.h>

namespace arv
{
namespace
{
const char addressInThisModule = 0;
}

bool keepThisModuleLoaded() noexcept
{
    // A pinned module stays loaded until the process ends, whatever FreeLibrary calls follow.
    HMODULE module = nullptr;
    return ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 reinterpret_cast<LPCWSTR> (&addressInThisModule), &module) != 0;
}
} // namespace arv

#endif

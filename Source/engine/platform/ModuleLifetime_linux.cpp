#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../ModuleLifetime.h"

#include <dlfcn.h>

namespace arv
{
namespace
{
const char addressInThisModule = 0;
}

bool keepThisModuleLoaded() noexcept
{
    Dl_info info {};
    if (dladdr (&addressInThisModule, &info) == 0 || info.dli_fname == nullptr)
        return false;

    // A further reference to the loaded object, never given back; RTLD_NODELETE keeps it mapped even past the
    // host's own dlclose. RTLD_NOLOAD: only an object that is already loaded, never a second copy.
    return dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
} // namespace arv

#endif

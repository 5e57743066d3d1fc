#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../ModuleLifetime.h"

#include <dlfcn.h>
#include <sys/auxv.h>

namespace arv
{
namespace
{
const char addressInThisModule = 0;
}

bool keepThisModuleLoaded() noexcept
{
    Dl_info self {};
    if (dladdr (&addressInThisModule, &self) == 0 || self.dli_fname == nullptr)
        return false;

    // A further reference to the loaded object, never given back; RTLD_NODELETE keeps it mapped even past the
    // host's own dlclose. RTLD_NOLOAD: only an object that is already loaded, never a second copy.
    if (dlopen (self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr)
        return true;

    // Not found under its own name: the main program (a test, a host linked with this code), which is never
    // unloaded.
    Dl_info program {};
    const auto programHeaders = reinterpret_cast<const void*> (getauxval (AT_PHDR));
    return programHeaders != nullptr && dladdr (programHeaders, &program) != 0 && program.dli_fbase == self.dli_fbase;
}
} // namespace arv

#endif

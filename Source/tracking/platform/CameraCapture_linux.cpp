#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../CameraCapture.h"

#include <dlfcn.h>
#include <sys/auxv.h>

namespace arv::platform
{
int preferredCameraApi() { return cv::CAP_V4L2; }

bool keepModuleLoadedUntilProcessEnds()
{
    Dl_info self {};

    if (::dladdr (reinterpret_cast<const void*> (&keepModuleLoadedUntilProcessEnds), &self) == 0 || self.dli_fname == nullptr)
        return false;

    // A reference that is never given back, on an object marked never to be deleted: the host's
    // last dlclose leaves it mapped.
    if (::dlopen (self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr)
        return true;

    // Not found under its own name: the main program (a test, a host linked with this code), which is
    // never unloaded.
    Dl_info program {};
    const auto programHeaders = reinterpret_cast<const void*> (::getauxval (AT_PHDR));
    return programHeaders != nullptr && ::dladdr (programHeaders, &program) != 0 && program.dli_fbase == self.dli_fbase;
}
} // namespace arv::platform

#endif

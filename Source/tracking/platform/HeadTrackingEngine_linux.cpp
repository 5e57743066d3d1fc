#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../HeadTrackingEngine.h"

#include <dlfcn.h>

#include <cstring>

namespace arv
{
// OpenCV is a load-time dependency of the module on Linux: there is no separate library to find.
juce::String HeadTrackingEngine::visionLibraryFileName() { return {}; }

juce::String HeadTrackingEngine::landmarkerLibraryFileName() { return "libmediapipe.so"; }

namespace platform
{
juce::File moduleFileContainingThisCode()
{
    // dladdr takes no reference on the module; inside a VST3 bundle this names the bundle's .so.
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&moduleFileContainingThisCode), &info) == 0 || info.dli_fname == nullptr)
        return {};

    const auto length = ::strnlen (info.dli_fname, 32768);

    if (length == 0 || length >= 32768)
        return {};

    const auto path = juce::String::fromUTF8 (info.dli_fname, (int) length);

    // The main program can be reported by the name it was started with, which may be relative.
    if (! juce::File::isAbsolutePath (path))
        return {};

    return juce::File (path);
}
} // namespace platform
} // namespace arv

#endif

/*
 * Opens, looks up and closes shared libraries with dlopen, dlsym and dlclose on Linux and macOS,
 * returns the loader's error text when opening fails, and takes a file name from a path.
 */
#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_MAC

#include "../FaceLandmarkerLibrary.h"

#include <dlfcn.h>

namespace arv::platform
{
// RTLD_NOW resolves every symbol at load, so an unresolved one fails here with a reason instead of
// at a later call; RTLD_LOCAL keeps the library's symbols out of the global scope.
void* openSharedLibrary (const juce::File& file, juce::String& whyNot)
{
    whyNot.clear();

    // The loader keeps its reason per thread until the next call: read it at once.
    if (auto* handle = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW))
        return handle;

    const char* reason = ::dlerror();
    whyNot = reason != nullptr ? juce::String::fromUTF8 (reason) : juce::String ("no reason given");
    return nullptr;
}

void* findSharedLibrarySymbol (void* library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;

    return ::dlsym (library, name);
}

void closeSharedLibrary (void* library)
{
    if (library != nullptr)
        ::dlclose (library);
}

// With no slash, lastIndexOfChar gives -1 and the whole path is returned; "/a/b.so" gives "b.so".
juce::String fileNameOfPath (const juce::String& path) { return path.substring (path.lastIndexOfChar ('/') + 1); }
} // namespace arv::platform

#endif

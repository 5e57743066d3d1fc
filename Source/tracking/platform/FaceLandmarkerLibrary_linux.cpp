#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_MAC

#include "../FaceLandmarkerLibrary.h"

namespace arv::platform
{
void* openSharedLibrary (const juce::File& file)
{
    auto library = std::make_unique<juce::DynamicLibrary>();

    if (! library->open (file.getFullPathName()) || library->getNativeHandle() == nullptr)
        return nullptr;

    return library.release();
}

void* findSharedLibrarySymbol (void* library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;

    return static_cast<juce::DynamicLibrary*> (library)->getFunction (name);
}

void closeSharedLibrary (void* library)
{
    // The DynamicLibrary destructor closes the handle.
    delete static_cast<juce::DynamicLibrary*> (library);
}

juce::String fileNameOfPath (const juce::String& path) { return path.substring (path.lastIndexOfChar ('/') + 1); }
} // namespace arv::platform

#endif

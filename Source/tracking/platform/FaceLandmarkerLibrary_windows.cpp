#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../FaceLandmarkerLibrary.h"

#include <windows.h>

namespace arv::platform
{
void* openSharedLibrary (const juce::File& file)
{
    // The altered search path lets the library find its own dependencies beside it.
    return ::LoadLibraryExW (file.getFullPathName().toWideCharPointer(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* findSharedLibrarySymbol (void* library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;

    return reinterpret_cast<void*> (::GetProcAddress (static_cast<HMODULE> (library), name));
}

void closeSharedLibrary (void* library)
{
    if (library != nullptr)
        ::FreeLibrary (static_cast<HMODULE> (library));
}

juce::String fileNameOfPath (const juce::String& path)
{
    // Windows accepts both separators in a path.
    return path.substring (path.lastIndexOfAnyOf ("\\/") + 1);
}
} // namespace arv::platform

#endif

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../FaceLandmarkerLibrary.h"

#include <windows.h>

namespace arv::platform
{
namespace
{
/** The system's text for an error code, with the code itself, e.g. "The specified module could not be found. (126)". */
juce::String systemErrorText (DWORD code)
{
    wchar_t buffer[512] = {};
    auto length = ::FormatMessageW (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                    (DWORD) (sizeof (buffer) / sizeof (buffer[0])), nullptr);

    // The system's texts end with a line break.
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
        --length;

    const auto number = " (" + juce::String ((juce::uint32) code) + ")";
    return length > 0 ? juce::String (buffer, (size_t) length) + number : "error" + number;
}
} // namespace

void* openSharedLibrary (const juce::File& file, juce::String& whyNot)
{
    whyNot.clear();

    // The altered search path lets the library find its own dependencies beside it.
    if (auto module = ::LoadLibraryExW (file.getFullPathName().toWideCharPointer(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
        return module;

    whyNot = systemErrorText (::GetLastError());
    return nullptr;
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

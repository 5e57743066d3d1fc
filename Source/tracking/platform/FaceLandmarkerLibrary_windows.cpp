#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../FaceLandmarkerLibrary.h"

#include <windows.h>

namespace arv::platform
{
namespace
{
/** The system's text for an error about a file, with the code itself, e.g. "The specified module could not be found.
    (126)". */
juce::String systemErrorText (DWORD code, const juce::String& fileName)
{
    // Without the inserts: the caller's arguments could not be matched to the message's inserts and their formats.
    wchar_t buffer[512] = {};
    auto length = ::FormatMessageW (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                    (DWORD) (sizeof (buffer) / sizeof (buffer[0])), nullptr);

    // The system's texts end with a line break.
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
        --length;

    const auto number = " (" + juce::String ((juce::uint32) code) + ")";
    return length > 0 ? fillMessageInserts (juce::String (buffer, (size_t) length), fileName) + number : "error" + number;
}
} // namespace

juce::String fillMessageInserts (const juce::String& message, const juce::String& fileName)
{
    juce::String result;
    auto p = message.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c != '%' || *p < '1' || *p > '9')
        {
            result += c;
            continue;
        }

        // %1 to %99, with an optional printf format between exclamation marks (%1!s!).
        int insert = (int) (p.getAndAdvance() - '0');
        if (juce::CharacterFunctions::isDigit (*p))
            insert = insert * 10 + (int) (p.getAndAdvance() - '0');

        if (*p == '!')
        {
            auto end = p + 1;
            while (! end.isEmpty() && *end != '!')
                ++end;
            if (! end.isEmpty())
                p = end + 1;
        }

        // The loader's messages name the file with their first insert; what the others stand for is not known here,
        // so they go, with one of the spaces around them.
        if (insert == 1)
            result += fileName;
        else if (result.endsWithChar (' ') && (p.isEmpty() || *p == ' ' || *p == '.' || *p == ',' || *p == ':' || *p == ';'))
            result = result.dropLastCharacters (1);
        else if (result.isEmpty() && *p == ' ')
            ++p;
    }

    return result;
}

void* openSharedLibrary (const juce::File& file, juce::String& whyNot)
{
    whyNot.clear();

    // The altered search path lets the library find its own dependencies beside it.
    if (auto module = ::LoadLibraryExW (file.getFullPathName().toWideCharPointer(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
        return module;

    whyNot = systemErrorText (::GetLastError(), file.getFullPathName());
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

#pragma once

#include "StandInScript.h"

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace arv::test
{
#if JUCE_WINDOWS
/** A file in the test program's folder: where a Windows build puts the stand-ins, whatever drive Wine or Windows
    shows the build folder on. */
inline juce::String fileBesideTestProgram (const char* relativePath)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (relativePath).getFullPathName();
}
#endif

/** Keeps the stand-in library loaded for a test and reads what it saw. */
class LandmarkerStandInAccess
{
public:
    LandmarkerStandInAccess()
    {
        library.open (ARV_LANDMARKER_STANDIN_PATH);
        getState = reinterpret_cast<standin::GetStateFn> (library.getFunction (standin::getStateName));
        resetFn = reinterpret_cast<standin::ResetFn> (library.getFunction (standin::resetName));

        if (resetFn != nullptr)
            resetFn();
    }

    bool isLoaded() const { return getState != nullptr && resetFn != nullptr; }

    standin::State state() const
    {
        standin::State s;

        if (getState != nullptr)
            getState (&s);

        return s;
    }

    /** True when every handle, image, result and error text the library handed out came back. */
    bool nothingLive() const
    {
        const auto s = state();
        return s.liveLandmarkers == 0 && s.liveImages == 0 && s.liveResults == 0 && s.liveErrorTexts == 0;
    }

    /** A folder of its own for one test's files (test processes run in parallel). */
    struct ScratchFolder
    {
        ScratchFolder() { file.createDirectory(); }
        ~ScratchFolder() { file.deleteRecursively(); }
        const juce::File& getFile() const { return file; }

        juce::File file =
            juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-tracking-" + juce::Uuid().toString());
    };

    static juce::File libraryFile() { return juce::File (ARV_LANDMARKER_STANDIN_PATH); }

    /** What the system loader says when asked to load this file (empty when it loads), as a status should quote it. */
    static juce::String loaderReason (const juce::File& file)
    {
#if JUCE_WINDOWS
        if (auto module = ::LoadLibraryExW (file.getFullPathName().toWideCharPointer(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
        {
            ::FreeLibrary (module);
            return {};
        }

        // The system's own text for the code, naming the file where it has a place for it ("Bad EXE format for %1."),
        // and the code.
        const auto code = ::GetLastError();
        wchar_t text[512] = {};
        ::FormatMessageW (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512, nullptr);
        return juce::String (text).trimEnd().replace ("%1", file.getFullPathName()) + " (" + juce::String ((juce::uint32) code) + ")";
#else
        if (auto* handle = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW))
        {
            ::dlclose (handle);
            return {};
        }
        return juce::String::fromUTF8 (::dlerror());
#endif
    }

    /** Writes a script as the model file into a folder. */
    static juce::File writeModel (const juce::File& folder, const standin::Script& script,
                                  const juce::String& name = "face_landmarker.task")
    {
        const auto bytes = standin::serialise (script);
        auto file = folder.getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }

private:
    juce::DynamicLibrary library;
    standin::GetStateFn getState = nullptr;
    standin::ResetFn resetFn = nullptr;
};
} // namespace arv::test

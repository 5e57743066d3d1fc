#pragma once

#include <juce_core/juce_core.h>

namespace arv::platform
{
/** Loads a shared library by its full path; null on failure, with the system loader's reason in whyNot
    (a missing dependency, a wrong architecture...). Any thread. */
void* openSharedLibrary (const juce::File& file, juce::String& whyNot);

/** Address of an exported name, or null. Any thread. */
void* findSharedLibrarySymbol (void* library, const char* name);

/** Unloads a library opened by openSharedLibrary; null is ignored. Any thread. */
void closeSharedLibrary (void* library);

/** The text after the last path separator of this platform (the whole path when there is none). */
juce::String fileNameOfPath (const juce::String& path);

#if JUCE_WINDOWS
/** A system message about a file as FormatMessage gives it without inserts: its first insert (%1, as "%1 is not a
    valid Win32 application.") becomes the file's name, the others are cut. */
juce::String fillMessageInserts (const juce::String& message, const juce::String& fileName);
#endif
} // namespace arv::platform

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
} // namespace arv::platform

// The SOFA loader built into a module of its own, which the engine tests load and unload the way a host loads and
// unloads the plug-in while a parse that the loader gave up still runs.

#include "engine/SofaLoader.h"

#include <cstdio>

#define ARV_SOFA_MODULE_EXPORT extern "C" __attribute__ ((visibility ("default")))

/** Loads the file for a 48 kHz session, giving the parse up after deadlineMs of its own time; the load's message, cut
    to fit, goes to `message`. Returns the load's error code. */
ARV_SOFA_MODULE_EXPORT int arvSofaModuleLoad (const char* path, int deadlineMs, char* message, int messageSize)
{
    arv::SofaLoadWait wait;
    wait.parseCpuMs = deadlineMs;
    const auto result = arv::SofaLoader().load (juce::File (juce::CharPointer_UTF8 (path)), 48000.0, wait);
    std::snprintf (message, (size_t) messageSize, "%s", result.errorMessage.c_str());
    return result.errorCode;
}

/** The module's own count of libmysofa parses whose threads still run. */
ARV_SOFA_MODULE_EXPORT int arvSofaModuleParsesRunning() { return arv::SofaLoader::parsesRunning(); }

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace
{
// Xlib's handler types, without Xlib's header (its macros clash with JUCE and GoogleTest names).
using XErrorHandler = int (*) (void* display, void* event);
using XSetErrorHandlerFunction = XErrorHandler (*) (XErrorHandler);

int reportXError (void*, void*)
{
    // Xlib's default handler exits the process; a JUCE application installs its own, a test
    // program that opens windows must too. The windows under test still behave or fail on their own.
    static bool reported = false;
    if (! reported)
        std::fputs ("X errors are reported here once and otherwise ignored\n", stderr);
    reported = true;
    return 0;
}

void installXErrorHandler()
{
    const auto* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == '\0')
        return;

    if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
        if (auto set = reinterpret_cast<XSetErrorHandlerFunction> (dlsym (x11, "XSetErrorHandler")))
            set (reportXError);
}
} // namespace

// Window tests: the message manager lives for the whole run, and where a display is present, X
// errors are reported instead of ending the run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    installXErrorHandler();
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}

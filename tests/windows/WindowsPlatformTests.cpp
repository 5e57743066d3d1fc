// The Windows-only code, run under Wine by the test command (and on Windows as it is).

#include "engine/ModuleLifetime.h"
#include "support/WaitFor.h"
#include "support/landmarker_standin/StandInAccess.h"
#include "tracking/CameraList.h"
#include "tracking/FaceLandmarker.h"
#include "tracking/FaceLandmarkerLibrary.h"
#include "ui/platform/DxgiOutputList_windows.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace arv;
using arv::test::LandmarkerStandInAccess;
using arv::test::waitFor;

namespace
{
enum class Apartment
{
    none,
    singleThreaded,
    multiThreaded
};

/** What CoInitializeEx says on this thread when asked for the given mode, undone again where it succeeded. */
HRESULT probeCom (DWORD mode)
{
    const auto result = ::CoInitializeEx (nullptr, mode);
    if (SUCCEEDED (result))
        ::CoUninitialize();
    return result;
}

juce::File besideTestProgram (const char* name) { return juce::File (arv::test::fileBesideTestProgram (name)); }
} // namespace

// The camera list enters COM itself; whatever state the calling thread was in, it is in that state again after.
// Under Wine, Media Foundation starts and enumerates no capture device.
TEST (CameraListOnWindows, ListsNoDeviceUnderWineAndLeavesTheThreadsComStateAsItFoundIt)
{
    for (const auto before : { Apartment::none, Apartment::singleThreaded, Apartment::multiThreaded })
    {
        std::thread (
            [before]
            {
                if (before != Apartment::none)
                {
                    const DWORD mode = before == Apartment::singleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
                    ASSERT_EQ (::CoInitializeEx (nullptr, mode), S_OK);
                }

                for (int call = 0; call < 2; ++call)
                    EXPECT_TRUE (listCameras().empty());

                // Entering the mode the thread was left in answers S_OK only on a thread outside COM, S_FALSE on a
                // thread still in it; the other mode is refused on a thread still in COM.
                switch (before)
                {
                    case Apartment::none:
                        EXPECT_EQ (probeCom (COINIT_MULTITHREADED), S_OK);
                        EXPECT_EQ (probeCom (COINIT_APARTMENTTHREADED), S_OK);
                        break;
                    case Apartment::singleThreaded:
                        EXPECT_EQ (probeCom (COINIT_APARTMENTTHREADED), S_FALSE);
                        EXPECT_EQ (probeCom (COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
                        ::CoUninitialize();
                        break;
                    case Apartment::multiThreaded:
                        EXPECT_EQ (probeCom (COINIT_MULTITHREADED), S_FALSE);
                        EXPECT_EQ (probeCom (COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
                        ::CoUninitialize();
                        break;
                }
            })
            .join();
    }
}

TEST (FaceLandmarkerLibraryOnWindows, AMissingDllGivesTheSystemsMessageWithItsCode)
{
    LandmarkerStandInAccess::ScratchFolder folder;
    const auto absent = folder.getFile().getChildFile ("libmediapipe.dll");

    juce::String whyNot = "stale";
    EXPECT_EQ (platform::openSharedLibrary (absent, whyNot), nullptr);
    EXPECT_EQ (whyNot, LandmarkerStandInAccess::loaderReason (absent));
    EXPECT_TRUE (whyNot.endsWith (" (126)")) << whyNot; // ERROR_MOD_NOT_FOUND
    EXPECT_GT (whyNot.length(), 6) << "the system's text is missing";
}

// The library is there but a DLL it needs is not: the status quotes the system's reason, as a user sees it.
TEST (FaceLandmarkerLibraryOnWindows, ALibraryWhoseOwnDllIsMissingGivesTheStatusWithTheSystemsMessage)
{
    LandmarkerStandInAccess standIn;
    LandmarkerStandInAccess::ScratchFolder folder;
    const auto library = besideTestProgram ("landmarker_standin_missing_dependency/libmediapipe.dll");
    ASSERT_TRUE (library.existsAsFile());

    const auto reason = LandmarkerStandInAccess::loaderReason (library);
    EXPECT_TRUE (reason.endsWith (" (126)")) << reason;

    MediaPipeFaceLandmarker landmarker;
    EXPECT_FALSE (landmarker.load (library, LandmarkerStandInAccess::writeModel (folder.getFile(), {})));
    EXPECT_EQ (landmarker.getLastError(), "Unable to load libmediapipe.dll: " + reason);
    EXPECT_FALSE (landmarker.hasHandle());
}

// The system's message for a file that is no DLL names the file with an insert ("%1 is not a valid Win32
// application.", "Bad EXE format for %1." under Wine): the status shows the file there, never the placeholder.
TEST (FaceLandmarkerLibraryOnWindows, AFileThatIsNoDllGivesTheSystemsMessageNamingIt)
{
    LandmarkerStandInAccess::ScratchFolder folder;
    const auto notADll = folder.getFile().getChildFile ("libmediapipe.dll");
    ASSERT_TRUE (notADll.replaceWithText ("not a library"));

    juce::String whyNot;
    EXPECT_EQ (platform::openSharedLibrary (notADll, whyNot), nullptr);
    EXPECT_TRUE (whyNot.endsWith (" (193)")) << whyNot; // ERROR_BAD_EXE_FORMAT
    EXPECT_TRUE (whyNot.contains (notADll.getFullPathName())) << whyNot;
    EXPECT_FALSE (whyNot.containsChar ('%')) << whyNot;

    MediaPipeFaceLandmarker landmarker;
    EXPECT_FALSE (landmarker.load (notADll, LandmarkerStandInAccess::writeModel (folder.getFile(), {})));
    EXPECT_EQ (landmarker.getLastError(), "Unable to load libmediapipe.dll: " + whyNot);
}

TEST (FaceLandmarkerLibraryOnWindows, MessageInsertsBecomeTheFileOrGo)
{
    const juce::String file ("C:\\Program Files\\Common Files\\VST3\\libmediapipe.dll");
    const struct
    {
        const char* message;
        juce::String expected;
    } cases[] = {
        { "%1 is not a valid Win32 application.", file + " is not a valid Win32 application." },
        { "Bad EXE format for %1.", "Bad EXE format for " + file + "." },
        { "The specified module could not be found.", "The specified module could not be found." },
        { "The image file %1 is valid, but is for a machine type other than the current machine.",
          "The image file " + file + " is valid, but is for a machine type other than the current machine." },
        { "Windows cannot run %1!s! here.", "Windows cannot run " + file + " here." },
        { "The procedure entry point %1 could not be located in the dynamic link library %2.",
          "The procedure entry point " + file + " could not be located in the dynamic link library." },
        { "%2 needs %1.", "needs " + file + "." },
        { "%12 then %1", "then " + file },
        { "100% of %1", "100% of " + file },
        { "A trailing %", "A trailing %" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (platform::fillMessageInserts (c.message, file), c.expected) << c.message;
}

TEST (FaceLandmarkerLibraryOnWindows, TheStandInLoadsAndItsSevenEntryPointsResolve)
{
    juce::String whyNot = "stale";
    void* library = platform::openSharedLibrary (LandmarkerStandInAccess::libraryFile(), whyNot);
    ASSERT_NE (library, nullptr) << whyNot;
    EXPECT_TRUE (whyNot.isEmpty());

    for (const auto* name : { mp::createName, mp::detectForVideoName, mp::closeResultName, mp::closeName, mp::imageCreateName,
                              mp::imageFreeName, mp::errorFreeName })
        EXPECT_NE (platform::findSharedLibrarySymbol (library, name), nullptr) << name;

    EXPECT_EQ (platform::findSharedLibrarySymbol (library, "MpNoSuchFunction"), nullptr);
    EXPECT_EQ (platform::findSharedLibrarySymbol (library, nullptr), nullptr);
    EXPECT_EQ (platform::findSharedLibrarySymbol (nullptr, mp::createName), nullptr);
    platform::closeSharedLibrary (library);
    platform::closeSharedLibrary (nullptr);
}

TEST (FaceLandmarkerLibraryOnWindows, FileNamesTakeEitherSeparator)
{
    const struct
    {
        const char* path;
        const char* name;
    } cases[] = {
        { "C:\\Program Files\\Common Files\\VST3\\libmediapipe.dll", "libmediapipe.dll" },
        { "C:/plugins/libmediapipe.dll", "libmediapipe.dll" },
        { "C:\\plugins/sub\\libmediapipe.dll", "libmediapipe.dll" },
        { "libmediapipe.dll", "libmediapipe.dll" },
        { "C:\\plugins\\", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (platform::fileNameOfPath (c.path), c.name) << c.path;
}

// A host unloads the plug-in while one of its threads still runs a job that outlasted a bounded stop: the job's
// code must still be there when it returns. The engine's job thread is built into a DLL here, loaded and unloaded
// the way a host treats the plug-in.
TEST (ModulePinningOnWindows, AThreadLetGoInAJobKeepsItsDllLoaded)
{
    using StartFn = void* (*) (std::shared_ptr<std::atomic<int>>*);
    using StopFn = bool (*) (void*, int);
    const auto path = besideTestProgram ("arv_job_thread_module.dll").getFullPathName();

    const auto run = [&] (bool stuck)
    {
        HMODULE module = ::LoadLibraryW (path.toWideCharPointer());
        ASSERT_NE (module, nullptr);
        const auto start = reinterpret_cast<StartFn> (reinterpret_cast<void*> (::GetProcAddress (module, "arvJobModuleStart")));
        const auto stop = reinterpret_cast<StopFn> (reinterpret_cast<void*> (::GetProcAddress (module, "arvJobModuleStop")));
        ASSERT_TRUE (start != nullptr && stop != nullptr);

        // 0: queued, 1: running, 2: may finish.
        auto stage = std::make_shared<std::atomic<int>> (stuck ? 0 : 2);
        void* thread = start (&stage);
        ASSERT_TRUE (waitFor ([&] { return stage->load() >= 1 || ! stuck; }));
        EXPECT_EQ (stop (thread, stuck ? 50 : -1), ! stuck);

        ::FreeLibrary (module);
        EXPECT_EQ (::GetModuleHandleW (path.toWideCharPointer()) != nullptr, stuck);

        // The job returns into the DLL's code: had the DLL gone, the process would crash here.
        stage->store (2);
        EXPECT_TRUE (waitFor ([&] { return stage.use_count() == 1; }));
    };

    // Without a thread left behind the DLL goes with the host's FreeLibrary; with one, it stays (for good: so this
    // order).
    run (false);
    run (true);
}

TEST (ModulePinningOnWindows, TheProgramItselfCountsAsKeptLoaded) { EXPECT_TRUE (keepThisModuleLoaded()); }

// Wine on a virtual display (the test command runs the program under xvfb-run) presents one SDR display: DXGI is
// asked and lists outputs, none in the HDR10 colour space, so a window anywhere is on an SDR display. (Which output
// a window counts on is decided by the display check, tested with the window.)
TEST (DxgiOutputListOnWindows, WineListsItsOutputsNoneOfThemHdr10)
{
    DxgiOutputList dxgi;
    for (int call = 0; call < 2; ++call) // the second reuses the factory
    {
        std::vector<DxgiOutput> outputs;
        HMONITOR nearestMonitor = nullptr;
        ASSERT_TRUE (dxgi.list (::GetDesktopWindow(), outputs, nearestMonitor));
        EXPECT_NE (nearestMonitor, nullptr);
        EXPECT_FALSE (outputs.empty());
        for (const auto& output : outputs)
            EXPECT_FALSE (output.hdr10);
    }
}

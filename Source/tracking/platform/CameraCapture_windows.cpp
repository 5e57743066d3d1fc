#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../CameraCapture.h"

#include <windows.h>

namespace arv::platform
{
int preferredCameraApi() { return cv::CAP_MSMF; }

bool keepModuleLoadedUntilProcessEnds()
{
    // A pinned module stays loaded until the process ends, however often FreeLibrary is called on it.
    HMODULE module = nullptr;
    return ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 reinterpret_cast<LPCWSTR> (&keepModuleLoadedUntilProcessEnds), &module) != 0;
}
} // namespace arv::platform

#endif

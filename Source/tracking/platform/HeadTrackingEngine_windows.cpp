#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../HeadTrackingEngine.h"

#include <windows.h>

#include <vector>

namespace arv
{
juce::String HeadTrackingEngine::visionLibraryFileName() { return "opencv_world4130.dll"; }

juce::String HeadTrackingEngine::landmarkerLibraryFileName() { return "libmediapipe.dll"; }

namespace platform
{
juce::File moduleFileContainingThisCode()
{
    HMODULE module = nullptr;

    // Unchanged reference count: looking the module up must not keep it loaded.
    if (! ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR> (&moduleFileContainingThisCode), &module))
        return {};

    constexpr DWORD capacity = 32768;
    std::vector<wchar_t> buffer (capacity, 0);
    const DWORD length = ::GetModuleFileNameW (module, buffer.data(), capacity);

    // A name that fills the buffer may have been cut.
    if (length == 0 || length >= capacity)
        return {};

    return juce::File (juce::String (buffer.data(), (size_t) length));
}
} // namespace platform
} // namespace arv

#endif

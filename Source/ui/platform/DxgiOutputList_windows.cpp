/*
 * Asks DXGI for each display output's desktop rectangle, monitor handle and whether it runs in the
 * ST 2084 / BT.2020 (HDR10) colour space, appending them to the caller's vector without clearing
 * it; one factory is kept and made anew only when it is missing or no longer current, so a display
 * change is seen on the next call.
 */
#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "DxgiOutputList_windows.h"

#if JUCE_MSVC
#pragma comment(lib, "dxgi.lib")
#endif

namespace arv
{
bool DxgiOutputList::list (HWND window, std::vector<DxgiOutput>& outputs, HMONITOR& nearestMonitor)
{
    using Microsoft::WRL::ComPtr;

    if (factory == nullptr || ! factory->IsCurrent())
    {
        factory.Reset();
        if (FAILED (CreateDXGIFactory1 (IID_PPV_ARGS (&factory))))
            return false;
    }

    nearestMonitor = MonitorFromWindow (window, MONITOR_DEFAULTTONEAREST);

    // Enumeration ends at DXGI_ERROR_NOT_FOUND, and at any other failure too: a failed call leaves no adapter or
    // output to ask.
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT a = 0; SUCCEEDED (factory->EnumAdapters1 (a, adapter.ReleaseAndGetAddressOf())); ++a)
    {
        ComPtr<IDXGIOutput> output;
        for (UINT o = 0; SUCCEEDED (adapter->EnumOutputs (o, output.ReleaseAndGetAddressOf())); ++o)
        {
            ComPtr<IDXGIOutput6> output6;
            DXGI_OUTPUT_DESC1 desc {};

            // An output that cannot give IDXGIOutput6 or its description is left out, and the
            // listing goes on with the next one.
            if (FAILED (output.As (&output6)) || FAILED (output6->GetDesc1 (&desc)))
                continue;

            outputs.push_back ({ desc.DesktopCoordinates, desc.Monitor, desc.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 });
        }
    }

    return true;
}
} // namespace arv

#endif

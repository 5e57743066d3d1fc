#pragma once

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

// windows.h first: the DXGI headers assume its types.
#include <windows.h>

#include <dxgi1_6.h>
#include <wrl/client.h>

#include <vector>

namespace arv
{
/** One display output as DXGI describes it. */
struct DxgiOutput
{
    RECT desktopCoordinates {};
    HMONITOR monitor = nullptr;
    bool hdr10 = false; // the output runs in the HDR10 colour space
};

/** Lists the display outputs through DXGI, keeping one factory and making it again once the
    adapters change (a display plugged in or switched to HDR). It needs only the system's DXGI, not
    JUCE's graphics, so it can be tested on its own. */
class DxgiOutputList
{
public:
    /** Paint thread: appends every output DXGI lists and gives the monitor nearest to the window; false
        when DXGI could not be asked. */
    bool list (HWND window, std::vector<DxgiOutput>& outputs, HMONITOR& nearestMonitor);

private:
    Microsoft::WRL::ComPtr<IDXGIFactory1> factory;
};
} // namespace arv

#endif

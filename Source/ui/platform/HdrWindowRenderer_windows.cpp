#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../HdrDisplayCheck.h"
#include "../HdrWindowRenderer.h"

// windows.h first: the DXGI headers assume its types.
#include <windows.h>

#include <dxgi1_6.h>
#include <wrl/client.h>

#if JUCE_MSVC
#pragma comment(lib, "dxgi.lib")
#endif

namespace arv
{
namespace
{
using Microsoft::WRL::ComPtr;

/** Lists the display outputs through DXGI, keeping one factory and making it again once the
    adapters change (a display plugged in or switched to HDR). */
class DxgiOutputList
{
public:
    bool list (HWND window, std::vector<HdrOutputDescription>& outputs, juce::pointer_sized_int& nearestMonitor)
    {
        if (factory == nullptr || ! factory->IsCurrent())
        {
            factory.Reset();
            if (FAILED (CreateDXGIFactory1 (IID_PPV_ARGS (&factory))))
                return false;
        }

        nearestMonitor = (juce::pointer_sized_int) MonitorFromWindow (window, MONITOR_DEFAULTTONEAREST);

        ComPtr<IDXGIAdapter1> adapter;
        for (UINT a = 0; factory->EnumAdapters1 (a, adapter.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++a)
        {
            ComPtr<IDXGIOutput> output;
            for (UINT o = 0; adapter->EnumOutputs (o, output.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++o)
            {
                ComPtr<IDXGIOutput6> output6;
                DXGI_OUTPUT_DESC1 desc {};

                if (FAILED (output.As (&output6)) || FAILED (output6->GetDesc1 (&desc)))
                    continue;

                const auto& r = desc.DesktopCoordinates;
                outputs.push_back ({ { (int) r.left, (int) r.top, (int) (r.right - r.left), (int) (r.bottom - r.top) },
                                     (juce::pointer_sized_int) desc.Monitor,
                                     desc.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 });
            }
        }

        return true;
    }

private:
    ComPtr<IDXGIFactory1> factory;
};

/**
    JUCE 7 paints Windows windows with its software renderer into an 8-bit GDI surface: there is no
    swap chain whose colour space could be set to extended range, and no colour conversion to hook.
    So extendedRangeActive stays false and the flags stay clear; the display check is already wired
    so that a renderer with a float swap chain only has to report extendedRangeActive and convert.
*/
class WindowsWindowRenderer final : public HdrWindowRenderer
{
public:
    void attachTo (juce::Component* newWindow) override { window = newWindow; }

    HdrPresentationState beginPaint (double nowMs) override
    {
        HWND hwnd = nullptr;
        if (auto* w = window.getComponent())
            if (auto* peer = w->getPeer())
                hwnd = (HWND) peer->getNativeHandle();

        RECT r {};
        const auto area = hwnd != nullptr && GetWindowRect (hwnd, &r)
                              ? juce::Rectangle<int> ((int) r.left, (int) r.top, (int) (r.right - r.left), (int) (r.bottom - r.top))
                              : juce::Rectangle<int>();

        const auto onHdr = displayCheck.update (nowMs, extendedRangeActive, area,
                                                [&] (auto& outputs, auto& nearestMonitor)
                                                { return hwnd != nullptr && outputList.list (hwnd, outputs, nearestMonitor); });

        return { extendedRangeActive, extendedRangeActive && onHdr };
    }

    bool convertsReservedAlphas() const noexcept override { return false; }

    juce::String describe() const override { return "Software renderer (SDR)"; }

private:
    juce::Component::SafePointer<juce::Component> window;
    bool extendedRangeActive = false; // no extended-range swap chain in JUCE 7
    HdrDisplayCheck displayCheck;
    DxgiOutputList outputList;
};
} // namespace

std::unique_ptr<HdrWindowRenderer> HdrWindowRenderer::createForThisPlatform() { return std::make_unique<WindowsWindowRenderer>(); }
} // namespace arv

#endif

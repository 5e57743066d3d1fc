#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../HdrDisplayCheck.h"
#include "../HdrWindowRenderer.h"
#include "DxgiOutputList_windows.h"

namespace arv
{
namespace
{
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

        const auto onHdr = displayCheck.update (
            nowMs, extendedRangeActive, area,
            [&] (auto& outputs, auto& nearestMonitor)
            {
                std::vector<DxgiOutput> listed;
                HMONITOR nearest = nullptr;
                if (hwnd == nullptr || ! outputList.list (hwnd, listed, nearest))
                    return false;

                nearestMonitor = (juce::pointer_sized_int) nearest;
                for (const auto& output : listed)
                {
                    const auto& c = output.desktopCoordinates;
                    outputs.push_back ({ { (int) c.left, (int) c.top, (int) (c.right - c.left), (int) (c.bottom - c.top) },
                                         (juce::pointer_sized_int) output.monitor,
                                         output.hdr10 });
                }
                return true;
            });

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

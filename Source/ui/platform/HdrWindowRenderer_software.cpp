#include <juce_core/juce_core.h>

#if ! JUCE_WINDOWS

#include "../HdrWindowRenderer.h"

namespace arv
{
namespace
{
/** JUCE's software renderer, the only one the Linux peer offers: 8-bit sRGB, no extended range,
    so the paint flags stay clear and every colour draws as its plain bytes. */
class SoftwareWindowRenderer final : public HdrWindowRenderer
{
public:
    void attachTo (juce::Component*) override {}
    HdrPresentationState beginPaint (double) override { return {}; }
    bool convertsReservedAlphas() const noexcept override { return false; }
    juce::String describe() const override { return "Software renderer (SDR)"; }
};
} // namespace

std::unique_ptr<HdrWindowRenderer> HdrWindowRenderer::createForThisPlatform() { return std::make_unique<SoftwareWindowRenderer>(); }
} // namespace arv

#endif

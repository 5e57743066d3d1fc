#include "ui/HdrWindowRenderer.h"

namespace arv
{
HdrPresentationState ScopedHdrWindowPaint::flagsFor (HdrWindowRenderer& renderer, double nowMs)
{
    auto s = renderer.beginPaint (nowMs);

    // Reserved alphas reaching a renderer that draws them as plain alphas would paint faint glows
    // as near-opaque fills; without the conversion the window keeps its normal look.
    if (! renderer.convertsReservedAlphas())
        return {};

    s.hdrDisplayDetected = s.extendedRangeActive && s.hdrDisplayDetected;
    return s;
}

ScopedHdrWindowPaint::ScopedHdrWindowPaint (HdrWindowRenderer& renderer, double nowMs)
    : state (flagsFor (renderer, nowMs))
    , flags (state.extendedRangeActive, state.hdrDisplayDetected)
{
}
} // namespace arv

#include "ui/HdrPaint.h"

namespace arv
{
namespace
{
// Per thread, because a host may paint several windows on different threads and an offscreen
// snapshot on a worker must never see a window paint's flags.
thread_local bool paintExtendedRange = false;
thread_local bool paintHdrDisplay = false;
} // namespace

bool HdrPaintFlags::extendedRange() noexcept { return paintExtendedRange; }

bool HdrPaintFlags::hdrDisplay() noexcept { return paintHdrDisplay; }

void HdrPaintFlags::set (bool extendedRange, bool hdrDisplay) noexcept
{
    paintExtendedRange = extendedRange;
    paintHdrDisplay = extendedRange && hdrDisplay;
}

ScopedHdrPaintFlags::ScopedHdrPaintFlags (bool extendedRange, bool hdrDisplay) noexcept
    : previousExtendedRange (HdrPaintFlags::extendedRange())
    , previousHdrDisplay (HdrPaintFlags::hdrDisplay())
{
    HdrPaintFlags::set (extendedRange, hdrDisplay);
}

ScopedHdrPaintFlags::~ScopedHdrPaintFlags() noexcept { HdrPaintFlags::set (previousExtendedRange, previousHdrDisplay); }

juce::uint8 hdrAlpha (juce::uint8 normalAlpha, juce::uint8 hdrByte) noexcept
{
    return HdrPaintFlags::extendedRange() && HdrPaintFlags::hdrDisplay() ? hdrByte : normalAlpha;
}

juce::Colour withHdrAlpha (juce::Colour colour, juce::uint8 normalAlpha, juce::uint8 hdrByte) noexcept
{
    return colour.withAlpha (hdrAlpha (normalAlpha, hdrByte));
}
} // namespace arv

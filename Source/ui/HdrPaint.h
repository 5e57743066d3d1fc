#pragma once

#include <juce_graphics/juce_graphics.h>

namespace arv
{
/**
    Two per-thread flags that a window renderer raises while it paints a window whose colours it
    converts for an extended-range swap chain. Painting code reads them (through hdrAlpha) to pick
    the reserved alpha bytes 246..254 that such a renderer turns into brighter-than-white accents.
    Both are false outside a paint, and always false where no renderer converts colours: a reserved
    alpha reaching a plain renderer would paint a faint glow as a near-opaque fill.
*/
class HdrPaintFlags
{
public:
    /** Any thread: the calling thread's flags. */
    static bool extendedRange() noexcept;
    /** Any thread: true only while extendedRange() also holds and the window is on an HDR10 display. */
    static bool hdrDisplay() noexcept;

private:
    friend class ScopedHdrPaintFlags;
    static void set (bool extendedRange, bool hdrDisplay) noexcept;
};

/**
    Raises the calling thread's paint flags for one paint and puts the previous values back when it
    goes out of scope, also when the paint throws. Outside any paint the previous values are both
    false. Only a renderer that converts the reserved alphas constructs one with flags set (and
    tests that check how painting code chooses its alphas).
*/
class ScopedHdrPaintFlags
{
public:
    /** Paint thread. hdrDisplay counts only together with extendedRange. */
    ScopedHdrPaintFlags (bool extendedRange, bool hdrDisplay) noexcept;
    ~ScopedHdrPaintFlags() noexcept;

    ScopedHdrPaintFlags (const ScopedHdrPaintFlags&) = delete;
    ScopedHdrPaintFlags& operator= (const ScopedHdrPaintFlags&) = delete;

private:
    bool previousExtendedRange, previousHdrDisplay;
};

/** Paint thread: hdrByte while both paint flags are set, else normalAlpha. */
juce::uint8 hdrAlpha (juce::uint8 normalAlpha, juce::uint8 hdrByte) noexcept;

/** Paint thread: the colour with the alpha that hdrAlpha chooses. */
juce::Colour withHdrAlpha (juce::Colour colour, juce::uint8 normalAlpha, juce::uint8 hdrByte) noexcept;
} // namespace arv

#pragma once

#include <juce_graphics/juce_graphics.h>

namespace arv
{
/** A colour as an extended-range renderer hands it to its swap chain: linear light, where 1.0 is
    the white of the page and larger values shine brighter on an HDR display. */
struct HdrFloatColour
{
    float red = 0.0f, green = 0.0f, blue = 0.0f, alpha = 0.0f;
};

/** A reserved alpha byte and what it stands for on an HDR display. */
struct HdrAlphaEntry
{
    juce::uint8 alphaByte;
    float alpha;
    float gain;
};

/** The reserved alpha bytes 246..254. The painting code asks for them only while both paint flags
    are set (hdrAlpha), so a renderer that does not convert never sees them as intended. */
constexpr HdrAlphaEntry hdrAlphaTable[] = {
    { 246, 1.0f, 5.0f },  { 247, 1.0f, 6.25f }, { 248, 1.0f, 2.5f },  { 249, 1.0f, 3.75f }, { 250, 0.035f, 3.75f },
    { 251, 0.1f, 3.75f }, { 252, 0.2f, 3.75f }, { 253, 0.82f, 7.5f }, { 254, 1.0f, 7.5f },
};

/** Any thread: the sRGB transfer curve undone, for a channel in 0..1. */
float srgbToLinear (float channel) noexcept;

/**
    Any thread (the renderer's paint thread in practice). Converts a 32-bit ARGB colour into the
    floating-point colour a renderer draws with, given the paint flags of the window being painted:
    - neither flag: plain bytes / 255 (an ordinary sRGB swap chain);
    - extendedRange: the channels linearised, gain 1, alpha byte / 255 (looks as on sRGB);
    - extendedRange and hdrDisplay: as above, except that a reserved alpha byte gives the table's
      alpha and multiplies the linear channels by its gain.
    hdrDisplay without extendedRange counts as neither flag.
*/
HdrFloatColour convertColourForHdrRenderer (juce::uint32 argb, bool extendedRange, bool hdrDisplay) noexcept;
} // namespace arv

/*
 * Unpacks a 32-bit ARGB colour into floats for a renderer. With extended range, the colour
 * channels are also linearised. On an HDR display, a reserved alpha byte found in hdrAlphaTable
 * swaps in that entry's alpha and brightness gain.
 */
#include "ui/HdrColourConversion.h"

#include <cmath>

namespace arv
{
float srgbToLinear (float c) noexcept { return c <= 0.04045f ? c / 12.92f : std::pow ((c + 0.055f) / 1.055f, 2.4f); }

HdrFloatColour convertColourForHdrRenderer (juce::uint32 argb, bool extendedRange, bool hdrDisplay) noexcept
{
    const auto alphaByte = (juce::uint8) (argb >> 24);
    const auto channel = [argb] (int shift) { return (float) ((argb >> shift) & 0xffu) / 255.0f; };
    HdrFloatColour result { channel (16), channel (8), channel (0), (float) alphaByte / 255.0f };

    if (! extendedRange)
        return result;

    auto gain = 1.0f;
    // An alpha byte that is not in the table keeps gain 1 and alpha byte / 255; for example, byte
    // 128 gives about 0.502.
    if (hdrDisplay)
        for (const auto& entry : hdrAlphaTable)
            if (entry.alphaByte == alphaByte)
            {
                result.alpha = entry.alpha;
                gain = entry.gain;
            }

    result.red = srgbToLinear (result.red) * gain;
    result.green = srgbToLinear (result.green) * gain;
    result.blue = srgbToLinear (result.blue) * gain;
    return result;
}
} // namespace arv

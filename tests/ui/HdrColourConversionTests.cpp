/*
 * Checks the sRGB-to-linear conversion and how packed ARGB colours become float colours for the
 * renderer, depending on whether the swap chain has extended range and the window sits on an HDR
 * display.
 */
#include "ui/HdrColourConversion.h"

#include <gtest/gtest.h>

// The expected values follow the standard piecewise sRGB curve: a linear segment up to 0.04045 and
// a power curve above it.
TEST (HdrColourConversion, SrgbLinearisationAtKnownPoints)
{
    const struct
    {
        float in, out;
    } cases[] = {
        { 0.0f, 0.0f }, { 0.04045f, 0.0031308f }, { 0.5f, 0.2140411f }, { 128.0f / 255.0f, 0.2158605f }, { 1.0f, 1.0f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (arv::srgbToLinear (c.in), c.out, 2.0e-6f) << c.in;

    // The two pieces meet at the threshold, so no step appears in a gradient.
    EXPECT_NEAR (arv::srgbToLinear (0.04045f), arv::srgbToLinear (0.0404501f), 1.0e-6f);
}

// Only both flags together enable the reserved alpha bytes, which replace the alpha and multiply
// the linearised colour by a gain; extended range alone linearises the channels and keeps alpha as
// byte / 255, and without it the bytes pass through as plain fractions.
TEST (HdrColourConversion, FlagsDecideBetweenPlainLinearAndBoosted)
{
    const float lin80 = 0.2158605f; // 0x80 linearised
    const struct
    {
        const char* what;
        juce::uint32 argb;
        bool extendedRange, hdrDisplay;
        arv::HdrFloatColour expected;
    } cases[] = {
        { "no flags: plain bytes", 0xfa808000, false, false, { 128.0f / 255.0f, 128.0f / 255.0f, 0.0f, 250.0f / 255.0f } },
        { "HDR display alone counts as no flags", 0xfa808000, false, true, { 128.0f / 255.0f, 128.0f / 255.0f, 0.0f, 250.0f / 255.0f } },
        { "extended range on SDR: linear, alpha kept", 0xfa808000, true, false, { lin80, lin80, 0.0f, 250.0f / 255.0f } },
        { "HDR: 250 is a faint glow 3.75 times brighter", 0xfa808000, true, true, { lin80 * 3.75f, lin80 * 3.75f, 0.0f, 0.035f } },
        { "HDR: 247 is opaque at 6.25", 0xf7ffffff, true, true, { 6.25f, 6.25f, 6.25f, 1.0f } },
        { "HDR: 253 is 0.82 at 7.5", 0xfd808080, true, true, { lin80 * 7.5f, lin80 * 7.5f, lin80 * 7.5f, 0.82f } },
        { "HDR: 255 is not reserved", 0xff808080, true, true, { lin80, lin80, lin80, 1.0f } },
        { "HDR: 245 is not reserved", 0xf5808080, true, true, { lin80, lin80, lin80, 245.0f / 255.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto out = arv::convertColourForHdrRenderer (c.argb, c.extendedRange, c.hdrDisplay);
        EXPECT_NEAR (out.red, c.expected.red, 1.0e-5f);
        EXPECT_NEAR (out.green, c.expected.green, 1.0e-5f);
        EXPECT_NEAR (out.blue, c.expected.blue, 1.0e-5f);
        EXPECT_NEAR (out.alpha, c.expected.alpha, 1.0e-6f);
    }
}

// Linear white is 1, so each reserved byte's red output must equal its listed gain exactly,
// alongside its listed alpha.
TEST (HdrColourConversion, EveryReservedByteBrightensWhiteByItsGain)
{
    const struct
    {
        juce::uint8 byte;
        float alpha, gain;
    } figures[] = { { 246, 1.0f, 5.0f },  { 247, 1.0f, 6.25f }, { 248, 1.0f, 2.5f },  { 249, 1.0f, 3.75f }, { 250, 0.035f, 3.75f },
                    { 251, 0.1f, 3.75f }, { 252, 0.2f, 3.75f }, { 253, 0.82f, 7.5f }, { 254, 1.0f, 7.5f } };

    for (const auto& f : figures)
    {
        // Puts the byte in the alpha position above full white channels.
        const auto white = ((juce::uint32) f.byte << 24) | 0x00ffffffu;
        const auto out = arv::convertColourForHdrRenderer (white, true, true);
        EXPECT_FLOAT_EQ (out.red, f.gain) << (int) f.byte;
        EXPECT_FLOAT_EQ (out.alpha, f.alpha) << (int) f.byte;

        // The same byte on an SDR display is just an alpha.
        EXPECT_FLOAT_EQ (arv::convertColourForHdrRenderer (white, true, false).alpha, (float) f.byte / 255.0f);
    }
}

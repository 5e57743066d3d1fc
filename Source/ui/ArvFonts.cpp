#include "ui/ArvFonts.h"

#include "ArvBinaryData.h"

namespace arv::fonts
{
namespace
{
juce::Typeface::Ptr loadEmbedded (const char* data, int size)
{
    auto face = juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
    jassert (face != nullptr);
    return face;
}
} // namespace

juce::Typeface::Ptr plainTypeface()
{
    // Built once, thread-safely, and kept for the life of the module; fonts share the face.
    static const juce::Typeface::Ptr face = loadEmbedded (ArvBinaryData::DejaVuSans_ttf, ArvBinaryData::DejaVuSans_ttfSize);
    return face;
}

juce::Typeface::Ptr boldTypeface()
{
    static const juce::Typeface::Ptr face = loadEmbedded (ArvBinaryData::DejaVuSansBold_ttf, ArvBinaryData::DejaVuSansBold_ttfSize);
    return face;
}

juce::Font plain (float height) { return juce::Font (plainTypeface()).withHeight (height); }

juce::Font bold (float height) { return juce::Font (boldTypeface()).withHeight (height); }
} // namespace arv::fonts

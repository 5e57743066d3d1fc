#pragma once

#include <juce_graphics/juce_graphics.h>

namespace arv::fonts
{
/** Any thread. Fonts built from the DejaVu Sans faces embedded in the plug-in, so text looks the
    same on every machine and still draws where the system has no font folders at all. Bold comes
    from its own embedded face: deriving it (setBold, boldened) would look the face up in the
    system list again. */
juce::Font plain (float height);
juce::Font bold (float height);

/** Any thread. The embedded faces themselves (never null). */
juce::Typeface::Ptr plainTypeface();
juce::Typeface::Ptr boldTypeface();
} // namespace arv::fonts

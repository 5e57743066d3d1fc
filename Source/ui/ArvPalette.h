#pragma once

#include <juce_graphics/juce_graphics.h>

namespace arv::palette
{
/** The window's fifteen fixed colours (ARGB, alpha first). The look-and-feel, the editor and every
    view draw with these same values, so a page never mixes near-identical shades. */
constexpr juce::uint32 argb[15] = {
    0xff303237, // 0: folder tab body (tab not selected)
    0xfff1f1f3, // 1: text and icons
    0xff46494e, // 2: outlines, separators, rotary track
    0xff7c7cf4, // 3
    0xffa7a9ae, // 4: muted text
    0xffffc34d, // 5: save-icon badge halo
    0xff45c8ee, // 6
    0xff24262a, // 7: selected folder tab
    0xffff7379, // 8
    0xffa57aff, // 9: combo-box hover, popup highlight
    0xffffa24a, // 10: default accent
    0xff292b2f, // 11: scrollbar track, text on a toggled-on button
    0xff50d5a6, // 12
    0xff34363b, // 13: control fill
    0xff46494d, // 14: switch track when off
};

constexpr int size = (int) (sizeof (argb) / sizeof (argb[0]));

/** Any thread. An index outside the palette gives transparent black rather than reading past the
    table, so a wrong index shows as a missing fill instead of undefined behaviour. */
inline juce::Colour colour (int index) noexcept { return index >= 0 && index < size ? juce::Colour (argb[index]) : juce::Colour(); }

/** Captions and secondary text. */
inline const juce::Colour mutedText { argb[4] };
} // namespace arv::palette

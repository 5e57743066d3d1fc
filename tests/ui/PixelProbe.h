#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

namespace arv::test
{
/** Paints into an opaque black offscreen image, so every blend has a known floor. */
inline juce::Image paintOnBlack (int width, int height, const std::function<void (juce::Graphics&)>& paint)
{
    juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    paint (g);
    return image;
}

/** True when every channel is within the tolerance; alpha is ignored on opaque images. */
inline bool near (juce::Colour actual, juce::Colour expected, int tolerance)
{
    return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance &&
           std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance &&
           std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance;
}

/** A warm accent pixel: far more red than blue (the greys of the window have blue >= red). */
inline bool looksAccent (juce::Colour c) { return (int) c.getRed() - (int) c.getBlue() > 60; }

inline juce::String describe (juce::Colour c) { return c.toDisplayString (true); }
} // namespace arv::test

#include "ui/ArvFonts.h"

#include <gtest/gtest.h>

namespace
{
struct Ink
{
    int pixels = 0;
    int columns = 0; // distinct columns with ink, a width that does not trust the font's own metrics
};

Ink drawInk (const juce::Font& font, const juce::String& text)
{
    juce::Image image (juce::Image::ARGB, 400, 60, true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        g.setFont (font);
        g.drawSingleLineText (text, 4, 45);
    }

    Ink ink;
    for (int x = 0; x < image.getWidth(); ++x)
    {
        bool columnHasInk = false;
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getAlpha() > 64)
            {
                ++ink.pixels;
                columnHasInk = true;
            }
        ink.columns += columnHasInk ? 1 : 0;
    }
    return ink;
}
} // namespace

// Runs twice: once normally and once with an empty font path, where every system font draws
// nothing; the window's text must not depend on what the machine has installed.
TEST (ArvFonts, EveryHeightDrawsInkAndBoldIsWider)
{
    const juce::String text ("Overall Distance 12");

    for (float height : { 8.5f, 9.0f, 11.0f, 12.5f, 13.5f, 15.0f, 20.0f, 32.0f })
    {
        SCOPED_TRACE (height);
        const auto plain = arv::fonts::plain (height);
        const auto bold = arv::fonts::bold (height);

        EXPECT_FLOAT_EQ (plain.getHeight(), height);
        EXPECT_FLOAT_EQ (bold.getHeight(), height);

        const auto plainWidth = plain.getStringWidthFloat (text);
        const auto boldWidth = bold.getStringWidthFloat (text);
        EXPECT_GT (plainWidth, 0.0f);
        EXPECT_GT (boldWidth, plainWidth);

        const auto plainInk = drawInk (plain, text);
        const auto boldInk = drawInk (bold, text);
        EXPECT_GT (plainInk.pixels, 0);
        EXPECT_GT (boldInk.pixels, plainInk.pixels);
        EXPECT_GT (boldInk.columns, plainInk.columns);
    }
}

TEST (ArvFonts, FacesAreTheEmbeddedRegularAndBold)
{
    EXPECT_EQ (arv::fonts::plainTypeface()->getName(), "DejaVu Sans");
    EXPECT_EQ (arv::fonts::boldTypeface()->getName(), "DejaVu Sans");
    EXPECT_EQ (arv::fonts::boldTypeface()->getStyle(), "Bold");
    EXPECT_NE (arv::fonts::plainTypeface()->getStyle(), "Bold");

    // A font from the helper keeps its face through the copies and height changes painting makes.
    const auto font = arv::fonts::bold (10.0f).withHeight (14.0f);
    EXPECT_EQ (font.getTypefacePtr().get(), arv::fonts::boldTypeface().get());
}

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace arv
{
/**
    The window's title: the product name drawn as a logotype (one letter in violet with a faint
    glow) that reacts to a plain click. Only the strip under the text and 8 units beyond it takes
    clicks; elsewhere clicks reach whatever lies behind the label.
    Everything runs on the message thread.
*/
class ArvClickableLabel : public juce::Label
{
public:
    ArvClickableLabel() = default;
    ~ArvClickableLabel() override;

    /** Message thread: after a plain left click (no drag, no right button). */
    std::function<void()> onClick;

    /** Any thread. The logotype's three pieces, left to right; together they read as the label's text. */
    static std::array<juce::String, 3> logotypeSegments();

    /** Paint thread. Text on one line; above a strength of 0.1 it is first drawn four times one unit
        off in each direction at a low alpha, which reads as a glow. */
    static void drawTextWithHalo (juce::Graphics&, const juce::String& text, juce::Rectangle<int> area, juce::Justification,
                                  juce::Colour colour, float haloStrength, float minimumHorizontalScale);

    bool hitTest (int x, int y) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArvClickableLabel)
};
} // namespace arv

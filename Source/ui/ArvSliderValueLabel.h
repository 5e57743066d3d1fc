#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    The value box of a slider. Text that the slider would read as a non-finite value ("nan",
    "inf", or whatever a parameter's own parser turns into one) is replaced by the slider's current
    value before the slider sees it: a NaN reaching a slider attached to a parameter makes the slider
    and its Value re-post each other forever (NaN never equals itself) and freezes the host's window.
    Otherwise it behaves like JUCE's own slider text box (the mouse wheel belongs to the slider, and
    assistive technology reads the slider, not the box).
*/
class ArvSliderValueLabel : public juce::Label
{
public:
    /** Message thread. */
    ArvSliderValueLabel();

    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override {}
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Message thread: true when the slider would read the text as a NaN or an infinity. */
    static bool isRefusedText (juce::Slider& slider, const juce::String& text);

protected:
    void textWasChanged() override;
};
} // namespace arv

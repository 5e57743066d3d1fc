#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    A toggle drawn as a switch with its text beside it, which reacts only to clicks on the switch:
    a click that merely lands on the text (a long caption) must not flip a setting such as head
    tracking. Everything runs on the message thread.
*/
class ArvSwitchOnlyToggleButton : public juce::ToggleButton
{
public:
    /** Width of the switch at the button's left edge, in design units. */
    static constexpr int switchWidth = 33;

    explicit ArvSwitchOnlyToggleButton (const juce::String& text);

    bool hitTest (int x, int y) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArvSwitchOnlyToggleButton)
};
} // namespace arv

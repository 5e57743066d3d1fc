/*
 * Only the switch strip at the left edge, x from 0 to switchWidth inclusive, takes clicks.
 */
#include "ui/ArvSwitchOnlyToggleButton.h"

namespace arv
{
ArvSwitchOnlyToggleButton::ArvSwitchOnlyToggleButton (const juce::String& text)
    : juce::ToggleButton (text)
{
}

bool ArvSwitchOnlyToggleButton::hitTest (int x, int y) { return x >= 0 && x <= switchWidth && y >= 0 && y < getHeight(); }
} // namespace arv

#include "ui/ArvSliderValueLabel.h"

#include <cmath>

namespace arv
{
ArvSliderValueLabel::ArvSliderValueLabel()
    : juce::Label ({}, {})
{
}

std::unique_ptr<juce::AccessibilityHandler> ArvSliderValueLabel::createAccessibilityHandler()
{
    return createIgnoredAccessibilityHandler (*this);
}

bool ArvSliderValueLabel::isRefusedText (juce::Slider& slider, const juce::String& text)
{
    return ! std::isfinite (slider.getValueFromText (text));
}

void ArvSliderValueLabel::textWasChanged()
{
    // Runs after the new text is stored and before any listener (the slider) reads it, for typed,
    // programmatic and accessibility edits alike; the slider then sees its own value and keeps it.
    auto* slider = dynamic_cast<juce::Slider*> (getParentComponent());

    if (slider != nullptr && isRefusedText (*slider, getText()))
        setText (slider->getTextFromValue (slider->getValue()), juce::dontSendNotification);
}
} // namespace arv

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    The About panel that a click on the window's title opens over the window: product name, maker
    and version, a short description, and the credit of the HRTF set built into the plug-in.
    Always 500 x 372 design units; the window owns, places and closes it.
    Everything runs on the message thread.
*/
class AboutAurivaleComponent : public juce::Component
{
public:
    static constexpr int panelWidth = 500;
    static constexpr int panelHeight = 372;

    AboutAurivaleComponent();

    /** Any thread. The texts the panel shows, so they can be checked without painting. */
    static juce::String descriptionText();
    static juce::String hrtfCreditText();

    /** Any thread: the panel's bounds inside a content area of the given size: centred, and at
        least 20 units from each edge where the content is large enough. */
    static juce::Rectangle<int> placementIn (int contentWidth, int contentHeight) noexcept;

    void paint (juce::Graphics&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutAurivaleComponent)
};
} // namespace arv

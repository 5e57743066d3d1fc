#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace arv
{
/**
    A combo box that tells the user's own choices apart from every other change. JUCE delivers a
    pick from the popup asynchronously, after the mouse button is up and possibly after a refresh
    has rewritten the box, and hosts often withhold keyboard focus from plug-in windows, so neither
    focus nor mouse state can say who changed the box. Here a pick from the popup, an arrow key or a
    wheel step that changes the item selects it with a synchronous change message (so an attachment
    sees it at once) and then calls onUserPick; picking the item already shown does nothing, and
    setSelectedId and friends called by code never call it.
    Everything runs on the message thread.
*/
class ArvComboBox : public juce::ComboBox
{
public:
    ArvComboBox() = default;

    /** Message thread: after the user picked an item other than the one the box showed. */
    std::function<void()> onUserPick;

    /** Message thread: what the popup's result does (0 = dismissed; the item shown = nothing chosen); public so
        tests can pick without a menu. */
    void applyUserPick (int itemId);

    void showPopup() override;
    bool keyPressed (const juce::KeyPress&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void reportIfChanged (int idBefore);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArvComboBox)
};
} // namespace arv

#include "ui/ArvComboBox.h"

namespace
{
void tickSelected (juce::PopupMenu& menu, int selectedId)
{
    for (juce::PopupMenu::MenuItemIterator iterator (menu, true); iterator.next();)
    {
        auto& item = iterator.getItem();

        if (item.itemID != 0)
            item.isTicked = item.itemID == selectedId;
    }
}

// The box's own text label: the look-and-feel places the popup relative to it.
juce::Label* textLabelOf (juce::ComboBox& box)
{
    for (auto* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            return label;
    return nullptr;
}
} // namespace

namespace arv
{
void ArvComboBox::applyUserPick (int itemId)
{
    hidePopup();

    // Dismissed, or the item the box already shows: nothing was chosen, as with JUCE's own box.
    if (itemId == 0 || itemId == getSelectedId())
        return;

    setSelectedId (itemId, juce::sendNotificationSync);

    if (onUserPick != nullptr)
        onUserPick();
}

void ArvComboBox::showPopup()
{
    // The same menu JUCE's own combo box shows, with a result handler of our own: the base class
    // would select the result with an asynchronous change message.
    auto menu = *getRootMenu();

    if (menu.getNumItems() > 0)
        tickSelected (menu, getSelectedId());
    else
        menu.addItem (1, getTextWhenNoChoicesAvailable(), false, false);

    auto& lf = getLookAndFeel();
    menu.setLookAndFeel (&lf);
    auto* textLabel = textLabelOf (*this);
    auto options = textLabel != nullptr ? lf.getOptionsForComboBoxPopupMenu (*this, *textLabel)
                                        : juce::PopupMenu::Options().withTargetComponent (this);
    menu.showMenuAsync (options,
                        [safeThis = juce::Component::SafePointer<ArvComboBox> (this)] (int result)
                        {
                            if (safeThis != nullptr)
                                safeThis->applyUserPick (result);
                        });
}

bool ArvComboBox::keyPressed (const juce::KeyPress& key)
{
    const auto before = getSelectedId();
    const auto used = juce::ComboBox::keyPressed (key);
    reportIfChanged (before);
    return used;
}

void ArvComboBox::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const auto before = getSelectedId();
    juce::ComboBox::mouseWheelMove (e, wheel);
    reportIfChanged (before);
}

void ArvComboBox::reportIfChanged (int idBefore)
{
    const auto now = getSelectedId();

    if (now == idBefore || now == 0)
        return;

    // The base class has posted an asynchronous change message. Selecting again with a synchronous
    // one delivers that message now (and only once), so the attachment and the handler see the
    // new value, in that order.
    setSelectedId (idBefore, juce::dontSendNotification);
    setSelectedId (now, juce::sendNotificationSync);

    if (onUserPick != nullptr)
        onUserPick();
}
} // namespace arv

// Window tests that need a display peer: real mouse dispatch and pop-up menus. They run under
// xvfb-run (see tests/CMakeLists.txt) and skip themselves where no display is present.

#include "EditorTestAccess.h"
#include "processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
bool hasDisplay()
{
    const auto* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != '\0';
}

struct EditorOnDisplay : ::testing::Test
{
    void SetUp() override
    {
        if (! hasDisplay())
            GTEST_SKIP() << "no display";
        processor.setCameraListForTesting ([] { return std::vector<arv::CameraDeviceInfo> {}; });
    }

    /** The window on the desktop, as a host would embed it. */
    std::unique_ptr<AurivaleAudioProcessorEditor> openWindow()
    {
        auto editor = std::make_unique<AurivaleAudioProcessorEditor> (processor);
        editor->setTopLeftPosition (40, 40);
        editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
        editor->setVisible (true);
        return editor;
    }

    /** A left click at a point of the window, through the peer like a real mouse. */
    void clickAt (juce::Component& window, juce::Point<float> position)
    {
        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);
        // Far enough apart in time that no two clicks make a double click.
        eventTime += 1000;
        const auto type = juce::MouseInputSource::InputSourceType::mouse;
        const auto none = juce::ModifierKeys();
        peer->handleMouseEvent (type, position, none, juce::MouseInputSource::defaultPressure, 0.0f, eventTime);
        peer->handleMouseEvent (type, position, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                juce::MouseInputSource::defaultPressure, 0.0f, eventTime + 10);
        peer->handleMouseEvent (type, position, none, juce::MouseInputSource::defaultPressure, 0.0f, eventTime + 20);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    AurivaleAudioProcessor processor;
    juce::int64 eventTime = juce::Time::currentTimeMillis();
};
} // namespace

TEST_F (EditorOnDisplay, TitleOpensAboutPanelAndAClickElsewhereClosesItAndStillActs)
{
    auto editor = openWindow();
    EditorTestAccess access (*editor);

    clickAt (*editor, { 40.0f, 30.0f }); // on the title's text
    ASSERT_TRUE (editor->isAboutPanelOpen());

    clickAt (*editor, { 600.0f, 400.0f }); // inside the panel (370..870, 240..612)
    EXPECT_TRUE (editor->isAboutPanelOpen());

    clickAt (*editor, { 40.0f, 30.0f }); // the title again closes it
    EXPECT_FALSE (editor->isAboutPanelOpen());

    clickAt (*editor, { 40.0f, 30.0f });
    ASSERT_TRUE (editor->isAboutPanelOpen());
    clickAt (*editor, { 254.0f, 106.0f }); // the "Routing" tab: the panel closes and the tab still acts
    EXPECT_FALSE (editor->isAboutPanelOpen());
    EXPECT_TRUE (arv::test::pumpUntil ([&] { return editor->getPage() == routingPage; }));
    EXPECT_TRUE (access.tabs()[1].getToggleState());

    // In a scaled window the same design point is found through the transform.
    editor->setSize (1040, 715);
    const auto titlePoint = juce::Point<float> (40.0f, 30.0f).transformedBy (access.content().getTransform());
    clickAt (*editor, titlePoint);
    EXPECT_TRUE (editor->isAboutPanelOpen());
}

TEST_F (EditorOnDisplay, WindowSurvivesBeingClosedWithAboutPanelAndMenuOpen)
{
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE (i);
        auto editor = openWindow();
        EditorTestAccess access (*editor);
        editor->toggleAboutPanel();
        access.speakerLayoutBox().showPopup();
        ASSERT_TRUE (arv::test::pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));

        editor.reset();
        // The menu is gone with the window, and nothing it left behind runs into freed memory.
        EXPECT_TRUE (arv::test::pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
}

TEST_F (EditorOnDisplay, RefreshLeavesAComboBoxAloneWhileItsPopupIsOpen)
{
    auto editor = openWindow();
    EditorTestAccess access (*editor);
    auto& box = access.presetBox();
    access.tick();
    ASSERT_EQ (box.getText(), "Nice Studio");

    // The user opens the preset list; the user's pick is on its way until the popup closes.
    clickAt (*editor, editor->getLocalPoint (&box, box.getLocalBounds().getCentre()).toFloat());
    ASSERT_TRUE (arv::test::pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));
    ASSERT_TRUE (box.isPopupActive());

    // Meanwhile custom materials go on: a tick must not write "Custom" over the box.
    processor.setCustomRoomMaterialsEnabled (true);
    access.tick();
    EXPECT_EQ (box.getText(), "Nice Studio");
    EXPECT_EQ (box.getSelectedId(), 1);

    // The popup closes without a pick: the next tick shows the state.
    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE (arv::test::pumpUntil ([&] { return ! box.isPopupActive(); }));
    access.tick();
    EXPECT_EQ (box.getText(), "Custom");
    EXPECT_TRUE (processor.isCustomRoomMaterialsEnabled());
}

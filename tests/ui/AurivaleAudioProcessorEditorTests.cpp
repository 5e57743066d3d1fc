#include "EditorTestAccess.h"
#include "ParameterIds.h"
#include "processor/ProcessorTestSupport.h"
#include "ui/PixelProbe.h"
#include "ui/ViewTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using P = arv::Parameter;

namespace
{
struct EditorFixture : ::testing::Test
{
    /** A window on a processor whose camera list the test chooses (none by default). */
    std::unique_ptr<AurivaleAudioProcessorEditor> makeEditor (std::vector<arv::CameraDeviceInfo> cameras = {})
    {
        processor.setCameraListForTesting ([cameras] { return cameras; });
        return std::make_unique<AurivaleAudioProcessorEditor> (processor);
    }

    float parameterValue (arv::Parameter p) const
    {
        auto* parameter = processor.parameters.getParameter (arv::parameterId (p));
        return parameter->convertFrom0to1 (parameter->getValue());
    }

    AurivaleAudioProcessor processor;
};

juce::StringArray itemTexts (const juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add (box.getItemText (i) + " (" + juce::String (box.getItemId (i)) + ")");
    return texts;
}
} // namespace

TEST_F (EditorFixture, NewWindowShowsMainPageAtDesignSizeWithItsFixedChoices)
{
    auto editor = makeEditor();
    EditorTestAccess access (*editor);

    EXPECT_EQ (editor->getWidth(), 1240);
    EXPECT_EQ (editor->getHeight(), 852);
    EXPECT_EQ (editor->getPage(), mainPage);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (access.tabs()[(size_t) i].getToggleState(), i == 0) << i;
    EXPECT_FALSE (editor->isAboutPanelOpen());

    for (auto& box : access.surfaceBoxes())
        EXPECT_EQ (itemTexts (box).joinIntoString (", "), "Concrete (3), Wood (1), Absorber (4)");

    // The overall-distance slider rests in the middle, shows no number and moves no parameter.
    auto& distance = access.layoutDistance();
    EXPECT_DOUBLE_EQ (distance.getValue(), 0.5);
    EXPECT_EQ (distance.getTextBoxPosition(), juce::Slider::NoTextBox);
    const auto before = processor.parameters.copyState().toXmlString();
    distance.setValue (0.8, juce::sendNotificationSync);
    EXPECT_EQ (processor.parameters.copyState().toXmlString(), before);

    // The host may resize only within the limits, at the surface's aspect.
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 1040);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1680);
    EXPECT_EQ (constrainer->getMinimumHeight(), 700);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1200);
    EXPECT_NEAR (constrainer->getFixedAspectRatio(), 1240.0 / 852.0, 1e-12);
    EXPECT_TRUE (editor->isResizable());
}

TEST_F (EditorFixture, CameraBoxListsTheOfferedCamerasOrSaysThereIsNone)
{
    {
        auto editor = makeEditor();
        EditorTestAccess access (*editor);
        EXPECT_EQ (itemTexts (access.cameraBox()).joinIntoString (", "), "No camera detected (1)");
        EXPECT_EQ (access.cameraBox().getSelectedId(), 1);
        EXPECT_FALSE (access.cameraBox().isEnabled());
        EXPECT_FALSE (access.trackingPageToggle().isEnabled());
        EXPECT_TRUE (access.trackingToggle().isEnabled()); // the Main page's switch uses the first camera
        EXPECT_EQ (editor->selectedCameraIndex(), 0);
    }
    {
        auto editor = makeEditor ({ { 0, "A" }, { 3, "B" } });
        EditorTestAccess access (*editor);
        EXPECT_EQ (itemTexts (access.cameraBox()).joinIntoString (", "), "A  [0] (1), B  [3] (2)");
        EXPECT_EQ (access.cameraBox().getSelectedId(), 1);
        EXPECT_TRUE (access.cameraBox().isEnabled());
        EXPECT_TRUE (access.trackingPageToggle().isEnabled());
        EXPECT_EQ (editor->selectedCameraIndex(), 0);
        access.cameraBox().setSelectedId (2, juce::dontSendNotification);
        EXPECT_EQ (editor->selectedCameraIndex(), 3); // the device's own index, not the item's position
    }
}

TEST_F (EditorFixture, SixteenAttachmentsCarryValuesBothWays)
{
    auto editor = makeEditor();
    EditorTestAccess access (*editor);

    struct Case
    {
        arv::Parameter parameter;
        float fromControl; // set on the control, read from the parameter
        float fromHost;    // set on the parameter, read from the control
        const char* suffix;
    };
    // clang-format off
    const Case cases[] = {
        { P::inputGainDb,               -12.5f, 3.0f,    " dB" },
        { P::debugOutputGainDb,         -6.0f,  -20.0f,  " dB" },
        { P::speakerLayout,             3.0f,   5.0f,    nullptr },
        { P::roomModesAmount,           42.0f,  7.5f,    " %" },
        { P::roomModesMaximumFrequency, 120.0f, 450.0f,  " Hz" },
        { P::modalDamping,              63.0f,  12.0f,   " %" },
        { P::earlyReflectionsAmount,    25.0f,  80.0f,   " %" },
        { P::roomPreset,                2.0f,   3.0f,    nullptr },
        { P::ambientAmount,             33.0f,  66.0f,   " %" },
        { P::reflectionMixAmount,       90.0f,  5.0f,    " %" },
        { P::roomInfluenceFrequencyHz,  500.0f, 12000.0f, " Hz" },
        { P::virtualReverbAmount,       10.0f,  55.0f,   " %" },
        { P::reverbLowCutHz,            200.0f, 40.0f,   " Hz" },
        { P::reverbHighCutHz,           5000.0f, 18000.0f, " Hz" },
        { P::distanceDrrAmount,         0.0f,   100.0f,  " %" },
        { P::directionalReverbAmount,   47.0f,  1.0f,    " %" },
    };
    // clang-format on
    static_assert (std::size (cases) == AurivaleAudioProcessorEditor::numAttachments);

    for (const auto& c : cases)
    {
        const auto* id = arv::parameterId (c.parameter);
        SCOPED_TRACE (id);
        auto* control = access.attachedControl (c.parameter);
        ASSERT_NE (control, nullptr);

        if (auto* slider = dynamic_cast<juce::Slider*> (control))
        {
            slider->setValue (c.fromControl, juce::sendNotificationSync);
            EXPECT_NEAR (parameterValue (c.parameter), c.fromControl, 0.01f);

            arv::test::setParameter (processor, id, c.fromHost);
            EXPECT_NEAR (slider->getValue(), c.fromHost, 0.01);
            EXPECT_TRUE (slider->getTextFromValue (slider->getValue()).endsWith (c.suffix));
            // The slider takes the parameter's range.
            auto* parameter = processor.parameters.getParameter (id);
            EXPECT_NEAR (slider->getMinimum(), parameter->convertFrom0to1 (0.0f), 1e-3);
            EXPECT_NEAR (slider->getMaximum(), parameter->convertFrom0to1 (1.0f), 1e-3);
        }
        else
        {
            auto* box = dynamic_cast<arv::ArvComboBox*> (control);
            ASSERT_NE (box, nullptr);
            box->applyUserPick ((int) c.fromControl + 1);
            EXPECT_EQ (parameterValue (c.parameter), c.fromControl);

            arv::test::setParameter (processor, id, c.fromHost);
            EXPECT_EQ (box->getSelectedId(), (int) c.fromHost + 1);
        }
    }
}

TEST_F (EditorFixture, NonFiniteTextInAValueBoxKeepsTheParameter)
{
    auto editor = makeEditor();
    EditorTestAccess access (*editor);

    for (auto* slider : { &access.inputGain(), &access.lowCut() })
    {
        slider->setValue (slider->getMinimum() + (slider->getMaximum() - slider->getMinimum()) * 0.25, juce::sendNotificationSync);
        const auto before = slider->getValue();
        auto* valueBox = dynamic_cast<juce::Label*> (slider->getChildComponent (0));
        ASSERT_NE (valueBox, nullptr);

        for (auto* text : { "nan", "-nan", "NaN dB" })
        {
            SCOPED_TRACE (text);
            valueBox->showEditor();
            ASSERT_NE (valueBox->getCurrentTextEditor(), nullptr);
            valueBox->getCurrentTextEditor()->setText (text);
            valueBox->hideEditor (false);

            // With a NaN the slider and the parameter's value re-post each other for ever; the
            // loop must settle (the test's ctest timeout catches a hang).
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            EXPECT_TRUE (std::isfinite (slider->getValue()));
            EXPECT_DOUBLE_EQ (slider->getValue(), before);
        }
    }
    EXPECT_NEAR (parameterValue (P::inputGainDb), -24.0f + 30.0f * 0.25f, 0.05f);
}

TEST_F (EditorFixture, ComboBoxReportsOnlyTheUsersOwnPicks)
{
    auto editor = makeEditor();
    EditorTestAccess access (*editor);
    auto& box = access.speakerLayoutBox();

    int picks = 0;
    box.onUserPick = [&picks] { ++picks; };

    // Code and the host move the box: no pick.
    box.setSelectedId (2, juce::sendNotificationSync);
    arv::test::setParameter (processor, arv::parameterId (P::speakerLayout), 4.0f);
    EXPECT_EQ (picks, 0);

    // A pick from the popup: the parameter follows at once, then the handler runs.
    box.onUserPick = [&]
    {
        ++picks;
        EXPECT_EQ (parameterValue (P::speakerLayout), 1.0f);
    };
    box.applyUserPick (2);
    EXPECT_EQ (picks, 1);

    // Arrow keys are the user's too.
    box.onUserPick = [&]
    {
        ++picks;
        EXPECT_EQ (parameterValue (P::speakerLayout), 2.0f);
    };
    box.keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (picks, 2);

    // A dismissed popup picks nothing, and neither does the item the box shows, picked again.
    box.applyUserPick (0);
    box.applyUserPick (3);
    EXPECT_EQ (picks, 2);
}

TEST (ArvComboBox, KeysAndWheelReportOnlyAChangedItem)
{
    arv::ArvComboBox box;
    box.setBounds (0, 0, 120, 24);
    for (int id = 1; id <= 3; ++id)
        box.addItem ("item " + juce::String (id), id);
    box.setSelectedId (1, juce::dontSendNotification);
    box.setScrollWheelEnabled (true);

    int picks = 0, changes = 0;
    box.onUserPick = [&picks] { ++picks; };
    box.onChange = [&changes] { ++changes; };

    // At the first item "up" has nowhere to go.
    box.keyPressed (juce::KeyPress (juce::KeyPress::upKey));
    EXPECT_EQ (picks, 0);

    // Wheel notches down (a Linux notch is 50/256): the box moves on the second, and only that one is a pick,
    // with its change message delivered at once.
    juce::MouseWheelDetails notch {};
    notch.deltaY = -50.0f / 256.0f;
    box.mouseWheelMove (arv::test::mouseEventAt (box, { 10.0f, 10.0f }), notch);
    EXPECT_EQ (box.getSelectedId(), 1);
    EXPECT_EQ (picks, 0);
    box.mouseWheelMove (arv::test::mouseEventAt (box, { 10.0f, 10.0f }), notch);
    EXPECT_EQ (box.getSelectedId(), 2);
    EXPECT_EQ (picks, 1);
    EXPECT_EQ (changes, 1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (changes, 1);
}

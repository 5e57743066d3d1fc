#pragma once

#include "AurivaleAudioProcessorEditor.h"
#include "processor/ProcessorTestSupport.h"

/** The window's controls, for tests that drive them as a user would. */
struct EditorTestAccess
{
    using Editor = AurivaleAudioProcessorEditor;

    explicit EditorTestAccess (Editor& e)
        : editor (e)
    {
    }

    /** The control attached to a parameter, or nullptr when none is. */
    juce::Component* attachedControl (arv::Parameter parameter) const
    {
        for (const auto& row : Editor::attachedControls())
            if (row.parameter == parameter)
                return row.slider != nullptr ? static_cast<juce::Component*> (&(editor.*row.slider))
                                             : static_cast<juce::Component*> (&(editor.*row.comboBox));
        return nullptr;
    }

    juce::Component& content() const { return editor.contentComponent; }
    std::array<juce::TextButton, 4>& tabs() const { return editor.pageTabs; }
    arv::ArvClickableLabel& title() const { return editor.titleLabel; }
    juce::Component* aboutPanel() const { return editor.aboutPanel.get(); }
    std::array<arv::ArvComboBox, 6>& surfaceBoxes() const { return editor.surfaceMaterialBoxes; }
    juce::Slider& layoutDistance() const { return editor.layoutDistanceSlider; }
    arv::ArvComboBox& cameraBox() const { return editor.cameraBox; }
    arv::ArvComboBox& speakerLayoutBox() const { return editor.speakerLayoutBox; }
    juce::ToggleButton& trackingToggle() const { return editor.trackingToggle; }
    juce::ToggleButton& trackingPageToggle() const { return editor.trackingPageToggle; }
    juce::ToggleButton& customMaterialsToggle() const { return editor.customMaterialsToggle; }
    juce::Slider& inputGain() const { return editor.inputGainSlider; }
    juce::Slider& lowCut() const { return editor.lowCutSlider; }
    juce::Slider& roomModes() const { return editor.roomModesSlider; }
    juce::Component& speakerInfo() const { return editor.speakerInfo; }
    juce::Component& topView() const { return editor.topView; }
    juce::Component& roomPresetBox() const { return editor.roomPresetBox; }
    juce::Component& alignLevels() const { return editor.alignLevelsButton; }
    juce::Component& routingViewport() const { return editor.routingViewport; }
    juce::Component& cameraPreview() const { return editor.cameraPreview; }
    juce::Component& roomResponseGraph() const { return editor.roomResponseGraph; }
    juce::Component& hostBusLabel() const { return editor.hostBusLabel; }
    juce::Component& surfaceLabel (int i) const { return editor.surfaceLabels[(size_t) i]; }
    juce::TextEditor& roomSizeEditor (int i) const { return editor.roomSizeEditors[(size_t) i]; }
    juce::Component& recenter() const { return editor.recenterButton; }
    juce::Component& diagnostics() const { return editor.diagnosticsLabel; }
    juce::Component& autoMap() const { return editor.autoMapButton; }
    juce::Component& roomStatus() const { return editor.roomStatusLabel; }
    juce::Component& modalDampingCaption() const { return editor.modalDampingCaption; }

    // Beyond the controls: what a user's action or a dialog's result reaches, and the refresh.
    juce::TextButton& resetSpeakers() const { return editor.resetSpeakersButton; }
    juce::TextButton& alignLevelsButton() const { return editor.alignLevelsButton; }
    juce::TextButton& autoMapButton() const { return editor.autoMapButton; }
    juce::TextButton& clearRouting() const { return editor.clearRoutingButton; }
    juce::TextButton& resetRouting() const { return editor.resetRoutingButton; }
    juce::TextButton& sofaButton() const { return editor.hrtfFileButton; }
    arv::ArvComboBox& presetBox() const { return editor.roomPresetBox; }
    arv::RoomTopViewComponent& roomTopView() const { return editor.topView; }
    arv::SpeakerLayoutInfoComponent& speakerPanel() const { return editor.speakerInfo; }
    arv::StereoLevelMeterComponent& inputMeter() const { return editor.inputMeter; }
    arv::StereoLevelMeterComponent& outputMeter() const { return editor.outputMeter; }
    arv::RoomModeResponseComponent& graph() const { return editor.roomResponseGraph; }
    juce::String presetNameText() const { return editor.presetNameLabel.getText(); }
    juce::String hostBusText() const { return editor.hostBusLabel.getText(); }
    juce::String hrtfStatusText() const { return editor.hrtfStatusLabel.getText(); }
    juce::String roomStatusText() const { return editor.roomStatusLabel.getText(); }
    juce::String diagnosticsText() const { return editor.diagnosticsLabel.getText(); }
    int graphComputations() const { return editor.roomModeGraphComputations; }

    /** One refresh tick, as the timer runs it. */
    void tick() const { editor.timerCallback(); }
    /** A click as the button reports it: the toggle's new state first, as a real click sets it. */
    static void click (juce::Button& button) { button.onClick(); }
    static void clickToggle (juce::Button& button, bool on)
    {
        button.setToggleState (on, juce::dontSendNotification);
        button.onClick();
    }

    /** Types into a room-size box as a user would, then presses Return. */
    void typeRoomSize (int axis, const juce::String& text) const
    {
        auto& box = roomSizeEditor (axis);
        box.setText (text, true);
        box.onReturnKey();
    }

    void speakerMenuRequested (int speaker) const { editor.onTopViewSpeakerRightClicked (speaker, {}); }
    std::function<void (int)> speakerMenuResult (int speaker) const { return editor.speakerInputMenuHandler (speaker); }

    // The dialogs' result handlers, as the dialogs call them (they do nothing once the window is gone).
    std::function<void (const juce::File&)> saveResult() const { return editor.fileHandler (&Editor::onPresetSaveFileChosen); }
    std::function<void (const juce::File&)> loadResult() const { return editor.fileHandler (&Editor::onPresetLoadFileChosen); }
    std::function<void (const juce::File&)> sofaResult() const { return editor.fileHandler (&Editor::onSofaFileChosen); }
    juce::File initialSaveFile() const { return editor.initialPresetSaveFile(); }

    Editor& editor;
};

namespace arv::test
{
/** A window on the processor, offered the given cameras in place of the machine's. */
inline std::unique_ptr<AurivaleAudioProcessorEditor> makeWindow (AurivaleAudioProcessor& processor, std::vector<CameraDeviceInfo> cameras)
{
    processor.setCameraListForTesting ([cameras] { return cameras; });
    return std::make_unique<AurivaleAudioProcessorEditor> (processor);
}

/** Plays silent blocks (an install completes on the audio thread) and refreshes the window until its HRTF status
    shows text. */
inline bool playUntilHrtfStatus (AurivaleAudioProcessor& processor, EditorTestAccess& access, const juce::String& text)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (16, 256);
    return pumpUntil (
        [&]
        {
            buffer.clear();
            processor.processBlock (buffer, midi);
            access.tick();
            return access.hrtfStatusText() == text;
        },
        60000);
}
} // namespace arv::test

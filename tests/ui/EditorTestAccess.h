#pragma once

#include "AurivaleAudioProcessorEditor.h"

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

    Editor& editor;
};

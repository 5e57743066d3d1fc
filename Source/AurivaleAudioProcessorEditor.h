#pragma once

#include "AurivaleAudioProcessor.h"
#include "ParameterIds.h"
#include "ui/AboutAurivaleComponent.h"
#include "ui/ArvClickableLabel.h"
#include "ui/ArvComboBox.h"
#include "ui/ArvLookAndFeel.h"
#include "ui/ArvSwitchOnlyToggleButton.h"
#include "ui/CameraPreviewComponent.h"
#include "ui/EditorRefresh.h"
#include "ui/RoomModeResponseComponent.h"
#include "ui/RoomTopViewComponent.h"
#include "ui/RoutingMatrixComponent.h"
#include "ui/SpeakerLayoutInfoComponent.h"
#include "ui/StereoLevelMeterComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

/** The window's pages, in tab order. */
enum EditorPage
{
    mainPage = 0,
    routingPage = 1,
    virtualRoomPage = 2,
    trackingPage = 3,
};

/**
    The plug-in window. Every control sits on one 1240 x 852 design surface (contentComponent) that
    is scaled uniformly into whatever size the host gives the window, with black margins where the
    aspect differs. A header (title, maker, preset name, Save/Load, four tabs) sits above four
    pages that share the area below it. The window polls the processor from its timer; nothing in
    the processor calls into it.
    Everything here runs on the message thread.
*/
class AurivaleAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    /** Message thread. The processor outlives the window. */
    explicit AurivaleAudioProcessorEditor (AurivaleAudioProcessor&);
    ~AurivaleAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    /** Sees every click inside the window (the editor listens to all of contentComponent). */
    void mouseDown (const juce::MouseEvent&) override;

    /** Message thread: shows page 0..3 (others are ignored). */
    void setPage (int page);
    int getPage() const noexcept { return currentPage; }

    /** Message thread: the device index of the camera chosen in the camera box (0 without cameras). */
    int selectedCameraIndex() const;

    /** Message thread: opens the About panel, or closes it when it is open. */
    void toggleAboutPanel();
    bool isAboutPanelOpen() const noexcept { return aboutPanel != nullptr; }

    /** Any thread. The title's font: bold with a little extra spacing. */
    static juce::Font makeTitleFont (float height);
    /** Message thread. Sets the control's accent colour for the look-and-feel. */
    static void setAccentColour (juce::Component& component, juce::uint32 argb);

    static constexpr int numAttachments = 16;

    /** How the window tells the user that a file operation failed: a title and a message. */
    using WarningSink = std::function<void (const juce::String& title, const juce::String& message)>;
    /** Message thread: replaces the warning box; nullptr restores the default (JUCE's asynchronous message box). */
    void setWarningSink (WarningSink sink);

private:
    friend struct EditorTestAccess;

    struct SectionPanel
    {
        juce::Rectangle<float> bounds;
        juce::String title;
        juce::Colour accent;
    };

    /** A parameter attachment of either kind; exactly one pointer is set. */
    struct ParameterAttachment
    {
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> slider;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboBox;
    };

    // Construction (AurivaleAudioProcessorEditor.cpp)
    /** One control with a parameter attachment: a rotary slider with its caption, or a combo box. */
    struct AttachedControl
    {
        arv::Parameter parameter;
        juce::Slider AurivaleAudioProcessorEditor::*slider;
        arv::ArvComboBox AurivaleAudioProcessorEditor::*comboBox;
        juce::Label AurivaleAudioProcessorEditor::*caption;
        const char* captionText;
    };
    static const std::array<AttachedControl, numAttachments>& attachedControls();
    void setUpHeader();
    void setUpLabelsAndSliders();
    void setUpRoomSizeControls();
    void setUpComboBoxes();
    void setUpCameraControls();
    void setUpRouting();
    void addPageControls();
    void createAttachments();
    void installHandlers();
    void buildPageMembership();
    static void styleRotarySlider (juce::Slider& slider, const juce::String& suffix);

    // Layout and pages (AurivaleAudioProcessorEditorLayout.cpp)
    void updatePageVisibility();
    void layoutHeader();
    void layoutMainPage();
    void layoutRoutingPage();
    void layoutVirtualRoomPage();
    void layoutTrackingPage();
    void layoutRoomSizeSection (juce::Rectangle<int> section, int axisLabelWidth, int editorWidth, int pitch, int editorHeight,
                                juce::Rectangle<int> alignButton);
    void addSectionPanel (juce::Rectangle<int> area, const juce::String& title, juce::uint32 argb);
    void layoutControlCell (juce::Rectangle<int> cell, juce::Label& caption, juce::Component& control);
    void layoutControlRow (juce::Rectangle<int> area, const std::vector<std::pair<juce::Label*, juce::Component*>>& pairs,
                           int maxCellWidth);

    // Painting (AurivaleAudioProcessorEditorPaint.cpp)
    void paintSectionPanel (juce::Graphics&, const SectionPanel&) const;
    void paintControlCards (juce::Graphics&) const;

    // Refresh (AurivaleAudioProcessorEditorRefresh.cpp)
    void timerCallback() override;
    void chooseRenderer();
    void refreshStatusTexts();
    void refreshRoomMaterials();
    void refreshMeters();
    void refreshRoomAndSpeakers (const arv::HeadTrackingSnapshot& tracking);
    void refreshTracking (const arv::HeadTrackingSnapshot& tracking);
    void refreshRoomModeGraph (bool periodic);
    void markRoomModeGraphDirty() noexcept { roomModeGraphDirty = true; }
    /** Code may write a combo box only while no popup is open on it (a pick may still be on its way). */
    static bool mayRewrite (const juce::ComboBox& box);
    arv::editorRefresh::RoomGraphInputs currentRoomGraphInputs() const;

    // Control actions (AurivaleAudioProcessorEditorActions.cpp)
    void onTitleClicked();
    void onPageTabClicked (int page);
    void onRoomSizeReturnKey (juce::TextEditor& editor);
    void onRoomSizeFocusLost();
    void showRoomSize (size_t axis, float metres);
    void commitRoomDimensions();
    void onLayoutDistanceDragStart();
    void onLayoutDistanceChanged();
    void onLayoutDistanceDragEnd();
    void captureSpeakerPositions();
    void applyLayoutDistance();
    void onRoomModeControlChanged();
    void onSpeakerLayoutChanged();
    void onRoomPresetChanged();
    void onRecenterClicked();
    void onResetSpeakersClicked();
    void onAlignLevelsClicked();
    void onAutoMapClicked();
    void onClearRoutingClicked();
    void onResetRoutingClicked();
    void onTrackingPageToggleClicked();
    void onMainTrackingToggleClicked();
    void onCameraChanged();
    void onTrackingRecenterClicked();
    void onCustomMaterialsToggled();
    void onSurfaceMaterialChanged (int surface);
    void onSpeakerCoordinatesEdited (int index, arv::Vec3 position);
    void onTopViewSpeakerMoved (int index, arv::Vec3 position);
    void onTopViewSpeakerRightClicked (int index, juce::Point<int> screenPosition);
    /** The speaker input menu's result handler: does nothing once the window is gone. */
    std::function<void (int result)> speakerInputMenuHandler (int speaker);
    void onSpeakerInputChosen (int speaker, int result);

    // File dialogs (AurivaleAudioProcessorEditorDialogs.cpp)
    void onSavePresetClicked();
    void onLoadPresetClicked();
    void onSofaButtonClicked();
    /** A dialog's result handler: forwards the chosen file to handler while the window exists. */
    std::function<void (const juce::File&)> fileHandler (void (AurivaleAudioProcessorEditor::*handler) (const juce::File&));
    void onPresetSaveFileChosen (const juce::File& file);
    void onPresetLoadFileChosen (const juce::File& file);
    void onSofaFileChosen (const juce::File& file);
    juce::File initialPresetSaveFile() const;
    void showWarning (const juce::String& title, const juce::String& message);

    //==============================================================================
    AurivaleAudioProcessor& processor;

    arv::ArvLookAndFeel lookAndFeel;
    juce::Component contentComponent;
    int currentPage = mainPage;
    bool rendererChosen = false;

    arv::ArvClickableLabel titleLabel;
    std::unique_ptr<arv::AboutAurivaleComponent> aboutPanel;
    juce::Label makerLabel;
    juce::Label presetNameLabel;
    juce::TextButton savePresetButton { "Save" };
    juce::TextButton loadPresetButton { "Load" };
    std::array<juce::TextButton, 4> pageTabs;
    std::vector<juce::Rectangle<float>> controlCards;
    std::vector<SectionPanel> sectionPanels;

    juce::Label hostBusLabel;
    juce::Label inputGainCaption, outputGainCaption;
    juce::Label speakerLayoutCaption;
    juce::Label hrtfStatusLabel;
    arv::SpeakerLayoutInfoComponent speakerInfo;
    arv::ArvComboBox speakerLayoutBox;
    juce::TextButton recenterButton { "Recenter" };
    juce::TextButton resetSpeakersButton { "Reset Speakers" };
    arv::ArvSwitchOnlyToggleButton trackingToggle { "Tracking On" };
    juce::Slider inputGainSlider, outputGainSlider;
    arv::StereoLevelMeterComponent inputMeter, outputMeter;
    juce::TextButton hrtfFileButton { "Load SOFA" };

    juce::Label routingHintLabel;
    juce::TextButton autoMapButton { "Auto Map" };
    juce::TextButton clearRoutingButton { "Clear" };
    juce::TextButton resetRoutingButton { "Reset" };
    arv::RoutingMatrixComponent routingGrid;
    juce::Viewport routingViewport;

    arv::ArvSwitchOnlyToggleButton trackingPageToggle { "Tracking On" };
    arv::ArvComboBox cameraBox;
    juce::TextButton trackingRecenterButton { "Recenter" };
    juce::Label diagnosticsLabel;
    arv::CameraPreviewComponent cameraPreview;
    std::vector<arv::CameraDeviceInfo> cameraDevices;

    juce::Label roomModesCaption, modeMaxFreqCaption, modalDampingCaption, earlyReflectionsCaption, roomPresetCaption, ambientCaption,
        mixCaption, roomInfluenceCaption, reverbCaption, lowCutCaption, highCutCaption, distanceCaption, directionalReverbCaption;
    juce::Slider roomModesSlider, modeMaxFreqSlider, modalDampingSlider, earlyReflectionsSlider, ambientSlider, mixSlider,
        roomInfluenceSlider, reverbSlider, lowCutSlider, highCutSlider, distanceSlider, directionalReverbSlider;
    arv::ArvComboBox roomPresetBox;
    arv::RoomModeResponseComponent roomResponseGraph;
    bool roomModeGraphDirty = true;
    double lastRoomModeGraphSeconds = 0.0;
    arv::editorRefresh::RoomGraphInputs lastRoomModeGraphInputs { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f };
    int roomModeGraphComputations = 0; // how often the graph was recomputed, for the window's tests

    arv::RoomTopViewComponent topView;
    std::array<juce::Label, 3> roomSizeAxisLabels;
    std::array<juce::TextEditor, 3> roomSizeEditors;
    juce::Slider layoutDistanceSlider;
    std::vector<arv::Vec3> capturedSpeakerPositions;
    std::array<juce::String, 3> roomSizeTextsShown; // what the window last wrote: any other text was typed
    juce::TextButton alignLevelsButton { "Align Levels" };
    arv::ArvSwitchOnlyToggleButton customMaterialsToggle { "Use custom surface materials" };
    std::array<juce::Label, 6> surfaceLabels;
    std::array<arv::ArvComboBox, 6> surfaceMaterialBoxes;
    juce::Label roomStatusLabel;

    // Which pages show each page control (bit p for page p), in the order they are hidden and shown.
    std::vector<std::pair<juce::Component*, int>> pageMembership;
    // The transform of the last window size with an area, kept through a 0 x 0 window.
    juce::AffineTransform contentTransform;

    // After every control, so they are released before the controls they attach to.
    std::array<ParameterAttachment, numAttachments> attachments;

    std::unique_ptr<juce::FileChooser> sofaFileChooser;
    std::unique_ptr<juce::FileChooser> presetFileChooser;
    WarningSink warningSink;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivaleAudioProcessorEditor)
};

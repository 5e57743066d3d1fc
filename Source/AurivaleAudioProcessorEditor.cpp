// The window's construction: every control, its texts, style and accent, the parameter
// attachments and the handlers, built from tables that read like the window's own tables.

#include "AurivaleAudioProcessorEditor.h"

#include "ParameterIds.h"
#include "engine/RoomMaterials.h"
#include "engine/SpeakerLayout.h"
#include "ui/ArvFonts.h"
#include "ui/ArvPalette.h"
#include "ui/ArvStyleProperties.h"
#include "ui/EditorLayout.h"

#include <cmath>
#include <tuple>

using P = arv::Parameter;
using Editor = AurivaleAudioProcessorEditor;

namespace
{
// Used only by the title label; the other labels here either take palette colours or keep whatever
// the look-and-feel gives them.
const juce::Colour lightText (0xfff1f1f3);

// Flags are plain entries in the component's property set. Setting the same name again overwrites
// the earlier value rather than adding a second entry.
void setFlag (juce::Component& c, const juce::Identifier& name, const juce::var& value) { c.getProperties().set (name, value); }
} // namespace

// The table is a function-local static, built once on first call, so every caller walks the same
// rows in the same order. Each row sets exactly one of slider or comboBox, and the set-up, add and
// attach loops branch on whether slider is null. Row i pairs with attachments[i], which is why the
// destructor's reverse walk releases the last row's attachment first.
const std::array<Editor::AttachedControl, Editor::numAttachments>& Editor::attachedControls()
{
    // In the order the attachments are created; slider suffixes come from the parameters' units.
    // clang-format off
    static const std::array<AttachedControl, numAttachments> rows { {
        { P::inputGainDb,               &Editor::inputGainSlider,         nullptr,                  &Editor::inputGainCaption,        "Input gain" },
        { P::debugOutputGainDb,         &Editor::outputGainSlider,        nullptr,                  &Editor::outputGainCaption,       "Output gain" },
        { P::speakerLayout,             nullptr,                          &Editor::speakerLayoutBox, &Editor::speakerLayoutCaption,   "Speaker Layout" },
        { P::roomModesAmount,           &Editor::roomModesSlider,         nullptr,                  &Editor::roomModesCaption,        "Room Modes" },
        { P::roomModesMaximumFrequency, &Editor::modeMaxFreqSlider,       nullptr,                  &Editor::modeMaxFreqCaption,      "Mode Max Freq" },
        { P::modalDamping,              &Editor::modalDampingSlider,      nullptr,                  &Editor::modalDampingCaption,     "Modal Damping" },
        { P::earlyReflectionsAmount,    &Editor::earlyReflectionsSlider,  nullptr,                  &Editor::earlyReflectionsCaption, "Early Reflections" },
        { P::roomPreset,                nullptr,                          &Editor::roomPresetBox,   &Editor::roomPresetCaption,       "Room Preset" },
        { P::ambientAmount,             &Editor::ambientSlider,           nullptr,                  &Editor::ambientCaption,          "Ambient" },
        { P::reflectionMixAmount,       &Editor::mixSlider,               nullptr,                  &Editor::mixCaption,              "Mix" },
        { P::roomInfluenceFrequencyHz,  &Editor::roomInfluenceSlider,     nullptr,                  &Editor::roomInfluenceCaption,    "Room Influence" },
        { P::virtualReverbAmount,       &Editor::reverbSlider,            nullptr,                  &Editor::reverbCaption,           "Reverb" },
        { P::reverbLowCutHz,            &Editor::lowCutSlider,            nullptr,                  &Editor::lowCutCaption,           "Low Cut" },
        { P::reverbHighCutHz,           &Editor::highCutSlider,           nullptr,                  &Editor::highCutCaption,          "High Cut" },
        { P::distanceDrrAmount,         &Editor::distanceSlider,          nullptr,                  &Editor::distanceCaption,         "Distance" },
        { P::directionalReverbAmount,   &Editor::directionalReverbSlider, nullptr,                  &Editor::directionalReverbCaption, "Directional Reverb" },
    } };
    // clang-format on
    return rows;
}

//==============================================================================
AurivaleAudioProcessorEditor::AurivaleAudioProcessorEditor (AurivaleAudioProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processor (p)
    , routingGrid (p)
{
    // The colour scheme goes onto the look-and-feel before it is installed on the editor, which
    // its children inherit unless they set their own.
    lookAndFeel.applyColourScheme();
    setLookAndFeel (&lookAndFeel);

    addAndMakeVisible (contentComponent);
    // Passing true makes the editor hear mouse events from every nested child, not just
    // contentComponent itself. mouseDown relies on this to close the About panel and to end typing
    // wherever the click lands.
    contentComponent.addMouseListener (this, true);

    setUpHeader();
    setUpLabelsAndSliders();
    setUpRoomSizeControls();
    setUpComboBoxes();
    setUpCameraControls();
    setUpRouting();

    addPageControls();
    // Each attachment pushes the parameter's current value into its control as it is created. That
    // is why it comes after setUpComboBoxes: before the items exist, a combo box would have
    // nothing to select.
    createAttachments();
    // Handlers are installed after the attachments, so the initial values the attachments set
    // reach no onValueChange or pick handler during construction.
    installHandlers();
    buildPageMembership();

    setFlag (hrtfFileButton, "arvHrtfFileToggle", true);
    hrtfFileButton.setTooltip ("Load an external SOFA HRTF file");
    hrtfFileButton.onClick = [this] { onSofaButtonClicked(); };

    setResizable (true, true);
    // The constrainer clamps between 1040 x 700 and 1680 x 1200 while holding the aspect ratio
    // fixed below. The null check covers the case where no constrainer exists.
    setResizeLimits (1040, 700, 1680, 1200);
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio ((double) arv::editorLayout::designWidth / (double) arv::editorLayout::designHeight);
    // Setting the design size triggers the first resized() with the layout's own dimensions.
    setSize (arv::editorLayout::designWidth, arv::editorLayout::designHeight);
    // Makes every child re-read the look-and-feel now that accents and style flags have been set
    // on them.
    sendLookAndFeelChange();
    // Per the header, nullptr installs the default warning box, so warningSink is never left
    // empty.
    setWarningSink (nullptr);
    // Every page's controls were made visible in addPageControls; this call hides all but the Main
    // page's.
    setPage (mainPage);
    // Runs one refresh right away, so the first paint shows the processor's current state instead
    // of waiting a tick. The 16 ms timer then polls about sixty times a second.
    timerCallback();
    startTimer (16);
}

AurivaleAudioProcessorEditor::~AurivaleAudioProcessorEditor()
{
    // Stops polling first, so no refresh runs while members are being torn down.
    stopTimer();
    // The panel is a child of contentComponent and is removed while that parent still exists.
    aboutPanel.reset();
    // Both callbacks capture this. Clearing them means nothing they fire during member teardown
    // reaches the half-destroyed editor.
    speakerInfo.onSpeakerEdited = nullptr;
    titleLabel.onClick = nullptr;
    contentComponent.removeMouseListener (this);

    // Open menus (a combo box's list, the speaker input menu) draw with our look-and-feel and would
    // outlive it.
    juce::PopupMenu::dismissAllActiveMenus();
    // The look-and-feel member is destroyed before the base class's destructor runs, so the editor
    // must stop pointing at it here.
    setLookAndFeel (nullptr);

    // Attachments before the controls they listen to, the last created first.
    for (auto it = attachments.rbegin(); it != attachments.rend(); ++it)
    {
        // Only one of the two pointers in each slot is set; resetting the empty one does nothing.
        it->slider.reset();
        it->comboBox.reset();
    }
}

//==============================================================================
void AurivaleAudioProcessorEditor::setUpHeader()
{
    titleLabel.setText ("Aurivale", juce::dontSendNotification);
    titleLabel.setFont (makeTitleFont (32.0f));
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    titleLabel.setColour (juce::Label::textColourId, lightText);
    titleLabel.setMouseCursor (juce::MouseCursor::PointingHandCursor);
    titleLabel.setTooltip ("About Aurivale");
    setFlag (titleLabel, "arvAboutTitle", true);
    // The handler runs on the label's click. mouseDown deliberately leaves the About panel alone
    // for clicks on the title, so the click reaches this handler instead.
    titleLabel.onClick = [this] { onTitleClicked(); };
    contentComponent.addAndMakeVisible (titleLabel);

    makerLabel.setText ("by Pellucor", juce::dontSendNotification);
    makerLabel.setFont (arv::fonts::plain (12.0f));
    makerLabel.setJustificationType (juce::Justification::centredLeft);
    makerLabel.setColour (juce::Label::textColourId, arv::palette::mutedText);
    contentComponent.addAndMakeVisible (makerLabel);

    // Its text is not set here; the label starts empty.
    presetNameLabel.setFont (arv::fonts::bold (12.0f));
    presetNameLabel.setJustificationType (juce::Justification::centredRight);
    presetNameLabel.setColour (juce::Label::textColourId, arv::palette::mutedText);
    contentComponent.addAndMakeVisible (presetNameLabel);

    // Each tuple carries a button, its icon name for the look-and-feel property and its tooltip.
    // The structured binding copies the pointer and the two string pointers.
    for (auto [button, icon, tip] :
         { std::tuple (&savePresetButton, "save", "Save preset"), std::tuple (&loadPresetButton, "load", "Load preset") })
    {
        // The accents table in setUpLabelsAndSliders writes this same value onto both buttons
        // again.
        setAccentColour (*button, 0xff45c8ee);
        setFlag (*button, arv::styleProperty::presetIcon, icon);
        button->setTooltip (tip);
        contentComponent.addAndMakeVisible (*button);
    }

    // Names follow EditorPage order (Main 0, Routing 1, Virtual Room 2, Tracking 3), so the index
    // passed to onPageTabClicked is a page number. This array must stay as long as pageTabs, or
    // tabNames[i] reads past its end.
    const char* const tabNames[] = { "Main", "Routing", "Virtual Room", "Tracking" };
    for (int i = 0; i < (int) pageTabs.size(); ++i)
    {
        auto& tab = pageTabs[(size_t) i];
        tab.setButtonText (tabNames[i]);
        tab.setClickingTogglesState (true);
        // The four tabs share one radio group, so toggling one on switches the others off.
        // Clicking only toggles because of setClickingTogglesState above.
        tab.setRadioGroupId (9001);
        setFlag (tab, arv::styleProperty::folderTab, true);
        tab.onClick = [this, i] { onPageTabClicked (i); };
        contentComponent.addAndMakeVisible (tab);
    }
    // The Main tab starts toggled without a notification, so onPageTabClicked does not run. The
    // constructor's setPage(mainPage) does the actual page switch.
    pageTabs[0].setToggleState (true, juce::dontSendNotification);
}

void AurivaleAudioProcessorEditor::setUpLabelsAndSliders()
{
    for (auto* label : { &hostBusLabel, &diagnosticsLabel })
    {
        label->setFont (arv::fonts::plain (13.5f));
        label->setJustificationType (juce::Justification::topLeft);
    }
    for (auto* label : { &hrtfStatusLabel, &roomStatusLabel })
    {
        label->setFont (arv::fonts::plain (12.5f));
        label->setJustificationType (juce::Justification::centredLeft);
    }

    // Every row gets its caption text. Only slider rows get the bold 11-point caption and the
    // rotary style, so combo-box rows keep their caption's default font. The suffix is a space
    // plus the parameter's unit label; a unit of "Hz" would show values as, for example, "250 Hz".
    for (const auto& row : attachedControls())
    {
        // row.caption is a pointer to a member; this->* picks that label out of this editor.
        auto& caption = this->*row.caption;
        caption.setText (row.captionText, juce::dontSendNotification);

        if (row.slider == nullptr)
            continue;

        caption.setFont (arv::fonts::bold (11.0f));
        styleRotarySlider (this->*row.slider, " " + juce::String (arv::parameterRow (row.parameter).label));
    }

    // clang-format off
    const std::pair<juce::uint32, std::vector<juce::Component*>> accents[] = {
        { 0xffff7379, { &inputGainSlider, &outputGainSlider } },
        { 0xff45c8ee, { &roomModesSlider, &modeMaxFreqSlider, &modalDampingSlider, &ambientSlider, &layoutDistanceSlider,
                        &savePresetButton, &loadPresetButton } },
        { 0xffffc34d, { &earlyReflectionsSlider, &roomInfluenceSlider, &customMaterialsToggle } },
        { 0xff50d5a6, { &mixSlider, &trackingToggle, &trackingPageToggle } },
        { 0xff7c7cf4, { &distanceSlider } },
        { 0xffa57aff, { &reverbSlider, &lowCutSlider, &highCutSlider } },
        { 0xffffa24a, { &directionalReverbSlider, &alignLevelsButton } },
    };
    // clang-format on
    for (const auto& [argb, components] : accents)
        for (auto* c : components)
            setAccentColour (*c, argb);

    // The accents loop just above also colours this button. This flag is a separate, named marker
    // on it.
    setFlag (alignLevelsButton, "arvAlignSpeakerLevelsButton", true);
}

void AurivaleAudioProcessorEditor::setUpRoomSizeControls()
{
    // Index 0, 1, 2 is X, Y, Z throughout roomSizeAxisLabels and roomSizeEditors.
    const char* const axes[] = { "X", "Y", "Z" };
    for (size_t i = 0; i < 3; ++i)
    {
        auto& label = roomSizeAxisLabels[i];
        label.setText (axes[i], juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centredRight);
        label.setFont (arv::fonts::bold (11.5f));

        auto& editor = roomSizeEditors[i];
        editor.setJustification (juce::Justification::centred);
        // At most five characters, drawn only from digits and the point. "12.50" fits, "123.45"
        // does not, and no minus sign can be typed.
        editor.setInputRestrictions (5, "0123456789.");
        setFlag (editor, "arvRoomDimensionEditor", true);
        // Selecting all on focus means the first keystroke replaces the shown size instead of
        // appending to it.
        editor.setSelectAllWhenFocused (true);
        // A fully transparent colour, so focus draws no outline around the box.
        editor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
        // Text editors take no font from the look-and-feel: without this they would look the
        // default face up in the system list, which may be empty.
        editor.setFont (arv::fonts::plain (13.0f));
        // The lambda holds a reference to an element of a std::array member. That element never
        // moves, so the reference stays valid for the editor's life. The focus-lost handler takes
        // no editor and deals with all three boxes.
        editor.onReturnKey = [this, &editor] { onRoomSizeReturnKey (editor); };
        editor.onFocusLost = [this] { onRoomSizeFocusLost(); };
    }

    // This slider has no parameter attachment: its position lives only in the window, and every
    // new window starts it at 0.5 on a 0 to 1 range in steps of 0.001.
    layoutDistanceSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    setFlag (layoutDistanceSlider, arv::styleProperty::overallDistanceSlider, true);
    layoutDistanceSlider.setRange (0.0, 1.0, 0.001);
    layoutDistanceSlider.setValue (0.5, juce::dontSendNotification);
    layoutDistanceSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // Each wheel notch would be a whole drag that moves every speaker and clears their alignment.
    layoutDistanceSlider.setScrollWheelEnabled (false);
    // Start and end bracket a drag (a click on the track sends both too), and the value handler
    // runs for each change in between.
    layoutDistanceSlider.onDragStart = [this] { onLayoutDistanceDragStart(); };
    layoutDistanceSlider.onValueChange = [this] { onLayoutDistanceChanged(); };
    layoutDistanceSlider.onDragEnd = [this] { onLayoutDistanceDragEnd(); };
}

void AurivaleAudioProcessorEditor::setUpComboBoxes()
{
    // IDs are index + 1 because ComboBox treats ID 0 as "nothing selected". The attachment selects
    // by item position, so position i must correspond to the parameter's i-th value.
    for (int i = 0; i < arv::numSpeakerLayouts; ++i)
        speakerLayoutBox.addItem (arv::speakerLayoutNames[(size_t) i], i + 1);

    for (int i = 0; i < arv::numRoomPresets; ++i)
        roomPresetBox.addItem (arv::roomPresets[(size_t) i].name, i + 1);

    // The six names follow the order of surfaceLabels and surfaceMaterialBoxes. The same index i
    // later reaches onSurfaceMaterialChanged.
    const char* const surfaceNames[] = { "Left wall", "Right wall", "Front wall", "Back wall", "Floor", "Ceiling" };
    for (size_t i = 0; i < surfaceLabels.size(); ++i)
    {
        surfaceLabels[i].setText (surfaceNames[i], juce::dontSendNotification);
        // These boxes have no attachment. Their IDs are material index + 1 rather than positions,
        // so material 0 is ID 1 whatever its place in the list.
        for (const auto& choice : AurivaleAudioProcessor::surfaceMaterialChoices)
            surfaceMaterialBoxes[i].addItem (choice.name, choice.materialIndex + 1);
    }
}

void AurivaleAudioProcessorEditor::setUpCameraControls()
{
    // The device list is read only here, so a camera connected later does not appear in this
    // window's box.
    cameraDevices = processor.listCameras();

    // Item k describes cameraDevices[k]. selectedCameraIndex maps the selected position back
    // through this vector, so the two must stay in step.
    for (size_t k = 0; k < cameraDevices.size(); ++k)
        cameraBox.addItem (arv::editorLayout::cameraItemText (cameraDevices[k]), (int) k + 1);

    if (cameraDevices.empty())
    {
        // Tracking can still be switched on from the Main page, with the platform's first camera.
        cameraBox.addItem ("No camera detected", 1);
        cameraBox.setEnabled (false);
        trackingPageToggle.setEnabled (false);
    }
    // ID 1 is the first camera, or the placeholder when there are none. It is set without a
    // notification, so onCameraChanged does not run.
    cameraBox.setSelectedId (1, juce::dontSendNotification);

    // The processor can already be tracking when the window opens, so the toggle starts from its
    // snapshot rather than off.
    trackingPageToggle.setToggleState (processor.getHeadTrackingSnapshot().cameraRunning, juce::dontSendNotification);
}

void AurivaleAudioProcessorEditor::setUpRouting()
{
    routingHintLabel.setText (arv::editorLayout::routingHint, juce::dontSendNotification);
    // false: the viewport does not own routingGrid, which is a member destroyed by the editor
    // itself.
    routingViewport.setViewedComponent (&routingGrid, false);
    // Both scroll bars appear only when the grid overflows. With no bar, scrolling in that
    // direction is not allowed.
    routingViewport.setScrollBarsShown (true, true, false, false);
    routingViewport.setScrollBarThickness (10);
}

void AurivaleAudioProcessorEditor::addPageControls()
{
    // Every page's controls join the surface now; setPage then hides those of the other pages.
    for (auto* c : std::initializer_list<juce::Component*> { &hostBusLabel,
                                                             &inputGainCaption,
                                                             &outputGainCaption,
                                                             &speakerLayoutCaption,
                                                             &hrtfStatusLabel,
                                                             &speakerInfo,
                                                             &speakerLayoutBox,
                                                             &recenterButton,
                                                             &resetSpeakersButton,
                                                             &trackingToggle,
                                                             &inputGainSlider,
                                                             &outputGainSlider,
                                                             &inputMeter,
                                                             &outputMeter,
                                                             &hrtfFileButton,
                                                             &routingHintLabel,
                                                             &autoMapButton,
                                                             &clearRoutingButton,
                                                             &resetRoutingButton,
                                                             &routingViewport,
                                                             &trackingPageToggle,
                                                             &cameraBox,
                                                             &trackingRecenterButton,
                                                             &diagnosticsLabel,
                                                             &cameraPreview,
                                                             &roomResponseGraph,
                                                             &topView,
                                                             &layoutDistanceSlider,
                                                             &alignLevelsButton,
                                                             &customMaterialsToggle,
                                                             &roomStatusLabel })
        contentComponent.addAndMakeVisible (c);

    // The static_casts give the conditional a common type. Each row adds its caption plus
    // whichever one control it has.
    for (const auto& row : attachedControls())
    {
        contentComponent.addAndMakeVisible (this->*row.caption);
        contentComponent.addAndMakeVisible (row.slider != nullptr ? static_cast<juce::Component&> (this->*row.slider)
                                                                  : static_cast<juce::Component&> (this->*row.comboBox));
    }

    for (size_t i = 0; i < 3; ++i)
    {
        contentComponent.addAndMakeVisible (roomSizeAxisLabels[i]);
        contentComponent.addAndMakeVisible (roomSizeEditors[i]);
    }

    for (size_t i = 0; i < surfaceLabels.size(); ++i)
    {
        contentComponent.addAndMakeVisible (surfaceLabels[i]);
        contentComponent.addAndMakeVisible (surfaceMaterialBoxes[i]);
    }
}

void AurivaleAudioProcessorEditor::createAttachments()
{
    // Slot i holds the attachment for row i. Each parameter id must name a parameter in
    // processor.parameters.
    for (size_t i = 0; i < attachments.size(); ++i)
    {
        const auto& row = attachedControls()[i];
        if (row.slider != nullptr)
            attachments[i].slider = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (
                processor.parameters, arv::parameterId (row.parameter), this->*row.slider);
        else
            attachments[i].comboBox = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (
                processor.parameters, arv::parameterId (row.parameter), this->*row.comboBox);
    }
}

void AurivaleAudioProcessorEditor::installHandlers()
{
    // The three sliders also have attachments, which set their values with notification, so host
    // changes reach this handler as well as user drags. Each slider also carries a role string
    // under a named property.
    const std::pair<juce::Slider*, const char*> graphControls[] = { { &roomModesSlider, "amount" },
                                                                    { &modeMaxFreqSlider, "maximumFrequency" },
                                                                    { &ambientSlider, "ambient" } };
    for (auto [slider, role] : graphControls)
    {
        setFlag (*slider, "arvRoomModeGraphControl", role);
        slider->onValueChange = [this] { onRoomModeControlChanged(); };
    }

    // The combo boxes act on the user's own picks only; changes from the host or the attachments
    // reach them as ordinary change messages and are not answered.
    speakerLayoutBox.onUserPick = [this] { onSpeakerLayoutChanged(); };
    roomPresetBox.onUserPick = [this] { onRoomPresetChanged(); };
    recenterButton.onClick = [this] { onRecenterClicked(); };
    resetSpeakersButton.onClick = [this] { onResetSpeakersClicked(); };
    alignLevelsButton.onClick = [this] { onAlignLevelsClicked(); };
    autoMapButton.onClick = [this] { onAutoMapClicked(); };
    clearRoutingButton.onClick = [this] { onClearRoutingClicked(); };
    resetRoutingButton.onClick = [this] { onResetRoutingClicked(); };
    trackingPageToggle.onClick = [this] { onTrackingPageToggleClicked(); };
    trackingToggle.onClick = [this] { onMainTrackingToggleClicked(); };
    cameraBox.onUserPick = [this] { onCameraChanged(); };
    trackingRecenterButton.onClick = [this] { onTrackingRecenterClicked(); };
    customMaterialsToggle.onClick = [this] { onCustomMaterialsToggled(); };
    // i is captured by value, so each box reports its own surface index in the surfaceNames order.
    for (int i = 0; i < (int) surfaceMaterialBoxes.size(); ++i)
        surfaceMaterialBoxes[(size_t) i].onUserPick = [this, i] { onSurfaceMaterialChanged (i); };
    // Coordinates typed in the speaker panel and drags in the top view both arrive as a speaker
    // index plus a new position.
    speakerInfo.onSpeakerEdited = [this] (int index, arv::Vec3 position) { onSpeakerCoordinatesEdited (index, position); };
    topView.onSpeakerMoved = [this] (int index, arv::Vec3 position) { onTopViewSpeakerMoved (index, position); };
    // The screen point lets the speaker menu open where the right-click happened.
    topView.onSpeakerMenuRequested = [this] (int index, juce::Point<int> screen) { onTopViewSpeakerRightClicked (index, screen); };
    savePresetButton.onClick = [this] { onSavePresetClicked(); };
    loadPresetButton.onClick = [this] { onLoadPresetClicked(); };
}

void AurivaleAudioProcessorEditor::styleRotarySlider (juce::Slider& slider, const juce::String& suffix)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    // JUCE measures angles clockwise from twelve o'clock, so the arc runs from 225° (about half
    // past seven) through the top to 495°, i.e. 135° (about half past four). That is a 270° sweep
    // with a 90° gap at the bottom. The true stops drags at either end instead of wrapping.
    slider.setRotaryParameters (juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
    // The value box under the knob is editable (not read-only) and 72 x 20 pixels.
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 72, 20);
    slider.setTextValueSuffix (suffix);
}

juce::Font AurivaleAudioProcessorEditor::makeTitleFont (float height) { return arv::fonts::bold (height).withExtraKerningFactor (0.015f); }

void AurivaleAudioProcessorEditor::setAccentColour (juce::Component& component, juce::uint32 argb)
{
    // var has no unsigned 32-bit type, and an int would turn any ARGB value above 0x7fffffff
    // negative. int64 keeps the value intact.
    component.getProperties().set (arv::styleProperty::accent, (juce::int64) argb);
}

// Returns the device's own index, not the box position: the second item gives
// cameraDevices[1].index. With no cameras the vector is empty, so every position fails the bound
// and the result is 0.
int AurivaleAudioProcessorEditor::selectedCameraIndex() const
{
    const auto i = cameraBox.getSelectedItemIndex();
    if (i < 0 || i >= (int) cameraDevices.size())
        return 0;
    return cameraDevices[(size_t) i].index;
}

//==============================================================================
void AurivaleAudioProcessorEditor::toggleAboutPanel()
{
    // Closing destroys the panel outright; the next call builds a fresh one.
    if (aboutPanel != nullptr)
    {
        aboutPanel.reset();
        return;
    }

    aboutPanel = std::make_unique<arv::AboutAurivaleComponent>();
    setFlag (*aboutPanel, "arvAboutPanel", true);
    // Placement is computed once from contentComponent's size at the moment of opening.
    aboutPanel->setBounds (arv::AboutAurivaleComponent::placementIn (contentComponent.getWidth(), contentComponent.getHeight()));
    contentComponent.addAndMakeVisible (*aboutPanel);
    // Brings the panel above every other child and asks for keyboard focus.
    aboutPanel->toFront (true);
}

void AurivaleAudioProcessorEditor::mouseDown (const juce::MouseEvent& e)
{
    // Because the editor listens to all nested children, eventComponent is the innermost component
    // that was clicked.
    auto* clicked = e.eventComponent;
    // isParentOf is false for a null component, so a null click counts as outside everything.
    const auto isInside = [clicked] (const juce::Component& c) { return clicked == &c || c.isParentOf (clicked); };

    if (aboutPanel != nullptr)
    {
        // A click inside the open panel keeps it open and skips the focus handling below.
        if (isInside (*aboutPanel))
            return;

        // A click on the title is left to the title, which toggles the panel when the button comes up.
        if (! isInside (titleLabel))
            aboutPanel.reset();
    }

    // A click anywhere in the speaker panel never takes focus away here, not even from a room-size
    // box.
    if (isInside (speakerInfo))
        return;

    // A click anywhere but on another text editor ends typing in a room-size box or in the speaker
    // panel: losing the focus commits what was typed.
    const bool clickedTextEditor = dynamic_cast<juce::TextEditor*> (clicked) != nullptr ||
                                   (clicked != nullptr && clicked->findParentComponentOfClass<juce::TextEditor>() != nullptr);
    // With nothing focused there is no typing to end.
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (clickedTextEditor || focused == nullptr)
        return;

    // Typing means focus sits inside the speaker panel, or on or inside a room-size box. For
    // example, focus in the Y box plus a click on a slider gives the focus away, and the
    // focus-lost handler then commits the size. Focus on some other control is left untouched.
    bool typing = speakerInfo.isParentOf (focused);
    for (auto& editor : roomSizeEditors)
        typing = typing || focused == &editor || editor.isParentOf (focused);

    if (typing)
        focused->giveAwayKeyboardFocus();
}

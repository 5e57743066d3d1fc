// What the controls do. Controls attached to a parameter change it through the attachment; the
// handlers here run beside it and call the processor's operations. Every handler runs on the
// message thread and none waits for the audio thread. Handlers that change what the window shows
// end with a direct refresh, so the window never lags a tick behind the user.

#include "AurivaleAudioProcessorEditor.h"

#include "ParameterIds.h"
#include "ui/EditorActions.h"

namespace actions = arv::editorActions;

void AurivaleAudioProcessorEditor::onTitleClicked() { toggleAboutPanel(); }

void AurivaleAudioProcessorEditor::onPageTabClicked (int page) { setPage (page); }

//==============================================================================
// Room size: only the boxes the user typed into are applied, so a dimension the host changed
// meanwhile is kept. A box holds typing when its text is not the one the window last wrote.

void AurivaleAudioProcessorEditor::onRoomSizeReturnKey (juce::TextEditor& editor)
{
    commitRoomDimensions();
    editor.selectAll();
}

void AurivaleAudioProcessorEditor::onRoomSizeFocusLost() { commitRoomDimensions(); }

void AurivaleAudioProcessorEditor::showRoomSize (size_t axis, float metres)
{
    roomSizeTextsShown[axis] = actions::roomDimensionText (metres);
    roomSizeEditors[axis].setText (roomSizeTextsShown[axis], false);
}

void AurivaleAudioProcessorEditor::commitRoomDimensions()
{
    const auto box = processor.getRoomBox();
    const std::array<float, 3> current { box.maxX - box.minX, box.maxY - box.minY, box.maxZ - box.minZ };
    auto values = current;
    std::array<bool, 3> typed {};

    for (size_t i = 0; i < values.size(); ++i)
    {
        typed[i] = roomSizeEditors[i].getText() != roomSizeTextsShown[i];
        if (typed[i])
            values[i] = actions::roomDimensionFromText (roomSizeEditors[i].getText(), current[i]);
    }

    if (values != current)
    {
        processor.setRoomDimensions (values[0], values[1], values[2]);
        markRoomModeGraphDirty();
    }

    for (size_t i = 0; i < values.size(); ++i)
        if (typed[i])
            showRoomSize (i, values[i]);
}

//==============================================================================
// Overall distance: each value moves the speakers from where they stood when the drag began.

void AurivaleAudioProcessorEditor::onLayoutDistanceDragStart() { captureSpeakerPositions(); }

void AurivaleAudioProcessorEditor::onLayoutDistanceChanged() { applyLayoutDistance(); }

void AurivaleAudioProcessorEditor::onLayoutDistanceDragEnd()
{
    capturedSpeakerPositions.clear();
    layoutDistanceSlider.setValue (actions::overallDistanceRest, juce::dontSendNotification);
    timerCallback();
}

void AurivaleAudioProcessorEditor::captureSpeakerPositions()
{
    capturedSpeakerPositions.clear();
    for (const auto& speaker : processor.getSpeakerLayout().speakers)
        capturedSpeakerPositions.push_back (speaker.position);
}

void AurivaleAudioProcessorEditor::applyLayoutDistance()
{
    if (capturedSpeakerPositions.empty())
        captureSpeakerPositions();
    if (capturedSpeakerPositions.empty())
        return;

    const auto v = (float) layoutDistanceSlider.getValue();
    if (std::abs (v - actions::overallDistanceRest) <= actions::overallDistanceRestTolerance)
        return;

    processor.setSpeakerPositions (
        actions::overallDistancePositions (capturedSpeakerPositions, processor.getListenerPose().position, processor.getRoomBox(), v));
    markRoomModeGraphDirty();
}

//==============================================================================
// Room and layout choices: the combo boxes report only the user's own picks (ArvComboBox).

void AurivaleAudioProcessorEditor::onRoomModeControlChanged()
{
    markRoomModeGraphDirty();
    refreshRoomModeGraph (false);
}

void AurivaleAudioProcessorEditor::onSpeakerLayoutChanged()
{
    const auto index = speakerLayoutBox.getSelectedItemIndex();
    if (index < 0)
        return;

    processor.setSpeakerLayout (juce::jmin (index, arv::numSpeakerLayouts - 1));
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onRoomPresetChanged()
{
    const auto index = roomPresetBox.getSelectedItemIndex();
    if (index < 0)
        return;

    processor.setRoomPreset (juce::jmin (index, arv::numRoomPresets - 1));
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onCustomMaterialsToggled()
{
    processor.setCustomRoomMaterialsEnabled (customMaterialsToggle.getToggleState());
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onSurfaceMaterialChanged (int surface)
{
    const auto& box = surfaceMaterialBoxes[(size_t) surface];
    const auto id = box.getSelectedId();
    if (id <= 0)
        return;

    int material = 0;
    for (const auto& choice : AurivaleAudioProcessor::surfaceMaterialChoices)
        if (choice.materialIndex == id - 1)
            material = choice.materialIndex;

    processor.setSurfaceMaterial (surface, material);
    markRoomModeGraphDirty();
    timerCallback();
}

//==============================================================================
// Speakers and routing

void AurivaleAudioProcessorEditor::onResetSpeakersClicked()
{
    processor.resetSpeakersToLayout();
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onAlignLevelsClicked()
{
    processor.alignSpeakerLevelsAndDelays();
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onAutoMapClicked()
{
    processor.autoMapRouting();
    routingGrid.refresh();
}

void AurivaleAudioProcessorEditor::onClearRoutingClicked()
{
    processor.clearRouting();
    routingGrid.refresh();
}

void AurivaleAudioProcessorEditor::onResetRoutingClicked()
{
    processor.resetRouting();
    routingGrid.refresh();
}

void AurivaleAudioProcessorEditor::onSpeakerCoordinatesEdited (int index, arv::Vec3 position)
{
    processor.setSpeakerPosition (index, position);
    markRoomModeGraphDirty();
    timerCallback();
}

void AurivaleAudioProcessorEditor::onTopViewSpeakerMoved (int index, arv::Vec3 position) { onSpeakerCoordinatesEdited (index, position); }

void AurivaleAudioProcessorEditor::onTopViewSpeakerRightClicked (int index, juce::Point<int>)
{
    auto& matrix = processor.getRoutingMatrix();
    const auto inputs = matrix.getInputCount();
    const auto ticked = processor.getSpeakerInputChannel (index);

    juce::PopupMenu menu;
    menu.setLookAndFeel (&lookAndFeel);
    for (int k = 0; k < inputs; ++k)
        menu.addItem (k + 1, "Input " + juce::String (k + 1), true, k == ticked);

    // At the pointer as it is now: the view's position may be from before the window moved.
    const auto pointer = juce::Desktop::getMousePosition();
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&topView).withTargetScreenArea ({ pointer.x, pointer.y, 0, 0 }),
                        speakerInputMenuHandler (index));
}

std::function<void (int)> AurivaleAudioProcessorEditor::speakerInputMenuHandler (int speaker)
{
    return [safeThis = juce::Component::SafePointer<AurivaleAudioProcessorEditor> (this), speaker] (int result)
    {
        if (safeThis != nullptr)
            safeThis->onSpeakerInputChosen (speaker, result);
    };
}

void AurivaleAudioProcessorEditor::onSpeakerInputChosen (int speaker, int result)
{
    if (result <= 0)
        return;

    if (speaker >= 0 && speaker < (int) processor.getSpeakerLayout().speakers.size())
        processor.setSpeakerInputChannel (speaker, result - 1);

    routingGrid.refresh();
    timerCallback();
}

//==============================================================================
// Head tracking

void AurivaleAudioProcessorEditor::onRecenterClicked() { processor.requestRecenter(); }

void AurivaleAudioProcessorEditor::onTrackingRecenterClicked() { processor.requestRecenter(); }

void AurivaleAudioProcessorEditor::onTrackingPageToggleClicked()
{
    processor.setHeadTrackingEnabled (trackingPageToggle.getToggleState(), selectedCameraIndex());
}

void AurivaleAudioProcessorEditor::onMainTrackingToggleClicked()
{
    processor.setHeadTrackingEnabled (trackingToggle.getToggleState(), selectedCameraIndex());
    trackingPageToggle.setToggleState (trackingToggle.getToggleState(), juce::dontSendNotification);
}

void AurivaleAudioProcessorEditor::onCameraChanged()
{
    // While tracking is off the choice only waits for the switch.
    if (trackingPageToggle.getToggleState())
        processor.restartHeadTracking (selectedCameraIndex());
}

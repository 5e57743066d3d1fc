// The window's 16 ms refresh: it copies the processor's and the tracker's state into the controls
// and views. It writes every control without a change message, so polling never triggers a control
// action or changes a parameter, a route or a speaker.

#include "AurivaleAudioProcessorEditor.h"

#include "ParameterIds.h"
#include "ui/EditorActions.h"

namespace refresh = arv::editorRefresh;

namespace
{
// The button text also tells refreshStatusTexts which state the button shows now.
const char* const unloadSofaText = "Unload SOFA";
const char* const loadSofaText = "Load SOFA";
const char* const unloadSofaTip = "Unload the external SOFA and restore the built-in HRTF";
const char* const loadSofaTip = "Load an external SOFA HRTF file";

// This is true when the focused component is c or any of its descendants. It keeps the room-size
// editors from being overwritten while someone types in them.
bool hasFocusWithin (const juce::Component& c)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    return focused != nullptr && (focused == &c || c.isParentOf (focused));
}
} // namespace

void AurivaleAudioProcessorEditor::timerCallback()
{
    // This runs on every tick, but it does no work after the first tick that has a peer.
    chooseRenderer();
    // The routing grid is polled only while its page is showing.
    if (currentPage == routingPage)
        routingGrid.refresh();

    refreshStatusTexts();
    refreshRoomMaterials();
    // periodic = true lets the throttle skip this tick's computation.
    refreshRoomModeGraph (true);
    refreshMeters();

    // A single snapshot is taken, so the room view and the tracking controls show the same moment.
    const auto tracking = processor.getHeadTrackingSnapshot();
    refreshRoomAndSpeakers (tracking);
    refreshTracking (tracking);
}

void AurivaleAudioProcessorEditor::chooseRenderer()
{
    if (rendererChosen)
        return;

    auto* peer = getPeer();
    // There is no peer before the window is on screen; the next tick tries again.
    if (peer == nullptr)
        return;

    // Decided once per window: a platform that does not offer the renderer will not offer it later.
    rendererChosen = true;
    // indexOf gives −1 when the platform offers no such engine. In that case nothing changes and
    // the flag still stays set.
    const auto index = peer->getAvailableRenderingEngines().indexOf ("Direct2D");
    if (index >= 0 && index != peer->getCurrentRenderingEngine())
    {
        peer->setCurrentRenderingEngine (index);
        // The repaint redraws the whole window with the newly selected engine.
        repaint();
    }
}

// While the popup is open, the box is left alone, so the list being chosen from does not change
// under the pointer.
bool AurivaleAudioProcessorEditor::mayRewrite (const juce::ComboBox& box) { return ! box.isPopupActive(); }

//==============================================================================
void AurivaleAudioProcessorEditor::refreshStatusTexts()
{
    presetNameLabel.setText (processor.getPresetName(), juce::dontSendNotification);
    hostBusLabel.setText (processor.getIoDiagnosticsText(), juce::dontSendNotification);

    const auto external = processor.hasExternalHrtfFile();
    // The text is compared first, so an unchanged label is not set again on every tick.
    if (hrtfFileButton.getButtonText() != (external ? unloadSofaText : loadSofaText))
        hrtfFileButton.setButtonText (external ? unloadSofaText : loadSofaText);
    hrtfFileButton.setTooltip (external ? unloadSofaTip : loadSofaTip);

    hrtfStatusLabel.setText (processor.getHrtfStatusText(), juce::dontSendNotification);
    roomStatusLabel.setText (processor.getRoomStatusText(), juce::dontSendNotification);
}

void AurivaleAudioProcessorEditor::refreshRoomMaterials()
{
    const auto custom = processor.isCustomRoomMaterialsEnabled();
    const auto active = processor.getActiveRoomMaterials(); // the preset itself while custom is off
    customMaterialsToggle.setToggleState (custom, juce::dontSendNotification);

    // The selection is left as it is while the preset list is open.
    if (mayRewrite (roomPresetBox))
    {
        if (custom)
        {
            // setText repaints even when nothing changes; the window is drawn in software.
            if (roomPresetBox.getSelectedId() != 0 || roomPresetBox.getText() != "Custom")
                roomPresetBox.setText ("Custom", juce::dontSendNotification);
        }
        else if (roomPresetBox.getSelectedId() == 0)
            // After custom goes off the box shows the preset in use again, not a stale "Custom".
            roomPresetBox.setSelectedId ((int) active.index + 1, juce::dontSendNotification);
    }

    const auto& materials = active.materials;
    // materials is indexed by box position, so it must hold at least one entry per box.
    for (size_t i = 0; i < surfaceMaterialBoxes.size(); ++i)
    {
        auto id = 1; // wood: also what a surface of a material no custom surface may use is shown as
        // Combo ids are material index + 1, because id 0 means "no selection". For example,
        // materials[i] == 3 matches a choice with index 3 and gives id 4. A value that matches no
        // choice keeps id 1.
        for (const auto& choice : AurivaleAudioProcessor::surfaceMaterialChoices)
            if (choice.materialIndex == materials[i])
                id = choice.materialIndex + 1;

        if (mayRewrite (surfaceMaterialBoxes[i]))
            surfaceMaterialBoxes[i].setSelectedId (id, juce::dontSendNotification);
    }
}

void AurivaleAudioProcessorEditor::refreshMeters()
{
    // Peaks since the last tick, so a single loud block between two ticks still shows.
    const auto peaks = processor.takeMeterPeaks();
    // Each meter gets the left and right peaks of its own side.
    inputMeter.setLevels (peaks.inputLeft, peaks.inputRight);
    outputMeter.setLevels (peaks.outputLeft, peaks.outputRight);
}

void AurivaleAudioProcessorEditor::refreshRoomAndSpeakers (const arv::HeadTrackingSnapshot& tracking)
{
    const auto box = processor.getRoomBox();
    const auto listener = processor.getListenerPose().position;
    const auto layout = processor.getSpeakerLayout();

    // An invalid box is replaced only for drawing. The size editors below still show the raw
    // extents.
    topView.setRoomBox (arv::isValidRoomBox (box) ? box : arv::fallbackRoomBox);
    topView.setListenerPosition (listener);
    speakerInfo.setLayout (layout, listener);

    bool typing = false;
    for (auto& editor : roomSizeEditors)
        typing = typing || hasFocusWithin (editor);

    // Until focus leaves every size editor, the typed text is kept in all of them.
    if (! typing)
    {
        // extents is indexed by editor position, so there can be at most three editors.
        const float extents[] = { box.maxX - box.minX, box.maxY - box.minY, box.maxZ - box.minZ };
        for (size_t i = 0; i < roomSizeEditors.size(); ++i)
            showRoomSize (i, extents[i]);
    }

    // headMarker combines the room-placed listener, the tracking snapshot and the box into the
    // head's drawn position and yaw.
    const auto head = refresh::headMarker (listener, tracking, box);
    topView.setSpeakers (layout, head.position, head.yaw, tracking.cameraRunning);
}

void AurivaleAudioProcessorEditor::refreshTracking (const arv::HeadTrackingSnapshot& tracking)
{
    // Both toggles mirror the same tracking state without sending notifications.
    trackingToggle.setToggleState (tracking.trackingEnabled, juce::dontSendNotification);
    trackingPageToggle.setToggleState (tracking.trackingEnabled, juce::dontSendNotification);

    cameraPreview.setFrame (processor.getCameraPreviewImage(), tracking.overlay, tracking.cameraRunning);
    diagnosticsLabel.setText (refresh::diagnosticsText (processor.getHeadTrackingStatusText(), tracking, processor.getPoseUpdateStatus()),
                              juce::dontSendNotification);
}

//==============================================================================
refresh::RoomGraphInputs AurivaleAudioProcessorEditor::currentRoomGraphInputs() const
{
    const auto box = processor.getRoomBox();
    // The order is modes, max frequency, ambient, then the three room extents. This same array is
    // what the throttle compares.
    return { (float) roomModesSlider.getValue(),
             (float) modeMaxFreqSlider.getValue(),
             (float) ambientSlider.getValue(),
             box.maxX - box.minX,
             box.maxY - box.minY,
             box.maxZ - box.minZ };
}

void AurivaleAudioProcessorEditor::refreshRoomModeGraph (bool periodic)
{
    const auto inputs = currentRoomGraphInputs();
    // The comparison is against the inputs of the last graph actually computed, not the last tick.
    const auto changed = refresh::RoomGraphThrottle::differ (inputs, lastRoomModeGraphInputs);
    const auto now = juce::Time::getMillisecondCounterHiRes() / 1000.0;

    // The throttle weighs page visibility, whether this is a periodic call, the dirty flag,
    // changed inputs and the seconds since the last computation.
    if (! refresh::RoomGraphThrottle::shouldCompute (currentPage == virtualRoomPage, periodic, roomModeGraphDirty, changed, now,
                                                     lastRoomModeGraphSeconds))
        return;

    // The order passed is modes, ambient, max frequency, which is not the order the inputs are
    // stored in.
    roomResponseGraph.setData (processor.computeRoomResponse (inputs[0], inputs[2], inputs[1]));
    ++roomModeGraphComputations;
    roomModeGraphDirty = false;
    // This is stored only after a computation, so skipped ticks keep comparing against what the
    // graph shows.
    lastRoomModeGraphInputs = inputs;
    lastRoomModeGraphSeconds = now;
}

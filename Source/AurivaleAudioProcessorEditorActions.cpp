// What the controls do, and the window's periodic refresh.
//
// Only the title and the page tabs act so far. Every other handler below is a placeholder that
// deliberately does nothing yet: the controls attached to parameters already change them through
// their attachments, and this window is not yet the one the host gets (createEditor still returns
// the generic editor). Each placeholder is marked "Not wired yet".

#include "AurivaleAudioProcessorEditor.h"

void AurivaleAudioProcessorEditor::onTitleClicked() { toggleAboutPanel(); }

void AurivaleAudioProcessorEditor::onPageTabClicked (int page) { setPage (page); }

// Not wired yet: copies processor and tracker state into the labels, meters and views.
void AurivaleAudioProcessorEditor::timerCallback() {}

// Not wired yet: recomputes the room-response graph when its inputs change.
void AurivaleAudioProcessorEditor::refreshRoomModeGraph (bool) {}

// Not wired yet (each of the following).
void AurivaleAudioProcessorEditor::onRoomSizeReturnKey (juce::TextEditor&) {}
void AurivaleAudioProcessorEditor::onRoomSizeFocusLost() {}
void AurivaleAudioProcessorEditor::onLayoutDistanceDragStart() {}
void AurivaleAudioProcessorEditor::onLayoutDistanceChanged() {}
void AurivaleAudioProcessorEditor::onLayoutDistanceDragEnd() {}
void AurivaleAudioProcessorEditor::onRoomModeControlChanged() {}
void AurivaleAudioProcessorEditor::onSpeakerLayoutChanged() {}
void AurivaleAudioProcessorEditor::onRoomPresetChanged() {}
void AurivaleAudioProcessorEditor::onRecenterClicked() {}
void AurivaleAudioProcessorEditor::onResetSpeakersClicked() {}
void AurivaleAudioProcessorEditor::onAlignLevelsClicked() {}
void AurivaleAudioProcessorEditor::onAutoMapClicked() {}
void AurivaleAudioProcessorEditor::onClearRoutingClicked() {}
void AurivaleAudioProcessorEditor::onResetRoutingClicked() {}
void AurivaleAudioProcessorEditor::onTrackingPageToggleClicked() {}
void AurivaleAudioProcessorEditor::onMainTrackingToggleClicked() {}
void AurivaleAudioProcessorEditor::onCameraChanged() {}
void AurivaleAudioProcessorEditor::onTrackingRecenterClicked() {}
void AurivaleAudioProcessorEditor::onCustomMaterialsToggled() {}
void AurivaleAudioProcessorEditor::onSurfaceMaterialChanged (int) {}
void AurivaleAudioProcessorEditor::onSpeakerCoordinatesEdited (int, arv::Vec3) {}
void AurivaleAudioProcessorEditor::onTopViewSpeakerMoved (int, arv::Vec3) {}
void AurivaleAudioProcessorEditor::onTopViewSpeakerRightClicked (int, juce::Point<int>) {}
void AurivaleAudioProcessorEditor::onSpeakerInputChosen (int, int) {}
void AurivaleAudioProcessorEditor::onSavePresetClicked() {}
void AurivaleAudioProcessorEditor::onLoadPresetClicked() {}
void AurivaleAudioProcessorEditor::onSofaButtonClicked() {}

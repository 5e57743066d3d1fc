// The preset and SOFA file dialogs. Each dialog runs asynchronously; its result handler forwards
// the chosen file to a handler here only while the window still exists, so a dialog left open
// when the host closes the window does nothing.

#include "AurivaleAudioProcessorEditor.h"

#include "ui/EditorActions.h"

namespace actions = arv::editorActions;

namespace
{
const char* const presetPattern = "*.arvpreset";
const char* const saveFailedTitle = "Preset save failed";
const char* const loadFailedTitle = "Preset load failed";

constexpr int saveFlags =
    juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles | juce::FileBrowserComponent::warnAboutOverwriting;
constexpr int openFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

void launch (juce::FileChooser& chooser, int flags, std::function<void (const juce::File&)> handler)
{
    chooser.launchAsync (flags, [handler = std::move (handler)] (const juce::FileChooser& c) { handler (c.getResult()); });
}
} // namespace

void AurivaleAudioProcessorEditor::setWarningSink (WarningSink sink)
{
    if (sink == nullptr)
        sink = [] (const juce::String& title, const juce::String& message)
        { juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message); };
    warningSink = std::move (sink);
}

void AurivaleAudioProcessorEditor::showWarning (const juce::String& title, const juce::String& message) { warningSink (title, message); }

std::function<void (const juce::File&)>
AurivaleAudioProcessorEditor::fileHandler (void (AurivaleAudioProcessorEditor::*handler) (const juce::File&))
{
    return [safeThis = juce::Component::SafePointer<AurivaleAudioProcessorEditor> (this), handler] (const juce::File& file)
    {
        if (safeThis != nullptr)
            ((*safeThis).*handler) (file);
    };
}

//==============================================================================
// Presets

juce::File AurivaleAudioProcessorEditor::initialPresetSaveFile() const
{
    const auto folder = actions::presetFolder (juce::File::getSpecialLocation (juce::File::userDocumentsDirectory),
                                               juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    return actions::initialPresetFile (processor.getPresetName(), folder);
}

void AurivaleAudioProcessorEditor::onSavePresetClicked()
{
    presetFileChooser = std::make_unique<juce::FileChooser> ("Save Aurivale preset", initialPresetSaveFile(), presetPattern);
    launch (*presetFileChooser, saveFlags, fileHandler (&AurivaleAudioProcessorEditor::onPresetSaveFileChosen));
}

void AurivaleAudioProcessorEditor::onPresetSaveFileChosen (const juce::File& chosen)
{
    if (chosen.getFullPathName().isEmpty())
        return;

    const auto file = actions::presetFileForSave (chosen);
    juce::String error;

    // The dialog asked about overwriting the name it returned, not the one completed here.
    if (file != chosen && file.exists())
        showWarning (saveFailedTitle, file.getFileName() + " already exists. Choose it in the dialog to replace it.");
    else if (! processor.savePresetFile (file, error))
        showWarning (saveFailedTitle, error);

    timerCallback();
}

void AurivaleAudioProcessorEditor::onLoadPresetClicked()
{
    presetFileChooser = std::make_unique<juce::FileChooser> ("Load Aurivale preset", juce::File(), presetPattern);
    launch (*presetFileChooser, openFlags, fileHandler (&AurivaleAudioProcessorEditor::onPresetLoadFileChosen));
}

void AurivaleAudioProcessorEditor::onPresetLoadFileChosen (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    juce::String error;
    if (! processor.loadPresetFile (file, error))
        showWarning (loadFailedTitle, error);

    // The preset may bring another routing, other speakers and another room.
    routingGrid.updateSize();
    resized();
    timerCallback();
}

//==============================================================================
// SOFA

void AurivaleAudioProcessorEditor::onSofaButtonClicked()
{
    if (processor.hasExternalHrtfFile())
    {
        processor.useBuiltInHrtf();
        hrtfFileButton.setButtonText ("Load SOFA");
        hrtfFileButton.setTooltip ("Load an external SOFA HRTF file");
        return;
    }

    sofaFileChooser = std::make_unique<juce::FileChooser> ("Select a SimpleFreeFieldHRIR SOFA file", juce::File(), "*.sofa");
    launch (*sofaFileChooser, openFlags, fileHandler (&AurivaleAudioProcessorEditor::onSofaFileChosen));
}

void AurivaleAudioProcessorEditor::onSofaFileChosen (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    // Loading, success and errors show in the HRTF status; a choice made before the host prepared
    // the plug-in waits there for the preparation.
    processor.chooseHrtfFile (file);
    timerCallback();
}

// The preset and SOFA dialogs' result handlers, given the files a dialog would return.

#include "EditorTestAccess.h"
#include "ParameterIds.h"
#include "processor/ProcessorTestSupport.h"
#include "support/SofaFixture.h"
#include "support/StateBlob.h"

#include <gtest/gtest.h>

using P = arv::Parameter;

namespace
{
// Each test gets a fresh processor, a window made by makeWindow with no cameras, an access object
// over that window, and its own temporary folder. Members are built in declaration order, so the
// editor already exists when the constructor body installs the warning sink.
struct DialogFixture : ::testing::Test
{
    DialogFixture()
    {
        // Warnings the window would show are collected as "title: message" instead, so a test can
        // compare the whole text, for example "Preset save failed: The preset file could not be
        // written.".
        editor->setWarningSink ([this] (const juce::String& title, const juce::String& message) { warnings.add (title + ": " + message); });
        folder.createDirectory();
    }

    ~DialogFixture() override
    {
        // One test makes a read-only subfolder, so write access is restored through the whole tree
        // before the recursive delete.
        folder.setReadOnly (false, true);
        folder.deleteRecursively();
    }

    // Creates or overwrites a named file in the test folder and returns it, so cases can build
    // their input files inline.
    juce::File write (const juce::String& name, const juce::String& text) const
    {
        auto file = folder.getChildFile (name);
        file.replaceWithText (text);
        return file;
    }

    // The processor's current state, in the form a preset file is compared with and used to prove
    // that a refused action changed nothing.
    juce::MemoryBlock stateBlob()
    {
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return blob;
    }

    // One folder per test: ctest runs the tests of this fixture in parallel processes.
    const juce::File folder =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-window-dialogs-" + juce::Uuid().toString());
    juce::StringArray warnings;
    AurivaleAudioProcessor processor;
    std::unique_ptr<AurivaleAudioProcessorEditor> editor = arv::test::makeWindow (processor, std::vector<arv::CameraDeviceInfo> {});
    EditorTestAccess access { *editor };
};
} // namespace

// The written name gains ".arvpreset" unless it already ends with it, in any letter case, and the
// name shown is the written file without that extension: "take.txt" becomes "take.txt.arvpreset"
// and shows "take.txt".
TEST_F (DialogFixture, SaveWritesThePresetFileAndTakesItsName)
{
    struct Case
    {
        const char* chosen;
        const char* written;
        const char* name;
    };
    const Case cases[] = {
        { "mix", "mix.arvpreset", "mix" },
        { "take.txt", "take.txt.arvpreset", "take.txt" },
        { "Mix.ARVPRESET", "Mix.ARVPRESET", "Mix" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        // saveResult gives the handler the save dialog would call; it is called directly with the
        // chosen file.
        access.saveResult() (folder.getChildFile (c.chosen));
        const auto file = folder.getChildFile (c.written);
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (access.presetNameText(), c.name);

        juce::MemoryBlock saved;
        file.loadFileAsData (saved);
        EXPECT_EQ (saved, stateBlob());
    }
    // Three distinct files show that no case overwrote another.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 3);
    EXPECT_TRUE (warnings.isEmpty()) << warnings.joinIntoString ("\n");

    // A cancelled dialog does nothing.
    access.saveResult() (juce::File());
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 3);
}

TEST_F (DialogFixture, SaveNeverReplacesAFileTheDialogDidNotAskAbout)
{
    // The dialog asked about "mix" (which does not exist), but the name it completes does.
    const auto existing = write ("mix.arvpreset", "keep me");
    // The dialog only confirmed "mix", so the completed name "mix.arvpreset", which exists, is
    // refused with a warning and the shown name stays "default".
    access.saveResult() (folder.getChildFile ("mix"));
    EXPECT_EQ (existing.loadFileAsString(), "keep me");
    ASSERT_EQ (warnings.size(), 1);
    EXPECT_TRUE (warnings[0].startsWith ("Preset save failed: mix.arvpreset already exists.")) << warnings[0];
    EXPECT_EQ (access.presetNameText(), "default");

    // Chosen by its full name, the dialog asked: it is replaced.
    access.saveResult() (existing);
    EXPECT_NE (existing.loadFileAsString(), "keep me");
    EXPECT_EQ (warnings.size(), 1);
}

TEST_F (DialogFixture, SaveThatCannotWriteWarnsAndKeepsTheName)
{
    // A "folder" that is a plain file cannot hold a preset, whoever runs the test (root writes into read-only folders).
    const auto notAFolder = write ("plain", "x");
    // A child of a regular file cannot be created, so writing fails with the generic message.
    access.saveResult() (notAFolder.getChildFile ("mix"));
    EXPECT_EQ (warnings.joinIntoString ("\n"), "Preset save failed: The preset file could not be written.");
    EXPECT_EQ (access.presetNameText(), "default");
    EXPECT_EQ (processor.getPresetName(), "default");

    // A read-only folder, where the user running the test cannot write into one.
    const auto readOnly = folder.getChildFile ("locked");
    readOnly.createDirectory();
    readOnly.setReadOnly (true);
    // Where the current user can still write into the locked folder (as root can), this half of
    // the test is skipped.
    if (! readOnly.hasWriteAccess())
    {
        warnings.clear();
        access.saveResult() (readOnly.getChildFile ("mix"));
        EXPECT_EQ (warnings.joinIntoString ("\n"), "Preset save failed: The preset file could not be written.");
        EXPECT_EQ (processor.getPresetName(), "default");
    }
}

TEST_F (DialogFixture, LoadAppliesAGoodPresetAndRefusesOthers)
{
    // A good preset: another room and layout, saved by the window.
    arv::test::setParameter (processor, arv::parameterId (P::roomWidthMetres), 4.0f);
    access.speakerLayoutBox().applyUserPick (3); // 7.1
    access.saveResult() (folder.getChildFile ("room"));
    const auto saved = stateBlob();
    arv::test::setParameter (processor, arv::parameterId (P::roomWidthMetres), 9.0f);
    access.speakerLayoutBox().applyUserPick (1);
    processor.setPresetName ("other");

    juce::File oversized = folder.getChildFile ("huge.arvpreset");
    {
        juce::FileOutputStream out (oversized);
        ASSERT_TRUE (out.openedOk());
        // Writing one byte at offset maxPresetFileBytes makes the file maxPresetFileBytes + 1
        // bytes long, one byte more than the limit.
        out.setPosition (AurivaleAudioProcessor::maxPresetFileBytes);
        out.writeByte (1);
    }

    // A state nested thirty thousand levels deep (210 kB), whose parse would overflow the stack.
    const auto deep = folder.getChildFile ("deep.arvpreset");
    const auto deepBlob = arv::test::stateBlobOfText ("<ARV_STATE>" + juce::String::repeatedString ("<a>", 30000) +
                                                      juce::String::repeatedString ("</a>", 30000) + "</ARV_STATE>");
    ASSERT_TRUE (deep.replaceWithData (deepBlob.getData(), deepBlob.getSize()));

    struct Case
    {
        juce::File file;
        const char* warning; // nullptr: no warning
    };
    // Every refused case must leave the state byte-for-byte unchanged. A null warning means the
    // joined warning text must be empty.
    const Case refused[] = {
        { write ("notes.txt", "just text"), "Preset load failed: This is not a Aurivale preset file." },
        { deep, "Preset load failed: This is not a Aurivale preset file." },
        { write ("empty.arvpreset", ""), "Preset load failed: This is not a Aurivale preset file." },
        { oversized, "Preset load failed: The selected preset file could not be read." },
        { folder, nullptr },                           // a folder: nothing at all
        { folder.getChildFile ("vanished"), nullptr }, // a vanished file: nothing at all
        { juce::File(), nullptr },                     // cancelled
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.file.getFullPathName());
        const auto before = stateBlob();
        warnings.clear();
        access.loadResult() (c.file);
        EXPECT_EQ (stateBlob(), before);
        EXPECT_EQ (warnings.joinIntoString ("\n"), c.warning != nullptr ? c.warning : "");
    }

    // After all the refusals the good preset still loads. It brings back width 4.00 and the 7.1
    // layout's 8 speakers, and takes its name from the file.
    access.loadResult() (folder.getChildFile ("room.arvpreset"));
    EXPECT_EQ (stateBlob(), saved);
    EXPECT_EQ (access.presetNameText(), "room");
    EXPECT_EQ (processor.getSpeakerLayout().speakers.size(), 8u);
    EXPECT_EQ (access.roomSizeEditor (0).getText(), "4.00");
}

TEST_F (DialogFixture, SaveDialogStartsWithALegalNameInsideTheDocumentsFolder)
{
    // Only the last path part, "x", survives, so the initial file cannot point above the starting
    // folder.
    processor.setPresetName ("../../x");
    const auto initial = access.initialSaveFile();
    EXPECT_EQ (initial.getFileName(), "x.arvpreset");
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_EQ (initial.getParentDirectory(), documents.isDirectory() ? documents : home);
}

TEST_F (DialogFixture, SofaChosenBeforePreparationWaitsForIt)
{
    const auto sofa = folder.getChildFile ("early.sofa");
    ASSERT_EQ (arv::test::writeSofaFixture (sofa, arv::test::SofaFixture {}), "");

    // The SOFA file is chosen before prepareToPlay. The choice is kept, the status says it is
    // waiting, and the button already offers to unload it.
    access.sofaResult() (sofa);
    access.tick();
    EXPECT_EQ (access.hrtfStatusText(), "early.sofa selected; waiting for audio preparation");
    EXPECT_EQ (access.sofaButton().getButtonText(), "Unload SOFA");

    processor.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (arv::test::playUntilHrtfStatus (processor, access, "Ready: early.sofa")) << access.hrtfStatusText();
}

TEST_F (DialogFixture, ResultsAfterTheWindowIsGoneDoNothing)
{
    const auto sofa = folder.getChildFile ("late.sofa");
    ASSERT_EQ (arv::test::writeSofaFixture (sofa, arv::test::SofaFixture {}), "");
    const auto preset = write ("late.arvpreset", "not a preset");

    // The handlers are taken while the window exists and called after it is destroyed. None of
    // them may write a file, change the state, load an HRTF or warn.
    auto save = access.saveResult();
    auto load = access.loadResult();
    auto chooseSofa = access.sofaResult();
    editor.reset();

    const auto before = stateBlob();
    save (folder.getChildFile ("gone"));
    load (preset);
    chooseSofa (sofa);
    EXPECT_FALSE (folder.getChildFile ("gone.arvpreset").exists());
    EXPECT_EQ (stateBlob(), before);
    EXPECT_FALSE (processor.hasExternalHrtfFile());
    EXPECT_TRUE (warnings.isEmpty());
}

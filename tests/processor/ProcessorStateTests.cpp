/*
 * Tests that the processor's saved state is JUCE binary XML of an ARV_STATE tree, and that
 * restoring it brings back parameters, preset name, speaker positions, input channels and routing.
 * Edited trees check further behaviour: out-of-range or non-finite speaker values are clamped,
 * unknown speaker ids are skipped, older reflection-range and preset-index values are migrated,
 * and foreign or broken blobs change nothing. The helpers turn a tree into a blob and a
 * processor's blob back into a tree, so a test can alter a saved state before restoring it. Preset
 * file saving, loading and naming, including each error message, are checked last.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::test;

namespace
{
// Writes the tree in the same binary XML format getStateInformation produces, so an edited tree
// can be handed straight to setStateInformation.
juce::MemoryBlock blobOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), block);
    return block;
}

// Dereferences the parsed XML without a null check, so the processor's blob must parse.
juce::ValueTree treeOf (AurivaleAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return juce::ValueTree::fromXml (*juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()));
}

// Reads the parameter's plain value in its own units, not the normalised 0 to 1 value the host
// sees.
float raw (AurivaleAudioProcessor& p, const char* id) { return p.parameters.getRawParameterValue (id)->load(); }

// Creates the shared test folder in the temp directory if needed; the returned file itself is not
// created.
juce::File tempFile (const juce::String& name)
{
    auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-state-tests");
    dir.createDirectory();
    return dir.getChildFile (name);
}
} // namespace

TEST (ProcessorState, BlobIsJuceBinaryXmlOfTheStateTree)
{
    AurivaleAudioProcessor p;
    juce::MemoryBlock block;
    p.getStateInformation (block);
    // The header is "VC2!" plus a 4-byte length, and a zero byte ends the text, so 9 bytes
    // surround the XML and anything larger holds some text.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::String (static_cast<const char*> (block.getData()), 4), "VC2!");
    // The little-endian length at byte 4 counts only the XML text: a 109-byte blob has length 109
    // - 9 = 100.
    const auto length = juce::ByteOrder::littleEndianInt (static_cast<const char*> (block.getData()) + 4);
    EXPECT_EQ ((size_t) length, block.getSize() - 9);
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);

    const auto tree = treeOf (p);
    EXPECT_TRUE (tree.hasType ("ARV_STATE"));
    EXPECT_EQ ((int) tree.getProperty ("earlyReflectionRangeVersion"), 3);
    EXPECT_EQ ((int) tree.getProperty ("roomPresetOrderVersion"), 2);
    EXPECT_EQ (tree.getProperty ("presetName").toString(), "default");
    EXPECT_EQ (tree.getProperty ("hrtfFilePath").toString(), "");
    EXPECT_TRUE (tree.getChildWithName ("ROUTING_MATRIX").isValid());
    // The state of a freshly made processor holds two speaker children.
    EXPECT_EQ (tree.getChildWithName ("SPEAKER_POSITIONS").getNumChildren(), 2);
}

TEST (ProcessorState, RoundTripRestoresEverySetting)
{
    AurivaleAudioProcessor a;
    // The layout change reaches the speaker list only later, so the message loop runs until eight
    // speakers exist.
    setParameter (a, "speakerLayout", 2.0f);
    pumpUntil ([&] { return a.getSpeakerLayout().speakers.size() == 8; });
    setParameter (a, "roomWidthMetres", 6.2f);
    setParameter (a, "reverbLowCutHz", 120.0f);
    setParameter (a, "floorMaterial", 2.0f);
    setParameter (a, "hrtfOutputEnabled", 0.0f);
    // The surrounding spaces are expected to be gone after the restore.
    a.setPresetName ("  Film mix ");
    const auto L = a.getListenerPose().position;
    a.setSpeakerPosition (2, L + Vec3 { 0.3f, 1.5f, 0.2f });
    a.setSpeakerInputChannel (5, 9);
    a.getRoutingMatrix().setSpeakerMute (4, true);
    RouteInfo route;
    route.active = true;
    route.gainDb = -6.0f;
    route.polarityInverted = true;
    route.delaySeconds = 0.01f;
    a.getRoutingMatrix().setRoute (7, 1, route);

    juce::MemoryBlock block;
    a.getStateInformation (block);

    AurivaleAudioProcessor b;
    b.setStateInformation (block.getData(), (int) block.getSize());

    // reflectionMixAmount is never set here, so this checks that its default value survives the
    // round trip.
    for (auto* id : { "speakerLayout", "roomWidthMetres", "reverbLowCutHz", "floorMaterial", "reflectionMixAmount" })
        EXPECT_NEAR (raw (b, id), raw (a, id), 1.0e-4f) << id;
    // Saved as off, yet the restored value is 1.
    EXPECT_EQ (raw (b, "hrtfOutputEnabled"), 1.0f); // always on after a restore
    EXPECT_EQ (b.getPresetName(), "Film mix");

    const auto sa = a.getSpeakerLayout().speakers;
    const auto sb = b.getSpeakerLayout().speakers;
    ASSERT_EQ (sa.size(), sb.size());
    for (size_t i = 0; i < sa.size(); ++i)
    {
        EXPECT_NEAR (sb[i].position.x, sa[i].position.x, 1.0e-4f) << i;
        EXPECT_NEAR (sb[i].position.y, sa[i].position.y, 1.0e-4f) << i;
        EXPECT_NEAR (sb[i].position.z, sa[i].position.z, 1.0e-4f) << i;
        EXPECT_NEAR (sb[i].gain, sa[i].gain, 1.0e-5f) << i;
        EXPECT_EQ (sb[i].inputChannel, sa[i].inputChannel) << i;
    }
    EXPECT_TRUE (b.getRoutingMatrix().getSpeakerState (4).mute);
    const auto restored = b.getRoutingMatrix().getRoute (7, 1);
    EXPECT_TRUE (restored.active);
    EXPECT_NEAR (restored.gainDb, -6.0f, 1.0e-4f);
    EXPECT_TRUE (restored.polarityInverted);
    EXPECT_NEAR (restored.delaySeconds, 0.01f, 1.0e-6f);
    EXPECT_EQ (b.getSpeakerInputChannel (5), 9);
}

TEST (ProcessorState, RestoredSpeakerValuesAreClampedAndForeignIdsSkipped)
{
    AurivaleAudioProcessor a;
    setParameter (a, "speakerLayout", 2.0f);
    // The default tree of an eight-speaker layout, edited below before it is restored into a
    // second processor.
    auto tree = treeOf (a);
    auto positions = tree.getChildWithName ("SPEAKER_POSITIONS");
    auto first = positions.getChild (0);
    // Each value lies outside its range: gain 20 is expected at 8, delay 1 s at 0.06 s, channel 99
    // at 63, and x at 50 m lies beyond the side wall.
    first.setProperty ("gain", 20.0, nullptr);
    first.setProperty ("alignmentDelay", 1.0, nullptr);
    first.setProperty ("inputChannel", 99, nullptr);
    first.setProperty ("x", 50.0, nullptr);
    auto second = positions.getChild (1);
    // String properties "nan" and "inf" read as non-finite numbers; the y must come back finite
    // and the gain as 1.
    second.setProperty ("y", "nan", nullptr);
    second.setProperty ("gain", "inf", nullptr);
    // Id 12 names no speaker of the eight, so it must be skipped and the count stays at 8.
    juce::ValueTree stray ("SPEAKER");
    stray.setProperty ("id", 12, nullptr);
    stray.setProperty ("x", 0.0, nullptr);
    positions.appendChild (stray, nullptr);

    AurivaleAudioProcessor b;
    const auto block = blobOf (tree);
    b.setStateInformation (block.getData(), (int) block.getSize());
    const auto speakers = b.getSpeakerLayout().speakers;
    ASSERT_EQ (speakers.size(), 8u);

    EXPECT_FLOAT_EQ (speakers[0].gain, 8.0f);
    EXPECT_FLOAT_EQ (speakers[0].alignmentDelaySeconds, 0.06f);
    EXPECT_EQ (speakers[0].inputChannel, 63);
    // Pulled back along the line from the listener, onto the side wall, not just clamped in x.
    const auto L = b.getListenerPose().position;
    EXPECT_NEAR (speakers[0].position.x, 2.65f, 1.0e-4f);
    const auto original = tree.getChildWithName ("SPEAKER_POSITIONS").getChild (0);
    // By similar triangles the speaker sits the fraction (2.65 - L.x) / (50 - L.x) of the way from
    // the listener to the stored point; with L at the origin and stored y 2, y becomes 2 * 0.053 =
    // 0.106.
    const auto expectedY = L.y + ((float) (double) original.getProperty ("y") - L.y) * (2.65f - L.x) / (50.0f - L.x);
    EXPECT_NEAR (speakers[0].position.y, expectedY, 1.0e-3f);

    EXPECT_TRUE (std::isfinite (speakers[1].position.y));
    EXPECT_FLOAT_EQ (speakers[1].gain, 1.0f);
}

TEST (ProcessorState, MigrationsNonFiniteValuesAndMissingParameters)
{
    AurivaleAudioProcessor p;
    juce::ValueTree old ("ARV_STATE");
    // With no earlyReflectionRangeVersion the state is treated as old, and 300 must come out as
    // 100.
    old.setProperty ("earlyReflectionsAmount", 300, nullptr);
    // With no roomPresetOrderVersion the stored index moves up one, so 0 becomes 1.
    old.setProperty ("roomPreset", 0, nullptr);
    juce::ValueTree param ("PARAM");
    param.setProperty ("id", "inputGainDb", nullptr);
    param.setProperty ("value", "nan", nullptr);
    old.appendChild (param, nullptr);
    juce::ValueTree layout ("PARAM");
    layout.setProperty ("id", "speakerLayout", nullptr);
    // An infinite layout value gives the layout's default of 0.
    layout.setProperty ("value", "inf", nullptr);
    old.appendChild (layout, nullptr);

    // Set before the restore so the test shows that a parameter missing from the state returns to
    // its default of 10 instead of keeping 55.
    setParameter (p, "reflectionMixAmount", 55.0f);
    const auto block = blobOf (old);
    p.setStateInformation (block.getData(), (int) block.getSize());

    const auto tree = p.parameters.copyState();
    EXPECT_NEAR ((double) tree.getProperty ("earlyReflectionsAmount"), 100.0, 1.0e-9);
    EXPECT_EQ ((int) tree.getProperty ("roomPreset"), 1);
    EXPECT_EQ (raw (p, "inputGainDb"), 0.0f); // a NaN value gives the default
    EXPECT_EQ (raw (p, "speakerLayout"), 0.0f);
    EXPECT_NEAR (raw (p, "reflectionMixAmount"), 10.0f, 1.0e-4f); // no PARAM child: default
    EXPECT_EQ (raw (p, "hrtfOutputEnabled"), 1.0f);

    // With version 3 present the same 300 is kept unchanged, so the migration applies only to
    // states without it.
    juce::ValueTree current ("ARV_STATE");
    current.setProperty ("earlyReflectionRangeVersion", 3, nullptr);
    current.setProperty ("earlyReflectionsAmount", 300, nullptr);
    const auto kept = blobOf (current);
    p.setStateInformation (kept.getData(), (int) kept.getSize());
    EXPECT_EQ ((int) p.parameters.copyState().getProperty ("earlyReflectionsAmount"), 300);
}

TEST (ProcessorState, OldPresetIndicesOfAnySizeMigrateIntoTheList)
{
    // A state from before the preset list gained its first entry: the index moves up one and stays in the list,
    // whatever the number (found by the state fuzzer: an index past the int range overflowed on the way).
    struct Case
    {
        const char* stored;
        int migrated;
    };
    // Every result lands between 1 and 3: 1.4 gives 2; any value past the top, even 1e300, gives
    // 3; any value at or below -0.6 gives 1.
    const Case cases[] = { { "1.4", 2 },   { "2147483648", 3 }, { "-2147483649", 1 }, { "2147483647", 3 },
                           { "1e300", 3 }, { "-1e300", 1 },     { "-0.6", 1 } };
    // One processor serves every case, since each restore replaces its whole state.
    AurivaleAudioProcessor p; // each restore replaces the whole state
    for (const auto& c : cases)
    {
        juce::ValueTree old ("ARV_STATE");
        old.setProperty ("roomPreset", c.stored, nullptr);
        const auto block = blobOf (old);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ ((int) p.parameters.copyState().getProperty ("roomPreset"), c.migrated) << c.stored;
    }
}

TEST (ProcessorState, ForeignOrBrokenBlobsChangeNothing)
{
    AurivaleAudioProcessor p;
    setParameter (p, "roomHeightMetres", 3.0f);
    const auto foreign = blobOf (juce::ValueTree ("OTHER_PLUGIN"));
    p.setStateInformation (foreign.getData(), (int) foreign.getSize());
    // A valid header claiming 5 bytes of text, followed by text that is not XML.
    const char junk[] = "VC2!\x05\x00\x00\x00<<<<<";
    p.setStateInformation (junk, (int) sizeof (junk));
    // A null pointer with size zero must also leave the state alone.
    p.setStateInformation (nullptr, 0);
    EXPECT_NEAR (raw (p, "roomHeightMetres"), 3.0f, 1.0e-4f);
}

TEST (ProcessorState, PresetFilesAndNames)
{
    AurivaleAudioProcessor p;
    juce::String error;

    // A name that is only spaces falls back to "default".
    p.setPresetName ("   ");
    EXPECT_EQ (p.getPresetName(), "default");

    const auto mix = tempFile ("mix.arvpreset");
    setParameter (p, "ambientAmount", 42.0f);
    // Saving renames the preset after the file, without its extension.
    ASSERT_TRUE (p.savePresetFile (mix, error)) << error;
    EXPECT_TRUE (error.isEmpty());
    EXPECT_EQ (p.getPresetName(), "mix");

    AurivaleAudioProcessor q;
    ASSERT_TRUE (q.loadPresetFile (mix, error)) << error;
    EXPECT_NEAR (raw (q, "ambientAmount"), 42.0f, 1.0e-4f);
    EXPECT_EQ (q.getPresetName(), "mix");

    EXPECT_FALSE (q.savePresetFile (juce::File(), error));
    EXPECT_EQ (error, "No preset file was selected.");
    // The folders leading to this file do not exist, so writing fails, and the preset keeps its
    // name.
    EXPECT_FALSE (q.savePresetFile (tempFile ("no-such-folder").getChildFile ("x").getChildFile ("y.arvpreset"), error));
    EXPECT_EQ (error, "The preset file could not be written.");
    EXPECT_EQ (q.getPresetName(), "mix");

    EXPECT_FALSE (q.loadPresetFile (tempFile ("missing.arvpreset"), error));
    EXPECT_EQ (error, "The selected preset file could not be read.");

    const auto text = tempFile ("notes.arvpreset");
    text.replaceWithText ("just some text");
    EXPECT_FALSE (q.loadPresetFile (text, error));
    // Plain text lacks the binary header, and an empty file has no data; both give the same
    // message.
    EXPECT_EQ (error, "This is not a Aurivale preset file.");
    const auto empty = tempFile ("empty.arvpreset");
    empty.replaceWithText ("");
    EXPECT_FALSE (q.loadPresetFile (empty, error));
    EXPECT_EQ (error, "This is not a Aurivale preset file.");

    // A preset without a name is named after its file.
    auto unnamed = treeOf (q);
    // An empty presetName makes loading use the file's name without extension, spaces included.
    unnamed.setProperty ("presetName", "", nullptr);
    const auto block = blobOf (unnamed);
    const auto file = tempFile ("Dialogue stem.arvpreset");
    file.replaceWithData (block.getData(), block.getSize());
    ASSERT_TRUE (q.loadPresetFile (file, error));
    EXPECT_EQ (q.getPresetName(), "Dialogue stem");
}

TEST (ProcessorState, RestoredSpeakerNumbersOutsideEveryIntegerRangeAreClampedNotCast)
{
    // The numbers are doubles in the state; casting one beyond the int range first would be undefined.
    struct Case
    {
        const char* inputChannel;
        int expected;
    };
    // Values beyond the range clamp to 63 or 0, and 12.7 gives 12, truncated rather than rounded.
    const Case cases[] = { { "1e10", 63 }, { "-1e300", 0 }, { "1e300", 63 }, { "-5", 0 }, { "12.7", 12 } };
    for (const auto& c : cases)
    {
        // A fresh pair of processors per case keeps one case's restore from affecting the next.
        AurivaleAudioProcessor a;
        setParameter (a, "speakerLayout", 2.0f);
        auto tree = treeOf (a);
        auto positions = tree.getChildWithName ("SPEAKER_POSITIONS");
        positions.getChild (0).setProperty ("inputChannel", c.inputChannel, nullptr);
        // Ids far beyond both the int and the 32-bit unsigned range, each carrying gain 0; if any
        // reached a real speaker, that speaker's gain would fall to 0 and fail the check below.
        for (const auto* id : { "1e10", "-1e300", "4294967296" })
        {
            juce::ValueTree stray ("SPEAKER");
            stray.setProperty ("id", id, nullptr);
            stray.setProperty ("gain", 0.0, nullptr);
            positions.appendChild (stray, nullptr);
        }

        AurivaleAudioProcessor b;
        const auto block = blobOf (tree);
        b.setStateInformation (block.getData(), (int) block.getSize());
        const auto speakers = b.getSpeakerLayout().speakers;
        ASSERT_EQ (speakers.size(), 8u);
        EXPECT_EQ (speakers[0].inputChannel, c.expected) << c.inputChannel;
        for (size_t i = 0; i < speakers.size(); ++i)
            EXPECT_GT (speakers[i].gain, 0.0f) << "an id beyond every speaker reached speaker " << i;
    }
}

// States and preset files made to hurt the host: nesting that would overflow the parser's stack, counts that
// would exhaust memory. Each is refused whole, as any unusable blob is, and the plug-in keeps its settings.

#include "ProcessorTestSupport.h"
#include "support/StateBlob.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::test;

namespace
{
/** An ARV_STATE root holding one chain of elements nested `levels` deep. */
juce::String nestedState (int levels, const juce::String& tag = "a")
{
    juce::String open = "<" + tag + ">", close = "</" + tag + ">";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <ARV_STATE presetName=\"deep\">" + juce::String::repeatedString (open, levels) +
           juce::String::repeatedString (close, levels) + "</ARV_STATE>";
}

juce::MemoryBlock stateOf (AurivaleAudioProcessor& p)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    return blob;
}

juce::File scratchFile (const juce::String& name)
{
    auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-hostile-" + juce::Uuid().toString());
    dir.createDirectory();
    return dir.getChildFile (name);
}

struct HostileStateFixture : ::testing::Test
{
    HostileStateFixture()
    {
        setParameter (processor, "roomWidthMetres", 6.5f);
        processor.setPresetName ("kept");
        before = stateOf (processor);
    }

    AurivaleAudioProcessor processor;
    juce::MemoryBlock before;
};
} // namespace

// 30,000 levels in 210 kB: JUCE's recursive XML parse would run off the end of the host's stack.
TEST_F (HostileStateFixture, DeeplyNestedStateIsRefusedWhole)
{
    const auto blob = stateBlobOfText (nestedState (30000));
    ASSERT_GT (blob.getSize(), 200000u);

    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (stateOf (processor), before);
    EXPECT_EQ (processor.getPresetName(), "kept");
}

TEST_F (HostileStateFixture, DeeplyNestedPresetFilesAreNotPresets)
{
    // One of the 210 kB state, and one filling the 16 MB a preset file may have (over two million levels).
    const auto small = scratchFile ("deep.arvpreset");
    const auto blob = stateBlobOfText (nestedState (30000));
    ASSERT_TRUE (small.replaceWithData (blob.getData(), blob.getSize()));

    const auto large = scratchFile ("deepest.arvpreset");
    const auto levels = (int) ((AurivaleAudioProcessor::maxPresetFileBytes - 200) / 7);
    const auto largeBlob = stateBlobOfText (nestedState (levels));
    ASSERT_LE ((juce::int64) largeBlob.getSize(), AurivaleAudioProcessor::maxPresetFileBytes);
    ASSERT_TRUE (large.replaceWithData (largeBlob.getData(), largeBlob.getSize()));

    for (const auto& file : { small, large })
    {
        SCOPED_TRACE (file.getFileName());
        juce::String error;
        EXPECT_FALSE (processor.loadPresetFile (file, error));
        EXPECT_EQ (error, "This is not a Aurivale preset file.");
        EXPECT_EQ (stateOf (processor), before);
        file.getParentDirectory().deleteRecursively();
    }
}

// What a saved state holds, and what a hand-edited preset may add (comments, line breaks, a few levels of
// foreign children), still restores.
TEST_F (HostileStateFixture, OrdinaryStatesStillRestore)
{
    AurivaleAudioProcessor other;
    setParameter (other, "roomWidthMetres", 8.0f);
    other.setPresetName ("restored");
    const auto saved = stateOf (other);

    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (processor.getPresetName(), "restored");
    EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue ("roomWidthMetres")->load(), 8.0f);

    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("presetName", "edited by hand");
    auto* foreign = xml->createNewChildElement ("NOTES");
    for (int level = 0; level < 40; ++level)
        foreign = foreign->createNewChildElement ("NOTE");
    foreign->addTextElement ("<kept> & \"quoted\"");
    const auto edited = stateBlobOfText ("<!-- a preset kept by hand -->\n" + xml->toString());

    processor.setStateInformation (edited.getData(), (int) edited.getSize());
    EXPECT_EQ (processor.getPresetName(), "edited by hand");
}

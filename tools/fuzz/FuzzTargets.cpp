/*
 * Builds three fuzz targets (the processor's saved state, preset files and SOFA files) as Target
 * records, each with a token dictionary, a seed generator and a run function. Every run feeds one
 * input to the code under test, checks properties that must hold for any input, and calls fail()
 * to abort when one breaks. Otherwise it returns a coarse signature built from pass/fail letters
 * and bucket() counts. The state and preset targets each keep one processor across all their runs,
 * so each input is applied on top of what the previous one left. unwrapBlob and wrapBlob strip and
 * rebuild the "VC2!" framing so that mutations land on the XML text.
 */
#include "FuzzTargets.h"

#include "AurivaleAudioProcessor.h"
#include "StateInputCheck.h"
#include "engine/SofaLoader.h"
#include "support/SofaFixture.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace arvfuzz
{
namespace
{
Bytes bytesOf (const juce::MemoryBlock& block)
{
    // Copies the block's bytes into a vector; an empty block gives an empty vector.
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return { data, data + block.getSize() };
}

Bytes bytesOf (const std::string& text) { return { text.begin(), text.end() }; }

/** A folder of the process's own for the files a target writes. */
juce::File scratchFolder (const juce::String& name)
{
    // The millisecond timestamp in the name keeps folders of runs started at different times
    // apart. The result of createDirectory is not checked here, so a failure shows up later in
    // writeFile.
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("arv-fuzz-" + name + "-" + juce::String (juce::Time::getCurrentTime().toMilliseconds()));
    folder.createDirectory();
    return folder;
}

void writeFile (const juce::File& file, const Bytes& input)
{
    // A target that cannot put its input on disk would test nothing, so a failed write aborts like
    // a broken property.
    if (! file.replaceWithData (input.data(), input.size()))
        fail ("cannot write " + file.getFullPathName().toStdString());
}

// Keeps signatures coarse so that small changes in a count do not look like new behaviour: 0 gives
// "0", 3 gives "few", 10 gives "some", 64 and up give "many".
std::string bucket (std::size_t n) { return n == 0 ? "0" : n < 4 ? "few" : n < 64 ? "some" : "many"; }

//==============================================================================
// The state blob: "VC2!", the text's length, the text, a NUL.

bool unwrapBlob (const Bytes& blob, Bytes& text)
{
    // Needs 4 magic bytes, 4 length bytes and the final byte. The length field is never compared
    // with the real size; the text is whatever lies between byte 8 and the last byte, so a 9-byte
    // blob yields empty text.
    if (blob.size() < 9 || std::memcmp (blob.data(), "VC2!", 4) != 0)
        return false;
    // Drops the last byte as the terminator without checking that it is zero.
    text.assign (blob.begin() + 8, blob.end() - 1);
    return true;
}

Bytes wrapBlob (const Bytes& text)
{
    juce::MemoryBlock blob;
    {
        // The stream trims the block to what was written when it goes.
        juce::MemoryOutputStream out (blob, false);
        // writeInt stores the int little-endian, so this constant lands as the same four bytes
        // that unwrapBlob compares with memcmp.
        out.writeInt (0x21324356);
        // The length is written from the text's actual size, so a rewrapped mutation always
        // carries a consistent header.
        out.writeInt ((int) text.size());
        out.write (text.data(), text.size());
        // The terminator that unwrapBlob drops again.
        out.writeByte (0);
    }
    return bytesOf (blob);
}

std::vector<std::string> xmlDictionary()
{
    // Tokens the mutator inserts or overwrites with: XML syntax, the element and attribute names a
    // state uses, extreme numeric strings and some raw byte sequences.
    return { "<",
             ">",
             "/>",
             "</",
             "=\"",
             "\"",
             "'",
             "&amp;",
             "&lt;",
             "&#",
             "&#x",
             ";",
             "<!--",
             "-->",
             "<![CDATA[",
             "]]>",
             "<?xml?>",
             "<!DOCTYPE",
             "<!ENTITY",
             "ARV_STATE",
             "PARAM",
             "ROUTING_MATRIX",
             "ROUTE",
             "SPEAKER_POSITIONS",
             "SPEAKER",
             "SPEAKER_STATE",
             " id=\"",
             " value=\"",
             " x=\"",
             " gain=\"",
             "speakerLayout",
             "roomWidthMetres",
             "nan",
             "inf",
             "-1e308",
             "1e39",
             "99999999999",
             "hrtfFilePath",
             "presetName",
             "input=\"",
             "speaker=\"",
             "delay=\"",
             "\xc0\xbc",
             "\xf4\x90\x80\x80",
             "\xed\xa0\x80",
             "\x00",
             "JUCEPrivateData" };
}

/** States a host would restore: the default one, and one with every kind of setting changed. */
std::vector<Bytes> stateSeeds()
{
    // Each seed is a complete input the run function can take as it is.
    std::vector<Bytes> seeds;
    juce::MemoryBlock block;

    // A freshly constructed processor gives the default state.
    AurivaleAudioProcessor plain;
    plain.getStateInformation (block);
    seeds.push_back (bytesOf (block));

    // A second processor with layout, position, solo, mute and a preset name containing quotes,
    // markup characters and non-ASCII text, so the writer's escaping is exercised.
    AurivaleAudioProcessor edited;
    edited.setSpeakerLayout (5); // 9.1.6
    edited.setSpeakerPosition (3, { 1.0f, 2.0f, 1.5f });
    edited.getRoutingMatrix().setSpeakerSolo (2, true);
    edited.getRoutingMatrix().setSpeakerMute (4, true);
    edited.setPresetName (juce::CharPointer_UTF8 ("Mix \"\xc3\xa9\" <&>"));
    edited.getStateInformation (block);
    seeds.push_back (bytesOf (block));

    // The same state as a binary value tree, the form of the host wrapper's own section, and that section itself.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()))
    {
        // The inner scope destroys the stream before bytesOf reads the block, so the block holds
        // exactly what was written.
        juce::MemoryBlock tree;
        {
            juce::MemoryOutputStream out (tree, false);
            juce::ValueTree::fromXml (*xml).writeToStream (out);
        }
        seeds.push_back (bytesOf (tree));
    }

    // A tree with the same name as the host wrapper's section, holding a boolean and an array of
    // mixed var types.
    juce::ValueTree privateData ("JUCEPrivateData");
    privateData.setProperty ("Bypass", false, nullptr);
    privateData.setProperty ("list", juce::Array<juce::var> { 1, "two", 3.5 }, nullptr);
    juce::MemoryBlock privateBlock;
    {
        juce::MemoryOutputStream out (privateBlock, false);
        privateData.writeToStream (out);
    }
    seeds.push_back (bytesOf (privateBlock));

    // A hand-written wrapped blob with nested elements, a comment, a CDATA section and a character
    // reference, so the parser's less common paths have a starting point.
    seeds.push_back (wrapBlob (bytesOf (std::string ("<ARV_STATE><a><a><a/></a></a><!-- c --><![CDATA[x]]>&#233;</ARV_STATE>"))));
    return seeds;
}

/** What a restore left in the processor, coarsely: the speakers, the routes and whether materials are custom. */
std::string restoredShape (AurivaleAudioProcessor& processor)
{
    // Counts active routes over every input and speaker pair.
    auto& matrix = processor.getRoutingMatrix();
    std::size_t routes = 0;
    for (int s = 0; s < matrix.getSpeakerCount(); ++s)
        for (int i = 0; i < matrix.getInputCount(); ++i)
            routes += matrix.getRoute (i, s).active ? 1u : 0u;
    // For example, 8 speakers with 10 active routes and preset materials give "8|some|preset".
    return std::to_string (processor.getSpeakerLayout().speakers.size()) + "|" + bucket (routes) + "|" +
           (processor.isCustomRoomMaterialsEnabled() ? "custom" : "preset");
}

bool allParametersFinite (AurivaleAudioProcessor& processor)
{
    // Any NaN or infinite parameter value fails the check.
    for (auto* p : processor.getParameters())
        if (! std::isfinite (p->getValue()))
            return false;
    return true;
}
} // namespace

void fail (const std::string& what)
{
    // std::endl flushes the message before abort, which ends the process without running exit
    // handlers.
    std::cerr << "PROPERTY BROKEN: " << what << std::endl;
    std::abort();
}

//==============================================================================
Target stateTarget()
{
    // Created once per target, and captured by the run lambda so that every run shares it, along
    // with the run counter.
    auto processor = std::make_shared<AurivaleAudioProcessor>();
    auto runs = std::make_shared<int> (0);

    Target t;
    t.name = "state";
    t.dictionary = xmlDictionary();
    // stateSeeds is only called when the seeds are asked for, not when the target is built.
    t.seeds = stateSeeds;
    t.unwrap = unwrapBlob;
    t.wrap = wrapBlob;
    t.run = [processor, runs] (const Bytes& input)
    {
        // Worked out before the restore, and used only in the signature: the restore below runs
        // whether or not the check passes.
        const bool xmlPasses = arv::stateInput::isSafeXmlBlob (input.data(), input.size());
        processor->setStateInformation (input.data(), (int) input.size());

        // The host wrapper hands its section to JUCE's value-tree reader only when the check passes it.
        const bool treePasses = arv::stateInput::isSafeValueTreeBinary (input.data(), input.size());
        // Short-circuits, so JUCE's reader only ever sees input the check passed, as in the host
        // wrapper.
        const bool treeRead = treePasses && juce::ValueTree::readFromData (input.data(), input.size()).isValid();

        // Whatever was restored: finite parameters, and a state of the plug-in's own that its check takes.
        if (! allParametersFinite (*processor))
            fail ("a restored parameter is not finite");
        // Whatever the input was, the state the processor writes afterwards must pass the
        // plug-in's own XML check.
        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        if (! arv::stateInput::isSafeXmlBlob (saved.getData(), saved.getSize()))
            fail ("the plug-in wrote a state its own check refuses");

        // Asynchronous work the restore started (the room model's placement) runs now and then, as in a host.
        if (++*runs % 64 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        // For example, input that passes the XML check but not the tree check gives "Xtr|"
        // followed by the restored shape.
        return std::string (xmlPasses ? "X" : "x") + (treePasses ? "T" : "t") + (treeRead ? "R" : "r") + "|" + restoredShape (*processor);
    };
    return t;
}

Target presetTarget()
{
    // As in the state target, one processor and one folder serve every run; the input file is
    // overwritten each time.
    auto processor = std::make_shared<AurivaleAudioProcessor>();
    const auto folder = scratchFolder ("preset");

    Target t;
    t.name = "preset";
    t.dictionary = xmlDictionary();
    t.seeds = []
    {
        auto seeds = stateSeeds();
        // An empty input and plain text exercise the two refusal paths from the start.
        seeds.push_back ({});
        seeds.push_back (bytesOf (std::string ("plain text, not a preset")));
        return seeds;
    };
    t.unwrap = unwrapBlob;
    t.wrap = wrapBlob;
    t.run = [processor, folder] (const Bytes& input)
    {
        const auto file = folder.getChildFile ("input.arvpreset");
        writeFile (file, input);

        juce::String error;
        const bool loaded = processor->loadPresetFile (file, error);

        // Only these two messages count as acceptable refusals; any other text aborts the run.
        if (! loaded && error != "This is not a Aurivale preset file." && error != "The selected preset file could not be read.")
            fail ("preset load failed with an unexpected message: " + error.toStdString());
        // A load must succeed exactly when the message is empty.
        if (loaded != error.isEmpty())
            fail ("preset load result and message disagree");

        if (loaded)
        {
            // What the plug-in saves it must load again.
            const auto saved = folder.getChildFile ("saved.arvpreset");
            // error is reused for both calls. After this round trip the processor holds the state
            // loaded from the saved file, and that state carries into the next run.
            if (! processor->savePresetFile (saved, error) || ! processor->loadPresetFile (saved, error))
                fail ("a preset saved after loading this one does not load again: " + error.toStdString());
        }

        // The first 12 characters are enough to tell the two accepted messages apart.
        return std::string (loaded ? "loaded" : error.toStdString().substr (0, 12)) + "|" + restoredShape (*processor);
    };
    return t;
}

Target sofaTarget()
{
    const auto folder = scratchFolder ("sofa");

    Target t;
    t.name = "sofa";
    t.isolated = true; // libmysofa's parse can spin for hours on a crafted file
    // Tokens for HDF5 structure signatures and the SOFA variable and attribute names a loader
    // looks for.
    t.dictionary = { "HDF",
                     "\x89HDF\r\n\x1a\n",
                     "OHDR",
                     "OCHK",
                     "FRHP",
                     "FSHD",
                     "BTHD",
                     "TREE",
                     "HEAP",
                     "SNOD",
                     "GCOL",
                     "Data.IR",
                     "Data.Delay",
                     "Data.SamplingRate",
                     "SourcePosition",
                     "ReceiverPosition",
                     "SimpleFreeFieldHRIR",
                     "SOFA",
                     "spherical",
                     "cartesian",
                     "degree, degree, metre",
                     "hertz",
                     "DIMENSION_LIST",
                     "REFERENCE_LIST" };
    // Three fixtures: the default one; four directions with per-measurement delays at 44.1 kHz;
    // and a compressed one without delays.
    t.seeds = [folder]
    {
        std::vector<Bytes> seeds;
        arv::test::SofaFixture plain;
        arv::test::SofaFixture several;
        several.sourcePositions = { { 0.0, 0.0, 1.2 }, { 90.0, 0.0, 1.2 }, { 180.0, 30.0, 1.2 }, { 270.0, -30.0, 1.2 } };
        several.delayShape = arv::test::SofaFixture::DelayShape::perMeasurement;
        several.sampleRate = 44100.0;
        arv::test::SofaFixture compressed;
        compressed.compressed = true;
        compressed.delayShape = arv::test::SofaFixture::DelayShape::none;

        // Every fixture is written to the same path and read back at once, so each read sees only
        // its own file.
        for (const auto* fixture : { &plain, &several, &compressed })
        {
            const auto file = folder.getChildFile ("seed.sofa");
            const auto error = arv::test::writeSofaFixture (file, *fixture);
            if (! error.empty())
                fail ("cannot write a seed SOFA file: " + error);
            juce::MemoryBlock block;
            file.loadFileAsData (block);
            seeds.push_back (bytesOf (block));
        }
        return seeds;
    };
    t.run = [folder] (const Bytes& input)
    {
        const auto file = folder.getChildFile ("input.sofa");
        writeFile (file, input);
        // A new loader on every run, always asked for 48 kHz, which the checks below compare with.
        const auto result = arv::SofaLoader().load (file, 48000.0);

        // A failed load must still explain itself, and its signature is the error code.
        if (result.dataset == nullptr)
        {
            if (result.errorMessage.empty())
                fail ("a failed load without a message");
            return "error " + std::to_string (result.errorCode);
        }

        // A set that loads goes to the audio thread: every number in it must be usable there.
        const auto& set = *result.dataset;
        // The set must be resampled exactly to the requested rate.
        if (set.measurements.empty() || set.irLength <= 0 || set.sampleRate != 48000.0)
            fail ("a loaded set without measurements, taps or the asked rate");
        for (const auto& m : set.measurements)
        {
            if ((int) m.irLeft.size() != set.irLength || (int) m.irRight.size() != set.irLength)
                fail ("a measurement's impulse length differs from the set's");
            if (! std::isfinite (m.azimuth) || ! std::isfinite (m.elevation) || ! std::isfinite (m.distance))
                fail ("a measurement direction is not finite");
            // Written as negated range tests so that a NaN delay fails too.
            if (! (m.delayLeft >= 0.0f && m.delayLeft <= arv::HrtfDataset::maxOnsetDelaySeconds) ||
                ! (m.delayRight >= 0.0f && m.delayRight <= arv::HrtfDataset::maxOnsetDelaySeconds))
                fail ("an onset delay outside 0 .. the longest allowed");
            for (std::size_t i = 0; i < m.irLeft.size(); ++i)
                if (! std::isfinite (m.irLeft[i]) || ! std::isfinite (m.irRight[i]))
                    fail ("an impulse response value is not finite");
        }
        // The signature for a load that succeeds is only the bucketed measurement count.
        return "loaded " + bucket (set.measurements.size());
    };
    return t;
}
} // namespace arvfuzz

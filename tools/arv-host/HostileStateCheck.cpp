#include "HostileStateCheck.h"

#include "CheckSupport.h"
#include "support/StateBlob.h"

#include <cmath>
#include <iostream>
#include <string>

namespace
{
using arv::test::stateBlobOfText;
using arvhost::componentStateOf;
using arvhost::Findings;
using arvhost::hostBlobCarrying;

// The XML depth of the state that took hosts down (210 kB). The host wrapper's binary reader spends less stack per
// level, so its section is nested ten times deeper (1.5 MB) to be as sure to overflow an unguarded reader.
constexpr int hostileDepth = 30000;
constexpr int hostileTreeDepth = 300000;

juce::String nestedElements (int levels)
{
    return juce::String::repeatedString ("<a>", levels) + juce::String::repeatedString ("</a>", levels);
}

/** The module's own blob at the start of a component state: "VC2!", the length, the text and its NUL. */
juce::MemoryBlock moduleBlobOf (const juce::MemoryBlock& component)
{
    if (component.getSize() < 8)
        return {};
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (component.getData(), 4));
    return { component.getData(), juce::jmin (component.getSize(), 8 + length + 1) };
}

/** The preset name in the module's state: every hostile state here carries one of its own. */
juce::String presetNameOf (juce::AudioPluginInstance& plugin)
{
    const auto blob = moduleBlobOf (componentStateOf (plugin));
    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    return xml != nullptr ? xml->getStringAttribute ("presetName") : juce::String ("(no state)");
}

/** The host wrapper's layout: the module's blob, a zero, the private section, its size, the marker. */
juce::MemoryBlock withPrivateSection (const juce::MemoryBlock& moduleBlob, const juce::MemoryBlock& section, juce::uint64 statedSize)
{
    juce::MemoryBlock state (moduleBlob);
    juce::MemoryOutputStream out (state, true);
    out.writeInt64 (0);
    out.write (section.getData(), section.getSize());
    out.writeInt64 ((juce::int64) statedSize);
    out << "JUCEPrivateData";
    out.flush(); // trims the block to what was written
    return state;
}

/** A binary value tree nested `levels` deep: each level a type, no properties, one child. */
juce::MemoryBlock nestedValueTree (int levels)
{
    std::string tree; // grown geometrically: appending to a memory block reallocates every time under the sanitizers
    for (int i = 0; i < levels; ++i)
        tree.append ("T\0\0\1\1", 5);
    tree.append ("T\0\0\0", 4);
    return { tree.data(), tree.size() };
}

bool rendersFiniteAudio (juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> block (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()),
                                    plugin.getBlockSize());
    juce::MidiBuffer midi;
    for (int i = 0; i < 8; ++i)
    {
        for (int ch = 0; ch < plugin.getTotalNumInputChannels(); ++ch)
            for (int n = 0; n < block.getNumSamples(); ++n)
                block.setSample (ch, n, 0.1f * std::sin (0.05f * (float) n));
        plugin.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block.getNumSamples(); ++n)
                if (! std::isfinite (block.getSample (ch, n)))
                    return false;
    }
    return true;
}

std::vector<float> hostedValues (juce::AudioPluginInstance& plugin)
{
    std::vector<float> values;
    for (auto* p : plugin.getParameters())
        values.push_back (p->getValue());
    return values;
}
} // namespace

int checkHostileStates (juce::AudioPluginInstance& plugin)
{
    Findings f;
    plugin.setRateAndBufferSizeDetails (48000.0, 512);
    plugin.prepareToPlay (48000.0, 512);

    const auto component = componentStateOf (plugin);
    const auto moduleBlob = moduleBlobOf (component);
    const auto moduleXml = juce::AudioProcessor::getXmlFromBinary (moduleBlob.getData(), (int) moduleBlob.getSize());
    if (moduleXml == nullptr || ! moduleXml->hasTagName ("ARV_STATE"))
    {
        std::cout << "FAIL: the module's state is not its XML blob\n";
        return 1;
    }

    // A good state that must not load when its private section is refused: the whole state goes.
    juce::XmlElement renamed (*moduleXml);
    renamed.setAttribute ("presetName", "must not load");
    const auto renamedBlob = stateBlobOfText (renamed.toString (juce::XmlElement::TextFormat().singleLine()));

    const auto deepXml = stateBlobOfText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <ARV_STATE presetName=\"deep\">" +
                                          nestedElements (hostileDepth) + "</ARV_STATE>");
    juce::XmlElement deepInside (renamed);
    deepInside.createNewChildElement ("NOTES");
    const auto deepInsideText = deepInside.toString (juce::XmlElement::TextFormat().singleLine())
                                    .replace ("<NOTES/>", "<NOTES>" + nestedElements (hostileDepth) + "</NOTES>");
    const auto deepTree = nestedValueTree (hostileTreeDepth);
    const juce::MemoryBlock smallTree ("T\0\0\0", 4);

    const std::vector<std::pair<juce::String, juce::MemoryBlock>> cases {
        { "XML nested " + juce::String (hostileDepth) + " levels (" + juce::String ((int) deepXml.getSize() / 1000) + " kB)", deepXml },
        { "a good state with one child nested " + juce::String (hostileDepth) + " levels", stateBlobOfText (deepInsideText) },
        { "a private section nested " + juce::String (hostileTreeDepth) + " levels",
          withPrivateSection (renamedBlob, deepTree, (juce::uint64) deepTree.getSize()) },
        { "a private section whose size reaches past the start of the state",
          withPrivateSection (renamedBlob, smallTree, (juce::uint64) renamedBlob.getSize() + 1000) },
        { "a private section declaring two billion children",
          withPrivateSection (renamedBlob, juce::MemoryBlock ("T\0\0\4\xff\xff\xff\x7f", 8), 8) },
    };

    const auto valuesBefore = hostedValues (plugin);
    const auto nameBefore = presetNameOf (plugin);
    for (const auto& [what, state] : cases)
    {
        const auto hostBlob = hostBlobCarrying (state);
        plugin.setStateInformation (hostBlob.getData(), (int) hostBlob.getSize());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        const auto failuresBefore = f.failures;
        f.expect (presetNameOf (plugin) == nameBefore, what + ": the module took the state (preset name '" + presetNameOf (plugin) + "')");
        f.expect (hostedValues (plugin) == valuesBefore, what + ": a parameter changed");
        f.expect (rendersFiniteAudio (plugin), what + ": the module no longer renders finite audio");
        if (f.failures == failuresBefore)
            std::cout << "Refused without harm: " << what << "\n";
    }

    // The same module state without the hostile section still loads: the refusals were the section's doing.
    const auto goodHostBlob = hostBlobCarrying (renamedBlob);
    plugin.setStateInformation (goodHostBlob.getData(), (int) goodHostBlob.getSize());
    f.expect (presetNameOf (plugin) == "must not load", "the good state did not load without its hostile section");

    plugin.releaseResources();
    return f.failures;
}

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <iostream>

namespace arvhost
{
/** Counts a check's failures and prints each one as it happens, so a run shows every finding. Every check of the
    tool counts through it. */
struct Findings
{
    int failures = 0;

    void expect (bool ok, const juce::String& what)
    {
        if (! ok)
        {
            ++failures;
            std::cout << "FAIL: " << what << "\n";
        }
    }

    template <typename T> void expectEq (const T& actual, const T& wanted, const juce::String& what)
    {
        expect (actual == wanted, what + ": got '" + juce::String (actual) + "', wanted '" + juce::String (wanted) + "'");
    }

    void expectNear (float actual, float wanted, float tolerance, const juce::String& what)
    {
        expect (std::abs (actual - wanted) <= tolerance, what + ": got " + juce::String (actual) + ", wanted " + juce::String (wanted));
    }
};

/** The VST3 wrapper publishes each parameter under the 31-bit hash of its string ID. */
inline juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const char* id)
{
    const juce::String vst3Id ((juce::uint32) juce::String (id).hashCode() & 0x7fffffffu);
    for (auto* p : plugin.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (hosted->getParameterID() == vst3Id)
                return p;
    return nullptr;
}

//==============================================================================
// The hosted instance's blob is the host wrapper's XML holding the module's component state in
// base64; the module's own blob ("VC2!" + XML) sits at the start of that component state.

/** The component state the module hands its host: exactly the bytes a project file carries for it. */
inline juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostBlob;
    plugin.getStateInformation (hostBlob);
    juce::MemoryBlock component;
    if (auto head = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), (int) hostBlob.getSize()))
        if (auto* c = head->getChildByName ("IComponent"))
            component.fromBase64Encoding (c->getAllSubText());
    return component;
}

/** A host blob whose component state is exactly these bytes, as a project file would carry them. */
inline juce::MemoryBlock hostBlobCarrying (const juce::MemoryBlock& componentState)
{
    juce::XmlElement head ("VST3PluginState");
    head.createNewChildElement ("IComponent")->addTextElement (componentState.toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (head, blob);
    return blob;
}
} // namespace arvhost

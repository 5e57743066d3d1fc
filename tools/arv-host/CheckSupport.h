#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

namespace arvhost
{
/** Counts a check's failures and prints each one as it happens, so a run shows every finding. */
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
} // namespace arvhost

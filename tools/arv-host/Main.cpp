// A minimal headless VST3 host: loads a module the way a DAW does and reports what it sees.

#include "HostChecks.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
void printUsage()
{
    std::cout << "usage: arv-host [--check] <path to .vst3 bundle>\n"
                 "  --check   verify identity, buses and parameters; exit status 1 on any mismatch\n"
                 "  (default) load the module, print what a host sees and process one second of audio\n";
}

std::unique_ptr<juce::AudioPluginInstance> loadModule (const juce::File& bundle, juce::PluginDescription& description, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return {};
    }

    description = *found[0];
    return format.createInstanceFromDescription (description, 48000.0, 512, error);
}

void printSummary (juce::AudioPluginInstance& plugin, const juce::PluginDescription& d)
{
    std::cout << "Plug-in: " << d.name << " by " << d.manufacturerName << ", version " << d.version << " (" << d.category << ")\n"
              << "Buses: " << plugin.getBusCount (true) << " inputs, " << plugin.getBusCount (false) << " output; "
              << plugin.getTotalNumInputChannels() << " in / " << plugin.getTotalNumOutputChannels() << " out channels\n"
              << "Parameters: " << plugin.getParameters().size() << "\n";
}

int runOneSecond (juce::AudioPluginInstance& plugin)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);

    juce::AudioBuffer<float> buffer (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), block);
    juce::MidiBuffer midi;
    float peak[2] = { 0.0f, 0.0f };

    for (int done = 0; done < (int) rate; done += block)
    {
        buffer.clear();
        for (int ch = 0; ch < plugin.getTotalNumInputChannels(); ++ch)
            for (int n = 0; n < block; ++n)
                buffer.setSample (ch, n, 0.1f * std::sin (juce::MathConstants<float>::twoPi * 440.0f * (float) (done + n) / (float) rate));
        plugin.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            peak[ch] = juce::jmax (peak[ch], buffer.getMagnitude (ch, 0, block));
    }

    plugin.releaseResources();
    std::cout << "Processed 1 s at 48 kHz; peak left " << juce::Decibels::toString (juce::Decibels::gainToDecibels (peak[0]))
              << ", right " << juce::Decibels::toString (juce::Decibels::gainToDecibels (peak[1])) << "\n";
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const bool check = args.contains ("--check");
    args.removeString ("--check");
    if (args.size() != 1)
    {
        printUsage();
        return 2;
    }

    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    juce::PluginDescription description;
    juce::String error;
    auto plugin = loadModule (bundle, description, error);

    if (plugin == nullptr)
    {
        std::cout << "Could not load the module: " << error << "\n";
        return 1;
    }

    printSummary (*plugin, description);

    if (check)
    {
        const auto failures = checkHostView (*plugin, description);
        std::cout << (failures == 0 ? "Host view matches: identity, buses, 28 parameters, one block processed.\n"
                                    : juce::String (failures) + " mismatches.\n");
        return failures == 0 ? 0 : 1;
    }

    return runOneSecond (*plugin);
}

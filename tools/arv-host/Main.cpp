// A minimal headless VST3 host: loads a module the way a DAW does and reports what it sees.

#include "BadInputCheck.h"
#include "EditorChecks.h"
#include "HostChecks.h"
#include "HostEdgeChecks.h"
#include "HostileStateCheck.h"
#include "LifeCycleChecks.h"
#include "LongBlockChecks.h"
#include "RealtimeChecks.h"
#include "SceneRender.h"
#include "StateChecks.h"
#include "X11Display.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
void printUsage()
{
    std::cout << "usage: arv-host [--check] [--input scene.wav] [--output render.wav] <path to .vst3 bundle>\n"
                 "  --check          verify identity, buses and parameters; exit status 1 on any mismatch\n"
                 "  --input FILE     a multichannel WAV, channel n feeding input n (default: a generated 9.1.6 test scene)\n"
                 "  --output FILE    where the binaural render goes (default: aurivale-render.wav)\n"
                 "  --check-render   render the test scene and fail unless every side speaker is louder on its own side\n"
                 "  --check-tails    fail unless a concrete room's reverb tail is clearly stronger than a treated room's\n"
                 "  --check-state    save a changed state, restore it into a second instance and compare; feed it bad blobs\n"
                 "  --check-hostile-state  feed states nested 30,000 levels deep and forged sizes; fail unless each is refused\n"
                 "  --check-realtime count allocations, locks and waits on the audio thread inside the module's process\n"
                 "  --check-long-blocks  render host blocks 2x and 8x the announced size; compare, and guard the host's buffers\n"
                 "  --check-host-edges [--sofa FILE]\n"
                 "                   odd and oversized host blocks, one or all input buses, offline and back, re-prepare at\n"
                 "                   changing rates, destruction right after a restore and during an HRTF load (FILE: a\n"
                 "                   SOFA file a restored state names); build with the sanitizers to catch memory faults\n"
                 "  --check-bad-input  render noise with one NaN input sample; fail unless every later output sample is finite\n"
                 "  --check-life-cycle  offline renders of fresh instances are binaural from their start and alike; a\n"
                 "                   re-activation at the same rate is binaural at its settled level from its first 10 ms\n"
                 "  --check-editor [--screenshot FILE.png]\n"
                 "                   open the module's window as a host does, check its size, resizing and pixels, open and\n"
                 "                   close it 10 times under audio and automation, drag the input-gain knob; needs a display\n"
                 "                   (xvfb-run -a -s \"-screen 0 1920x1200x24\"); FILE: the captured window as PNG\n";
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

} // namespace

int main (int argc, char* argv[])
{
    X11Display::installErrorHandler();
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const bool check = args.contains ("--check");
    args.removeString ("--check");

    const bool checkState = args.contains ("--check-state");
    args.removeString ("--check-state");

    const bool checkTails = args.contains ("--check-tails");
    args.removeString ("--check-tails");

    const bool checkRealtimeSafety = args.contains ("--check-realtime");
    args.removeString ("--check-realtime");

    const bool checkLongBlocks = args.contains ("--check-long-blocks");
    args.removeString ("--check-long-blocks");

    const bool checkEdges = args.contains ("--check-host-edges");
    args.removeString ("--check-host-edges");
    HostEdgeOptions edgeOptions;

    const bool checkBadInput = args.contains ("--check-bad-input");
    args.removeString ("--check-bad-input");

    const bool checkHostileState = args.contains ("--check-hostile-state");
    args.removeString ("--check-hostile-state");

    const bool checkLifeCycles = args.contains ("--check-life-cycle");
    args.removeString ("--check-life-cycle");

    const bool checkWindow = args.contains ("--check-editor");
    args.removeString ("--check-editor");
    juce::File screenshot;

    RenderOptions options;
    options.checkSides = args.contains ("--check-render");
    args.removeString ("--check-render");

    options.output = juce::File::getCurrentWorkingDirectory().getChildFile ("aurivale-render.wav");
    for (const juce::String flag : { "--input", "--output", "--sofa", "--screenshot" })
    {
        const auto at = args.indexOf (flag);
        if (at < 0)
            continue;
        if (at + 1 >= args.size())
        {
            printUsage();
            return 2;
        }
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (args[at + 1]);
        (flag == "--input"    ? options.input
         : flag == "--output" ? options.output
         : flag == "--sofa"   ? edgeOptions.sofaFile
                              : screenshot) = file;
        args.removeRange (at, 2);
    }

    if (args.size() != 1)
    {
        printUsage();
        return 2;
    }

    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    juce::PluginDescription description;
    juce::String error;
    auto plugin = loadModule (bundle, description, error);
    // Checks that need more instances than the first, or each case on a fresh one.
    const InstanceFactory freshInstance = [&bundle]
    {
        juce::PluginDescription d;
        juce::String e;
        return loadModule (bundle, d, e);
    };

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

    if (checkTails)
        return checkPresetTails (*plugin);

    if (checkWindow)
    {
        const auto failures = checkEditor (*plugin, screenshot);
        std::cout << (failures == 0 ? "Window checks pass: size, resizing, pixels, 10 opens and closes under audio and automation.\n"
                                    : juce::String (failures) + " failures.\n");
        return failures == 0 ? 0 : 1;
    }

    if (checkRealtimeSafety)
    {
        // Two names for the HRTF set, so that each install is a new file to the module.
        const auto folder = juce::File::createTempFile ("arv-realtime");
        folder.createDirectory();
        juce::StringArray sofaFiles;
        for (const auto* name : { "first.sofa", "second.sofa" })
        {
            const auto copy = folder.getChildFile (name);
            juce::File (ARV_CHECK_SOFA_FILE).copyFileTo (copy);
            sofaFiles.add (copy.getFullPathName());
        }
        const auto binary = bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
        const auto status = checkRealtime (*plugin, binary, sofaFiles);
        plugin.reset();
        folder.deleteRecursively();
        return status;
    }

    if (checkLongBlocks)
    {
        plugin.reset();
        return checkLongHostBlocks (freshInstance);
    }

    if (checkEdges)
    {
        plugin.reset(); // every case starts from a fresh instance
        const auto failures = checkHostEdges (freshInstance, edgeOptions);
        std::cout << (failures == 0 ? "Host edge cases pass: every sample finite, every case audible.\n"
                                    : juce::String (failures) + " failures.\n");
        return failures == 0 ? 0 : 1;
    }

    if (checkBadInput)
        return checkBadInputSample (*plugin);

    if (checkHostileState)
        return checkHostileStates (*plugin) == 0 ? 0 : 1;

    if (checkLifeCycles)
    {
        plugin.reset(); // every render starts from a fresh instance
        const auto failures = checkLifeCycle (freshInstance);
        std::cout << (failures == 0 ? "Life-cycle checks pass: offline renders binaural from their start and alike, "
                                      "re-activation binaural at once.\n"
                                    : juce::String (failures) + " failures.\n");
        return failures == 0 ? 0 : 1;
    }

    if (checkState)
    {
        const auto failures = checkStateRoundTrip (freshInstance);
        std::cout << (failures == 0 ? "State round trip matches: parameters, speakers, routing, preset name; bad blobs change nothing.\n"
                                    : juce::String (failures) + " mismatches.\n");
        return failures == 0 ? 0 : 1;
    }

    return renderScene (*plugin, options);
}

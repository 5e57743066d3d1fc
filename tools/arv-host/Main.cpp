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
// Printed only when parsing fails; main then exits with status 2, apart from the status 1 of a
// failed load or check.
void printUsage()
{
    std::cout << "usage: arv-host [--check] [--input scene.wav] [--output render.wav] <path to .vst3 bundle>\n"
                 "  --check          verify identity, buses and parameters; exit status 1 on any mismatch\n"
                 "  --input FILE     a multichannel WAV, channel n feeding input n (default: a generated 9.1.6 test scene)\n"
                 "  --output FILE    where the binaural render goes (default: aurivale-render.wav)\n"
                 "  --block N        render in host blocks of N samples, announced as the largest (default 512)\n"
                 "  --layout N       the speaker layout: 0 \"2.0\", 1 \"5.1\", 2 \"7.1\", 3 \"7.1.4\", 4 \"9.1.4\", 5 \"9.1.6\" (default)\n"
                 "  --compare FILE   fail unless the render matches FILE, an earlier render of the same input: each ear's\n"
                 "                   level over every 0.4 s within 1.5 dB, the rms of the difference under 0.4 of FILE's (the\n"
                 "                   early reflections may differ a little with the block size)\n"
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

// Shared by main and by the fresh-instance factory in runCommand: on failure it fills `error` and
// returns null, leaving `description` untouched.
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

    // A bundle may hold several types; only the first found is loaded, and its description is
    // copied out so main can print it.
    description = *found[0];
    // The instance is created for 48 kHz and 512-sample blocks, the same size as --block's
    // default.
    return format.createInstanceFromDescription (description, 48000.0, 512, error);
}

void printSummary (juce::AudioPluginInstance& plugin, const juce::PluginDescription& d)
{
    std::cout << "Plug-in: " << d.name << " by " << d.manufacturerName << ", version " << d.version << " (" << d.category << ")\n"
              << "Buses: " << plugin.getBusCount (true) << " inputs, " << plugin.getBusCount (false) << " output; "
              << plugin.getTotalNumInputChannels() << " in / " << plugin.getTotalNumOutputChannels() << " out channels\n"
              << "Parameters: " << plugin.getParameters().size() << "\n";
}

/** What the command line asks for: at most one check (the first of them in the order runCommand tries them), else a
    render of the scene. */
struct Command
{
    // Several of these may be set at once. --check-render is not among them: it sets
    // render.checkSides, so it only changes the scene render that runs when none of these is set.
    bool check = false, checkState = false, checkTails = false, checkRealtimeSafety = false, checkLongBlocks = false, checkEdges = false,
         checkBadInput = false, checkHostileState = false, checkLifeCycles = false, checkWindow = false;
    HostEdgeOptions edgeOptions;
    juce::File screenshot;
    RenderOptions render;
    juce::File bundle;
};

/** Takes a flag out of the arguments; true when it was there. */
bool takeFlag (juce::StringArray& args, const char* flag)
{
    // removeString drops every copy, so a repeated flag counts once and leaves no stray argument
    // behind to fail the count at the end.
    const bool given = args.contains (flag);
    args.removeString (flag);
    return given;
}

/** Reads the flags, the options with a file and the bundle; false when the command line is malformed. */
bool parseCommandLine (int argc, char* argv[], Command& command)
{
    // argv[0] is the program's own name and is skipped.
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    // The flags come out first, wherever they stand, so what remains is only the options with
    // values and the bundle path.
    command.check = takeFlag (args, "--check");
    command.checkState = takeFlag (args, "--check-state");
    command.checkTails = takeFlag (args, "--check-tails");
    command.checkRealtimeSafety = takeFlag (args, "--check-realtime");
    command.checkLongBlocks = takeFlag (args, "--check-long-blocks");
    command.checkEdges = takeFlag (args, "--check-host-edges");
    command.checkBadInput = takeFlag (args, "--check-bad-input");
    command.checkHostileState = takeFlag (args, "--check-hostile-state");
    command.checkLifeCycles = takeFlag (args, "--check-life-cycle");
    command.checkWindow = takeFlag (args, "--check-editor");
    command.render.checkSides = takeFlag (args, "--check-render");

    // Set before the options are read, so a later --output replaces it.
    command.render.output = juce::File::getCurrentWorkingDirectory().getChildFile ("aurivale-render.wav");
    // Numbers: the whole argument must be a number in range.
    for (const juce::String flag : { "--block", "--layout" })
    {
        // indexOf finds only the first copy. A repeated option stays in args and fails the final
        // count: "--block 256 --block 128 x.vst3" leaves three arguments.
        const auto at = args.indexOf (flag);
        if (at < 0)
            continue;
        if (at + 1 >= args.size())
            return false;
        const auto text = args[at + 1];
        const auto value = text.getLargeIntValue();
        const bool block = flag == "--block";
        // The digit test rejects text such as "-3" or "12abc", which getLargeIntValue would still
        // read as a number. The length limit keeps the value within int before the cast. Examples:
        // "--layout 7" fails the upper bound of 5, and "--block 0" fails the lower bound of 1.
        if (! text.containsOnly ("0123456789") || text.length() > 6 || value < (block ? 1 : 0) || value > (block ? maxRenderBlockSize : 5))
            return false;
        (block ? command.render.blockSize : command.render.layoutIndex) = (int) value;
        // The option and its value are removed together, so the value is not later taken for the
        // bundle.
        args.removeRange (at, 2);
    }

    for (const juce::String flag : { "--input", "--output", "--compare", "--sofa", "--screenshot" })
    {
        const auto at = args.indexOf (flag);
        if (at < 0)
            continue;
        if (at + 1 >= args.size())
            return false;
        // A relative name is taken from the working directory, and an absolute one as given. The
        // file need not exist yet, since --output names a file still to be written.
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (args[at + 1]);
        (flag == "--input"     ? command.render.input
         : flag == "--output"  ? command.render.output
         : flag == "--compare" ? command.render.reference
         : flag == "--sofa"    ? command.edgeOptions.sofaFile
                               : command.screenshot) = file;
        args.removeRange (at, 2);
    }

    // Exactly one argument must remain, the bundle; an unknown flag or an extra word makes the
    // command line malformed.
    if (args.size() != 1)
        return false;
    command.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    return true;
}

/** Prints a counting check's verdict and makes it the exit status. */
int verdict (int failures, const char* passed, const char* failuresAre)
{
    // The `passed` texts carry their own newline, and the failure line gets one here: 3 failures
    // print "3 mismatches." (or "failures") and give status 1.
    std::cout << (failures == 0 ? juce::String (passed) : juce::String (failures) + " " + failuresAre + ".\n");
    return failures == 0 ? 0 : 1;
}

// Takes ownership of the instance so it can be destroyed before the temporary copies it was given
// are deleted.
int runRealtimeCheck (std::unique_ptr<juce::AudioPluginInstance> plugin, const juce::File& bundle)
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
    // This is the Linux x86_64 layout of a bundle. checkRealtime uses the binary's file name to
    // tell the module's stack frames from the host tool's.
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    const auto status = checkRealtime (*plugin, binary, sofaFiles);
    // The instance goes first, then the folder holding the copies it was pointed at.
    plugin.reset();
    folder.deleteRecursively();
    return status;
}

/** Runs what the command asks for on the loaded instance, or on fresh ones; returns the exit status. */
int runCommand (const Command& command, std::unique_ptr<juce::AudioPluginInstance> plugin, const juce::PluginDescription& description)
{
    // Checks that need more instances than the first, or each case on a fresh one.
    const InstanceFactory freshInstance = [&bundle = command.bundle]
    {
        // The description and error are discarded, so a failed load yields only null; each check
        // that calls the factory reports that itself. The lambda holds a reference to
        // command.bundle, which outlives every call.
        juce::PluginDescription d;
        juce::String e;
        return loadModule (bundle, d, e);
    };

    // The checks are tried in this fixed order, and only the first one set runs; the order is not
    // the order of the flags on the command line.
    if (command.check)
        return verdict (checkHostView (*plugin, description), "Host view matches: identity, buses, 28 parameters, one block processed.\n",
                        "mismatches");

    if (command.checkTails)
        return checkPresetTails (*plugin);

    if (command.checkWindow)
        return verdict (checkEditor (*plugin, command.screenshot),
                        "Window checks pass: size, resizing, pixels, 10 opens and closes under audio and automation.\n", "failures");

    if (command.checkRealtimeSafety)
        return runRealtimeCheck (std::move (plugin), command.bundle);

    if (command.checkLongBlocks)
    {
        // The first instance is destroyed before the check builds its own two, so none but the
        // check's instances exist while it runs.
        plugin.reset();
        return checkLongHostBlocks (freshInstance);
    }

    if (command.checkEdges)
    {
        // Each edge case needs its own fresh instance, so the loaded one is not reused.
        plugin.reset(); // every case starts from a fresh instance
        return verdict (checkHostEdges (freshInstance, command.edgeOptions),
                        "Host edge cases pass: every sample finite, every case audible.\n", "failures");
    }

    if (command.checkBadInput)
        return checkBadInputSample (*plugin);

    // checkHostileStates returns a count of failures, which is reduced here to the exit status 0
    // or 1.
    if (command.checkHostileState)
        return checkHostileStates (*plugin) == 0 ? 0 : 1;

    if (command.checkLifeCycles)
    {
        // The life-cycle check creates its reference and every render instance through the
        // factory.
        plugin.reset(); // every render starts from a fresh instance
        return verdict (checkLifeCycle (freshInstance),
                        "Life-cycle checks pass: offline renders binaural from their start and alike, re-activation binaural at once.\n",
                        "failures");
    }

    // The loaded instance stays alive here while the round trip builds its own instances through
    // the factory.
    if (command.checkState)
        return verdict (checkStateRoundTrip (freshInstance),
                        "State round trip matches: parameters, speakers, routing, preset name; bad blobs change nothing.\n", "mismatches");

    // The fallback when no check flag was given. --input, --output, --block, --layout, --compare
    // and --check-render all act only here.
    return renderScene (*plugin, command.render);
}
} // namespace

int main (int argc, char* argv[])
{
    X11Display::installErrorHandler();
    // JUCE's message manager and GUI support exist from here until main returns. Every check and
    // render runs within this scope.
    juce::ScopedJuceInitialiser_GUI juce;

    Command command;
    if (! parseCommandLine (argc, argv, command))
    {
        printUsage();
        // Status 2 means a malformed command line, apart from the 1 of a load or check failure.
        return 2;
    }

    juce::PluginDescription description;
    juce::String error;
    // The module is loaded once even for checks that use only fresh instances, so a bundle that
    // does not load fails every command in the same way.
    auto plugin = loadModule (command.bundle, description, error);
    if (plugin == nullptr)
    {
        std::cout << "Could not load the module: " << error << "\n";
        return 1;
    }

    // The summary is printed for every command, before any check or render output.
    printSummary (*plugin, description);
    return runCommand (command, std::move (plugin), description);
}

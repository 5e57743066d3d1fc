// Preset files as the window's Load button reads them, and saved again.

#include "FuzzSupport.h"
#include "StateMutator.h"

#include <utility>

// libFuzzer calls this once before any input. It sets up JUCE, adds whole states to the mutator
// vocabulary taken from the command line, and may write the preset seeds.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    arvfuzz::initialiseJuce();
    auto vocabulary = arvfuzz::mutatorVocabularyFromArguments (*argc, *argv);
    vocabulary.wholeStates = arvfuzz::wholeStates;
    arvfuzz::useMutatorVocabulary (std::move (vocabulary));
    arvfuzz::writeSeedsIfAsked (*argc, *argv, arvfuzz::presetSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Every input is written to the same scratch file before it is loaded.
    const auto file = arvfuzz::scratchFile ("input.arvpreset");
    arvfuzz::writeFile (file, data, size);

    auto& processor = arvfuzz::resetProcessor();
    juce::String error;
    const bool loaded = processor.loadPresetFile (file, error);

    // As in the preset target, only the two known refusal messages are accepted.
    if (! loaded && error != "This is not a Aurivale preset file." && error != "The selected preset file could not be read.")
        arvfuzz::fail ("preset load failed with an unexpected message: " + error.toStdString());
    if (loaded != error.isEmpty())
        arvfuzz::fail ("preset load result and message disagree");

    arvfuzz::runPendingMessages();
    if (! arvfuzz::allParametersFinite (processor))
        arvfuzz::fail ("a parameter is not finite after a preset load");

    if (loaded)
    {
        // What the plug-in saves it must load again.
        const auto saved = arvfuzz::scratchFile ("saved.arvpreset");
        // The same error string serves both the save and the reload, so a failure reports the
        // message of whichever call failed.
        if (! processor.savePresetFile (saved, error) || ! processor.loadPresetFile (saved, error))
            arvfuzz::fail ("a preset saved after loading this one does not load again: " + error.toStdString());
    }
    return 0;
}

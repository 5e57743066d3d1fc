// The plug-in state as a host restores it, and the host wrapper's own section of it (a binary value tree).

#include "FuzzSupport.h"
#include "StateInputCheck.h"
#include "StateMutator.h"

#include <utility>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    arvfuzz::initialiseJuce();
    auto vocabulary = arvfuzz::mutatorVocabularyFromArguments (*argc, *argv);
    vocabulary.wholeStates = arvfuzz::wholeStates;
    arvfuzz::useMutatorVocabulary (std::move (vocabulary));
    arvfuzz::writeSeedsIfAsked (*argc, *argv, arvfuzz::stateSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& processor = arvfuzz::resetProcessor();
    processor.setStateInformation (data, (int) size);

    // The host wrapper hands its section to JUCE's value-tree reader only when the check passes it.
    if (arv::stateInput::isSafeValueTreeBinary (data, size))
        juce::ValueTree::readFromData (data, size);

    // Asynchronous work the restore started (the room model's placement) runs as it would in a host.
    arvfuzz::runPendingMessages();

    // Whatever was restored: finite parameters, and a state of the plug-in's own that its check takes.
    if (! arvfuzz::allParametersFinite (processor))
        arvfuzz::fail ("a restored parameter is not finite");
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    if (! arv::stateInput::isSafeXmlBlob (saved.getData(), saved.getSize()))
        arvfuzz::fail ("the plug-in wrote a state its own check refuses");
    return 0;
}

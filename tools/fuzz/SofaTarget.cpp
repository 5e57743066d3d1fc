// SOFA files as the HRTF loader reads them. libmysofa is not instrumented, so the coverage is the loader's; a parse
// that never returns inside libmysofa is left to the engine's time limit (tools/fuzz.sh runs this target in fork mode).
// Few mutants get through libmysofa's parser: the loader's checks after it are fuzzed by SofaDataTarget.cpp.

#include "FuzzSupport.h"
#include "engine/SofaLoader.h"

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    arvfuzz::initialiseJuce();
    arvfuzz::writeSeedsIfAsked (*argc, *argv, arvfuzz::sofaSeeds);
    arvfuzz::builtInSetLevelDb();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Through a file, as a user's set comes: read whole by the loader and parsed from memory by libmysofa.
    const auto file = arvfuzz::scratchFile ("input.sofa");
    arvfuzz::writeFile (file, data, size);
    const auto result = arv::SofaLoader().load (file, 48000.0);

    if (result.dataset == nullptr)
    {
        if (result.errorMessage.empty())
            arvfuzz::fail ("a failed load without a message");
        return 0;
    }

    // A set that loads goes to the audio thread: every number in it must be usable there.
    arvfuzz::checkLoadedSet (*result.dataset, 48000.0);
    return 0;
}

// SOFA files as the HRTF loader reads them. libmysofa is not instrumented, so the coverage is the loader's; a parse
// that never returns inside libmysofa is left to the engine's time limit (tools/fuzz.sh runs this target in fork mode).
// Few mutants get through libmysofa's parser: the loader's checks after it are fuzzed by SofaDataTarget.cpp.

#include "FuzzSupport.h"
#include "engine/SofaLoader.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    arvfuzz::initialiseJuce();
    arvfuzz::writeSeedsIfAsked (*argc, *argv, arvfuzz::sofaSeeds);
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
    const auto& set = *result.dataset;
    if (set.measurements.empty() || set.irLength <= 0 || set.sampleRate != 48000.0)
        arvfuzz::fail ("a loaded set without measurements, taps or the asked rate");
    for (const auto& m : set.measurements)
    {
        if ((int) m.irLeft.size() != set.irLength || (int) m.irRight.size() != set.irLength)
            arvfuzz::fail ("a measurement's impulse length differs from the set's");
        if (! std::isfinite (m.azimuth) || ! std::isfinite (m.elevation) || ! std::isfinite (m.distance))
            arvfuzz::fail ("a measurement direction is not finite");
        // The longest allowed as the renderer compares it: a delay of exactly 50 ms is stored as the float nearest it.
        if (! (m.delayLeft >= 0.0f && m.delayLeft <= (float) arv::HrtfDataset::maxOnsetDelaySeconds) ||
            ! (m.delayRight >= 0.0f && m.delayRight <= (float) arv::HrtfDataset::maxOnsetDelaySeconds))
            arvfuzz::fail ("an onset delay outside 0 .. the longest allowed");
        for (std::size_t i = 0; i < m.irLeft.size(); ++i)
            if (! std::isfinite (m.irLeft[i]) || ! std::isfinite (m.irRight[i]))
                arvfuzz::fail ("an impulse response value is not finite");
    }
    return 0;
}

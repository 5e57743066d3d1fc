#pragma once

#include "HrtfDataset.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace arv
{
/** Outcome of one load: a finished data set, or a null data set with libmysofa's error code (or -1) and a message. */
struct HrtfLoadResult
{
    std::shared_ptr<HrtfDataset> dataset;
    int errorCode = 0;
    std::string errorMessage;
    /** The gain given to every response of a set whose level lies far from a head's (see SofaLoader::load), in dB;
        0 when the set keeps its own level. */
    double levelScaledByDb = 0.0;
};

/** Turns a file into an HRTF data set at a given sample rate. */
class IHrtfLoader
{
public:
    virtual ~IHrtfLoader() = default;

    /** Any thread (the processor's HRTF load pool); blocks for the whole parse. */
    virtual HrtfLoadResult load (const juce::File& file, double targetSampleRate) = 0;
};

/** Loads SimpleFreeFieldHRIR SOFA files through libmysofa, resampled to the host rate.
    Keeps no state between calls, so one instance may serve any thread. Failures come back in the result, never thrown. */
class SofaLoader final : public IHrtfLoader
{
public:
    /** Name the built-in set carries as its source. */
    static constexpr const char* builtInSourceName = "Built-in HRTF";

    /** Larger inputs are refused before parsing: a real HRIR set is a few tens of megabytes, and a load that runs out
        of memory inside a pool job would take the host down. */
    static constexpr int64_t maxSofaBytes = int64_t (512) * 1024 * 1024;

    /** A file's set whose diffuse-field level lies further than this above or below the built-in set's is scaled to
        the built-in set's level: no head gives such a level, and played as it is it would be silent or deafening. */
    static constexpr double maxLevelOffsetDb = 20.0;

    /** Any thread. User files are parsed from their path: libmysofa survives damaged files that way,
        whereas its in-memory parser can crash on a truncated block. A set far from a head's level is scaled (see
        maxLevelOffsetDb and HrtfLoadResult::levelScaledByDb). */
    HrtfLoadResult load (const juce::File& file, double targetSampleRate) override;

    /** Any thread. Parses a complete SOFA file held in memory; the block is only read and need only live for the call.
        Meant for the module's own, known-good built-in block. */
    HrtfLoadResult loadFromMemory (const void* data, size_t size, std::string sourceName, double targetSampleRate);

    /** Any thread. The built-in data set embedded in the module, resampled to the target rate. */
    HrtfLoadResult loadBuiltIn (double targetSampleRate);
};

/** A set's diffuse-field level: the power of its responses averaged over every measurement and both ears, in dB,
    referred to 48 kHz sampling (a response resampled to twice the rate holds the same sound in twice the taps, at half
    the power each), so that a set reads the same at every rate. Minus infinity for a silent or empty set. */
double diffuseFieldLevelDb (const HrtfDataset& set);

/** The text of a libmysofa error code; "unknown libmysofa error <code>" for codes outside the known set. */
std::string sofaErrorText (int code);
} // namespace arv

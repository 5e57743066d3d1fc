#pragma once

#include "HrtfDataset.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct MYSOFA_HRTF;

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

/** How a SOFA load waits for libmysofa's parse, which runs on a thread of its own. */
struct SofaParseWait
{
    /** A damaged file can keep libmysofa's parse running for ever. A head's set parses in well under a second; what
        takes libmysofa longest is decompressing (about 50 MB of responses a second here), so that a room's set of 100
        directions with 131,072 taps, compressed to a few hundred kilobytes, takes four to five seconds, and should be
        refused for its length, not given up as damaged. */
    static constexpr int defaultDeadlineMs = 10000;

    /** How long the parse may run before the load gives it up. */
    int deadlineMs = defaultDeadlineMs;

    /** Asked on the loading thread every few milliseconds while the parse runs; false gives the parse up at once (a load
        that nobody wants any more). Empty: always wanted. */
    std::function<bool()> stillWanted;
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
        of memory inside a pool job would take the host down. The same bound holds for the responses once resampled. */
    static constexpr int64_t maxSofaBytes = int64_t (512) * 1024 * 1024;

    /** The file rates a set may have: every host rate a session can run at (8 to 384 kHz), and measurement rates up to
        twice the highest. Outside them the resampling ratio, and with it the resampled length, has no sensible bound. */
    static constexpr double minFileSampleRate = 8000.0;
    static constexpr double maxFileSampleRate = 768000.0;

    /** A file's set whose diffuse-field level lies further than this above or below the built-in set's is scaled to
        the built-in set's level: no head gives such a level, and played as it is it would be silent or deafening. */
    static constexpr double maxLevelOffsetDb = 20.0;

    /** The longest impulse responses a set may have at the session's rate (after resampling). The renderer convolves
        every loudspeaker, reflection cluster and reverb direction with them, in partitions of the host's block, and its
        cost grows with their length: this is the longest power of two with which the whole audio callback (9.1.6, every
        path on, blocks of 64 samples at 48 kHz) stays within half of real time on the machine it was measured on, about
        a third (twice as long took 0.5 to 0.6); at 96 kHz, where the same taps come twice as often, 0.6 to 0.7
        (bench/HrtfLengthLimitBench.cpp, which also says when to measure again). A head's responses are a few hundred
        taps (512 at 96 kHz are an eighth of this); sets far longer are a room's. */
    static constexpr int maxResponseTaps = 4096;

    /** A head's responses fit in this (the longest of the common sets, MIT KEMAR's 512 taps at 44.1 kHz, last
        11.6 ms): at a session rate above about 340 kHz a head's set is longer than maxResponseTaps, and it may be
        that long there. Nothing plays in real time at such rates with a set of any length that the renderer's cost
        would have to be held to: what the limit keeps out there is a room's responses. */
    static constexpr double headResponseSeconds = 0.012;

    /** Any thread: the longest responses a set may have at this session rate: maxResponseTaps, or a head's at rates
        so high that a head's responses are longer. */
    static int responseTapLimit (double sampleRate) noexcept;

    /** libmysofa's parse that has not ended after this long is given up (see SofaParseWait and load). */
    static constexpr int parseDeadlineMs = SofaParseWait::defaultDeadlineMs;

    /** Any thread. Reads the whole file through JUCE (which opens any path the system can name, on Windows through
        its wide-character calls) and parses the bytes as loadFromMemory does, waiting for the parse as `wait` says. */
    HrtfLoadResult load (const juce::File& file, double targetSampleRate) override;
    HrtfLoadResult load (const juce::File& file, double targetSampleRate, const SofaParseWait& wait);

    /** Any thread. Parses a SOFA file held in memory; the block is only read and need only live for the call. A block
        cut short of the length its own header gives is refused before the parse. A set far from a head's level is
        scaled (see maxLevelOffsetDb and HrtfLoadResult::levelScaledByDb).

        libmysofa parses on a thread of its own, from a copy of the bytes that it holds. A parse that has not ended by
        the wait's deadline, or that the wait no longer wants, is given up: the load returns a failure at once, and the
        parse thread, which libmysofa gives no way to stop, is left to end by itself (if ever), holding only its copy
        and what libmysofa allocated; the module that holds its code stays loaded until the process ends. */
    HrtfLoadResult loadFromMemory (const void* data, size_t size, std::string sourceName, double targetSampleRate,
                                   const SofaParseWait& wait = {});

    /** Any thread. Everything a set goes through once libmysofa has parsed it: libmysofa's check, every check of this
        loader, the resampling to the target rate, the conversion into a data set and the level guard. Takes the object
        over and frees it. Reached directly only by the data-level fuzz target, which builds the object itself. */
    static HrtfLoadResult loadParsed (MYSOFA_HRTF* parsed, std::string sourceName, double targetSampleRate);

    /** Any thread (diagnostics and tests): how many of libmysofa's parses still run on their threads, those given up
        included (a given-up parse that never ends counts until the process exits). */
    static int parsesRunning() noexcept;

    /** Any thread. The built-in data set embedded in the module, resampled to the target rate: parsed from memory as
        loadFromMemory does, without the level guard, whose reference it is. */
    HrtfLoadResult loadBuiltIn (double targetSampleRate, const SofaParseWait& wait = {});
};

/** A set's diffuse-field level: the power of its responses averaged over every measurement and both ears, in dB,
    referred to 48 kHz sampling (a response resampled to twice the rate holds the same sound in twice the taps, at half
    the power each), so that a set reads the same at every rate. Minus infinity for a silent or empty set. */
double diffuseFieldLevelDb (const HrtfDataset& set);

/** The text of a libmysofa error code; "unknown libmysofa error <code>" for codes outside the known set. */
std::string sofaErrorText (int code);
} // namespace arv

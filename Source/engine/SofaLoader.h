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

/** The phases of a load, in their order: reading the file, libmysofa's parse, the resampling to the session's rate and
    the building of the data set. */
enum class SofaLoadPhase
{
    reading,
    parsing,
    resampling,
    building
};

/** How a SOFA load waits for its work, and whether its caller still wants it. */
struct SofaLoadWait
{
    /** libmysofa's parse runs on a thread of its own, and a damaged file can keep it running for ever. It is given up
        once it has used this much of a core: a head's set parses in well under a second, and what takes libmysofa
        longest is decompressing (about 50 MB of responses a second here), so that a room's set of 100 directions with
        131,072 taps, compressed to a few hundred kilobytes, takes three to five seconds, and should be refused for its
        length, not given up as damaged. Counted in the parse thread's own time, not the clock's: on a loaded machine
        (other plug-ins, a bounce) the thread waits for a core much of the time, and a valid set must not read as
        damaged for it. Below 0: no bound. */
    static constexpr int defaultParseCpuMs = 10000;
    int parseCpuMs = defaultParseCpuMs;

    /** The parse is given up after this long on the clock whatever its own time: a machine so loaded that a parse gets
        a sixth of a core is not one to wait for. Below 0: no bound. */
    static constexpr int defaultParseWallMs = 60000;
    int parseWallMs = defaultParseWallMs;

    /** Asked on the loading thread between the pieces of the load's work (every few milliseconds while the parse runs,
        between pieces of the file read, of the resampling and of the building); false gives the load up at once (a
        load that nobody wants any more). Empty: always wanted. */
    std::function<bool()> stillWanted;

    /** Told on the loading thread, just before stillWanted is asked, in which phase the load is. Empty: nobody
        watches. */
    std::function<void (SofaLoadPhase)> onProgress;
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

    /** A file whose parse was given up holds its copy of the bytes for as long as that parse runs, which may be until
        the host exits. The copies of every parse still running, given up or not, stay within this: a load that would
        take them past it is refused. A file larger than ordinarySetBytes may fill it only up to ordinarySetBytes below
        it, so that parses given up on large damaged files never keep out a head's set. */
    static constexpr int64_t parseBytesBudget = int64_t (1024) * 1024 * 1024;
    static constexpr int64_t ordinarySetBytes = int64_t (64) * 1024 * 1024;

    /** Any thread. Reads the whole file through JUCE (which opens any path the system can name, on Windows through
        its wide-character calls) and parses the bytes as loadFromMemory does, waiting for the parse as `wait` says.

        A file whose parse was given up at its deadline earlier in this process (known by its size and a hash of its
        bytes) is refused at once, with the message of that first try, unless this load grants the parse more time. */
    HrtfLoadResult load (const juce::File& file, double targetSampleRate) override;
    HrtfLoadResult load (const juce::File& file, double targetSampleRate, const SofaLoadWait& wait);

    /** Any thread. Parses a SOFA file held in memory; the block is only read and need only live for the call. A block
        cut short of the length its own header gives is refused before the parse. A set far from a head's level is
        scaled (see maxLevelOffsetDb and HrtfLoadResult::levelScaledByDb).

        libmysofa parses on a thread of its own, from a copy of the bytes that it holds. A parse that has used up the
        wait's time, or that the wait no longer wants, is given up: the load returns a failure at once, and the parse
        thread, which libmysofa gives no way to stop, is left to end by itself (if ever) at the lowest priority, holding
        only its copy and what libmysofa allocated; the module that holds its code stays loaded until the process ends.
        Every other phase stops between its pieces once the wait no longer wants the load. */
    HrtfLoadResult loadFromMemory (const void* data, size_t size, std::string sourceName, double targetSampleRate,
                                   const SofaLoadWait& wait = {});

    /** Any thread. Everything a set goes through once libmysofa has parsed it: libmysofa's check, every check of this
        loader, the resampling to the target rate, the conversion into a data set and the level guard. Takes the object
        over and frees it. Reached directly only by the data-level fuzz target, which builds the object itself. */
    static HrtfLoadResult loadParsed (MYSOFA_HRTF* parsed, std::string sourceName, double targetSampleRate);

    /** Any thread (diagnostics and tests): how many of libmysofa's parses still run on their threads, those given up
        included (a given-up parse that never ends counts until the process exits). */
    static int parsesRunning() noexcept;

    /** Any thread (diagnostics and tests): the bytes that loads and their parses still hold of the files they read,
        those of given-up parses included (see parseBytesBudget). */
    static int64_t parseBytesHeld();

    /** Any thread. The built-in data set embedded in the module, resampled to the target rate: parsed from memory as
        loadFromMemory does (in place: it is part of the module), without the level guard, whose reference it is. */
    HrtfLoadResult loadBuiltIn (double targetSampleRate, const SofaLoadWait& wait = {});
};

/** A set's diffuse-field level: the power of its responses averaged over every measurement and both ears, in dB,
    referred to 48 kHz sampling (a response resampled to twice the rate holds the same sound in twice the taps, at half
    the power each), so that a set reads the same at every rate. Minus infinity for a silent or empty set. */
double diffuseFieldLevelDb (const HrtfDataset& set);

/** The text of a libmysofa error code; "unknown libmysofa error <code>" for codes outside the known set. */
std::string sofaErrorText (int code);
} // namespace arv

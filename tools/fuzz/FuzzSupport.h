#pragma once

// What the fuzz targets (StateTarget.cpp, PresetTarget.cpp, SofaTarget.cpp, SofaDataTarget.cpp) share: seed inputs, the
// scratch folder for inputs read from a file, the properties of a loaded HRTF set, and the report of a broken property. Each target is one
// LLVMFuzzerTestOneInput, linked with libFuzzer in the clang sanitizer build and with ReplayMain.cpp elsewhere.

#include "AurivaleAudioProcessor.h"
#include "engine/HrtfDataset.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The entry points libFuzzer (or ReplayMain.cpp) calls; each target defines both.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace arvfuzz
{
using Bytes = std::vector<std::uint8_t>;

/** Starts JUCE's message thread (this thread) once per process, as a host does before it creates a plug-in. */
void initialiseJuce();

/** Ends the processor and JUCE, for a program that returns from main (the replay program): JUCE's threads would
    otherwise still run while the static destructors free what they use. libFuzzer ends its programs without this. */
void shutDownJuce();

/** With `--write-seeds=DIR` among the arguments, writes the inputs to DIR and ends the process: the test command
    seeds each target's corpus from the inputs the plug-in and the tests write today, not from files that age. */
void writeSeedsIfAsked (int argc, char** argv, const std::vector<Bytes>& (*seeds)());

/** The state blob JUCE writes and reads ("VC2!", the text's length, the text, a NUL). */
Bytes stateBlob (const std::string& xmlText);

/** States a host would restore: the default one, one with every kind of setting changed, the same as a binary value
    tree (the form of the host wrapper's own section), that section itself and an XML text of nested elements. */
const std::vector<Bytes>& stateSeeds();

/** The first two state seeds, the states as the plug-in writes them, which the state mutator starts from now and then. */
const std::vector<Bytes>& wholeStates();

/** The state seeds, an empty file and a text that is no preset. */
const std::vector<Bytes>& presetSeeds();

/** SOFA files of the kinds the tests write: one measurement, several with delays per measurement, compressed. */
const std::vector<Bytes>& sofaSeeds();

/** A file of this process's own under the temporary folder (fork mode runs several processes side by side). */
juce::File scratchFile (const juce::String& name);

/** Writes the input to the file, or fails. */
void writeFile (const juce::File& file, const std::uint8_t* data, std::size_t size);

/** The process's one processor, brought back to the state a fresh one saves before each input, so that a finding
    replays on its own; that it did come back is checked (a restore must leave nothing of the state before it). A
    processor of its own for each input would cost a third of a second each under the sanitizers. */
AurivaleAudioProcessor& resetProcessor();

/** Runs what is waiting on the message thread (the room placement a restore posts), as a host's loop would. */
void runPendingMessages();

bool allParametersFinite (AurivaleAudioProcessor& processor);

/** The built-in set's diffuse-field level, read once (a target reads it before its first input, so that the first
    input is not charged with it). */
double builtInSetLevelDb();

/** What a loaded set promises the audio thread, whatever it was loaded from: the asked rate, responses no longer than
    the renderer plays in real time and every one as long as the set's, finite directions and taps, onset delays from 0
    to the longest allowed, some sound in each ear, more than one direction among more than one measurement, and a
    level within the range heads span around the built-in set's. Fails on the first one broken. */
void checkLoadedSet (const arv::HrtfDataset& set, double askedRate);

/** Reports a broken property and aborts, so that the engine keeps the input at hand. */
[[noreturn]] void fail (const std::string& what);
} // namespace arvfuzz

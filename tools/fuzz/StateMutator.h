#pragma once

// A structure-aware mutator for the state and preset targets. libFuzzer's own mutations work on bytes: an edit of a
// state blob mostly breaks its framing or its XML, and the check refuses it before the restore; an edit of a number
// keeps its digit count, so "2" never becomes "40". This mutator reads the blob as the restore does (JUCE's binary
// XML framing, or a binary value tree as the host wrapper stores its own section), changes one setting or element,
// and frames the result again, so that a mutant still reaches the restore with a value the checks turn on.
//
// Plain C++ without JUCE or libFuzzer: the libFuzzer entry points (StateMutatorHooks.cpp) hand it libFuzzer's own
// byte mutation as the fallback, and the mutator's test (StateMutatorTests.cpp) a stand-in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace arvfuzz
{
/** What the mutator may write: values for attributes, names for new attributes, and whole states to start from. */
struct MutatorVocabulary
{
    std::vector<std::string> values;         // boundary values of the checks and clamps ("-1", "64", "1e-40", "nan" ...)
    std::vector<std::string> attributeNames; // settings a state may carry (as attributes or root properties)

    /** States as the plug-in writes them, asked for at the first mutation (null: none). */
    const std::vector<std::vector<std::uint8_t>>& (*wholeStates)() = nullptr;
};

/** Reads a libFuzzer dictionary: entries named value_* become values, entries named attr_* (in the form
    ` name="`) and param_* become attribute names. Missing or unreadable: an empty vocabulary. */
MutatorVocabulary readMutatorVocabulary (const std::string& dictionaryPath);

/** The dictionary named by a `-dict=` argument, or an empty vocabulary when there is none. */
MutatorVocabulary mutatorVocabularyFromArguments (int argc, char** argv);

/** The vocabulary of this process's mutator: set once by the target's LLVMFuzzerInitialize, before any mutation. */
void useMutatorVocabulary (MutatorVocabulary vocabulary);
const MutatorVocabulary& mutatorVocabulary();

/** Mutates bytes in place (up to maxSize) and returns the new size; libFuzzer's own byte mutation has this shape. */
using ByteMutation = std::function<std::size_t (std::uint8_t* data, std::size_t size, std::size_t maxSize)>;

/**
    One mutation of a state input, chosen by seed (of the input, or now and then of one of the whole states): for a blob ("VC2!", a 32-bit
   length, XML text, a NUL) or a binary value tree, it changes an attribute's or property's value (to a vocabulary value or an arithmetic
   change of the present one), adds or removes an attribute, or removes, duplicates or reorders elements, and writes the framing again; some
   of the time, and for anything it cannot read, it hands the input to `fallback` instead. The result is never longer than maxSize.
*/
std::size_t mutateStateInput (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                              const MutatorVocabulary& vocabulary, const ByteMutation& fallback);
} // namespace arvfuzz

// The state mutator's purpose, checked without libFuzzer: its mutants keep their framing and pass the state check,
// so they reach the restore, and the settings whose boundaries matter get values beyond them.

#include "StateInputCheck.h"
#include "StateMutator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using arvfuzz::mutateStateInput;

namespace
{
using Bytes = std::vector<std::uint8_t>;

/** A state as the plug-in writes it, cut down: root properties, parameters, routes and two speakers. */
const std::string stateText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <ARV_STATE earlyReflectionRangeVersion=\"3\" roomPresetOrderVersion=\"2\" "
    "presetName=\"Mix &quot;1&quot;\" hrtfFilePath=\"\"><PARAM id=\"inputGainDb\" value=\"0.0\"/><PARAM id=\"roomPreset\" value=\"1.0\"/>"
    "<ROUTING_MATRIX inputs=\"16\" speakers=\"2\"><SPEAKER_STATE speaker=\"1\" solo=\"1\" mute=\"0\"/>"
    "<ROUTE input=\"0\" speaker=\"0\" gainDb=\"0.0\" polarity=\"0\" delay=\"0.0\"/>"
    "<ROUTE input=\"1\" speaker=\"1\" gainDb=\"-3.0\" polarity=\"1\" delay=\"0.001\"/></ROUTING_MATRIX>"
    "<SPEAKER_POSITIONS><SPEAKER id=\"0\" x=\"-1.0\" y=\"2.0\" z=\"1.2\" gain=\"1.0\" calibrationDistance=\"2.0\" alignmentDelay=\"0.0\" "
    "inputChannel=\"0\"/><SPEAKER id=\"1\" x=\"1.0\" y=\"2.0\" z=\"1.2\" gain=\"1.0\" calibrationDistance=\"2.0\" alignmentDelay=\"0.0\" "
    "inputChannel=\"1\"/></SPEAKER_POSITIONS></ARV_STATE>";

Bytes blobOf (const std::string& text, const Bytes& tail = {})
{
    Bytes blob { 'V', 'C', '2', '!' };
    for (int shift = 0; shift < 32; shift += 8)
        blob.push_back ((std::uint8_t) (text.size() >> shift));
    blob.insert (blob.end(), text.begin(), text.end());
    blob.push_back (0);
    blob.insert (blob.end(), tail.begin(), tail.end());
    return blob;
}

/** The text of a blob whose length field and NUL are where they belong; empty for anything else. */
std::string framedText (const Bytes& blob)
{
    if (blob.size() < 9 || std::memcmp (blob.data(), "VC2!", 4) != 0)
        return {};
    const auto length = (std::size_t) blob[4] | (std::size_t) blob[5] << 8 | (std::size_t) blob[6] << 16 | (std::size_t) blob[7] << 24;
    if (length + 9 > blob.size() || blob[8 + length] != 0)
        return {};
    return { blob.begin() + 8, blob.begin() + 8 + (long) length };
}

/** Every value an attribute of this name has in the text. */
std::vector<std::string> valuesOf (const std::string& text, const std::string& name)
{
    std::vector<std::string> values;
    const auto opener = " " + name + "=\"";
    for (auto at = text.find (opener); at != std::string::npos; at = text.find (opener, at + 1))
    {
        const auto begin = at + opener.size();
        const auto end = text.find ('"', begin);
        if (end == std::string::npos)
            break;
        values.push_back (text.substr (begin, end - begin));
    }
    return values;
}

const arvfuzz::MutatorVocabulary& vocabulary()
{
    static const auto v = arvfuzz::readMutatorVocabulary (ARV_STATE_DICTIONARY);
    return v;
}

/** libFuzzer's own mutation stands aside: whatever changes, the mutator changed. */
std::size_t unchanged (std::uint8_t*, std::size_t size, std::size_t) { return size; }

struct Mutant
{
    Bytes bytes;
    bool fellBack = false;
};

Mutant mutate (const Bytes& input, unsigned int seed, const arvfuzz::MutatorVocabulary& v = vocabulary())
{
    Mutant m;
    m.bytes = input;
    m.bytes.resize (input.size() + 4096);
    m.bytes.resize (mutateStateInput (m.bytes.data(), input.size(), m.bytes.size(), seed, v,
                                      [&] (std::uint8_t* d, std::size_t s, std::size_t n)
                                      {
                                          m.fellBack = true;
                                          return unchanged (d, s, n);
                                      }));
    return m;
}
} // namespace

TEST (StateMutator, ReadsTheDictionarysValuesAndNames)
{
    const auto& v = vocabulary();
    for (const char* value : { "-1", "0", "15", "16", "63", "64", "65", "1000", "1e6", "1e-40", "1e40", "nan", "inf" })
        EXPECT_NE (std::find (v.values.begin(), v.values.end(), value), v.values.end()) << value;
    for (const char* name : { "inputChannel", "roomPresetOrderVersion", "earlyReflectionsAmount", "roomPreset" })
        EXPECT_NE (std::find (v.attributeNames.begin(), v.attributeNames.end(), name), v.attributeNames.end()) << name;
}

TEST (StateMutator, MutantsStayFramedAndReachTheRestore)
{
    const Bytes tail { 0, 0, 0, 0, 0, 0, 0, 0, 'J', 'U', 'C', 'E' }; // a host wrapper's section after the blob stays
    const auto input = blobOf (stateText, tail);
    ASSERT_TRUE (arv::stateInput::isSafeXmlBlob (input.data(), input.size()));

    int mutated = 0, passed = 0;
    for (unsigned int seed = 1; seed <= 2000; ++seed)
    {
        const auto m = mutate (input, seed);
        if (m.fellBack)
            continue;
        ++mutated;
        const auto text = framedText (m.bytes);
        ASSERT_FALSE (text.empty()) << "seed " << seed << ": the mutant lost its framing";
        ASSERT_TRUE (std::equal (tail.begin(), tail.end(), m.bytes.end() - (long) tail.size())) << "seed " << seed;
        EXPECT_NE (text, stateText) << "seed " << seed << ": nothing changed";
        passed += arv::stateInput::isSafeXmlBlob (m.bytes.data(), m.bytes.size()) ? 1 : 0;
    }
    // The structured mutations keep the XML well formed; only a dictionary value the check exists to refuse (an
    // exponent past an int) may make a mutant fail it.
    std::cout << passed << " of " << mutated << " structured mutants pass the state check\n";
    EXPECT_GT (mutated, 1200); // a fifth or so goes to libFuzzer's own mutation
    EXPECT_GE (passed, mutated * 97 / 100) << passed << " of " << mutated;
}

TEST (StateMutator, SettingsGetValuesBeyondTheirBoundaries)
{
    // Numbers libFuzzer's digit-for-digit edits cannot reach from "0", "1" and "2": the restore's own boundaries.
    const auto input = blobOf (stateText);
    std::map<std::string, int> reached;
    int removed = 0, duplicated = 0, added = 0;
    for (unsigned int seed = 1; seed <= 4000; ++seed)
    {
        const auto text = framedText (mutate (input, seed).bytes);
        for (const auto& v : valuesOf (text, "inputChannel"))
            reached["inputChannel >= 40"] += std::atof (v.c_str()) >= 40.0 ? 1 : 0;
        for (const auto& v : valuesOf (text, "roomPresetOrderVersion"))
            reached["roomPresetOrderVersion > 1000"] += std::atol (v.c_str()) > 1000 ? 1 : 0;
        for (const auto& v : valuesOf (text, "id"))
            reached["a speaker id outside the layout"] +=
                ! v.empty() && std::isdigit ((unsigned char) v.back()) && (std::atof (v.c_str()) < 0.0 || std::atof (v.c_str()) >= 2.0) ? 1
                                                                                                                                        : 0;
        const auto speakers = valuesOf (text, "inputChannel").size();
        removed += speakers < 2 ? 1 : 0;
        duplicated += speakers > 2 ? 1 : 0;
        added += valuesOf (text, "earlyReflectionsAmount").size() + valuesOf (text, "roomPreset").size() > 0 ? 1 : 0;
    }
    std::cout << "in 4000 mutants: inputChannel >= 40 " << reached["inputChannel >= 40"] << ", roomPresetOrderVersion > 1000 "
              << reached["roomPresetOrderVersion > 1000"] << ", a speaker id outside the layout "
              << reached["a speaker id outside the layout"] << ", an element removed " << removed << ", duplicated " << duplicated
              << ", an old state's root property " << added << "\n";
    // Each a few times in 4000 mutations of one input; libFuzzer makes that many in a minute and keeps what it finds.
    for (const char* what : { "inputChannel >= 40", "roomPresetOrderVersion > 1000", "a speaker id outside the layout" })
        EXPECT_GE (reached[what], 3) << what;
    EXPECT_GE (removed, 3) << "elements removed";
    EXPECT_GE (duplicated, 3) << "elements duplicated";
    EXPECT_GE (added, 3) << "root properties of old states added";
}

TEST (StateMutator, StartsAgainFromAWholeStateNowAndThen)
{
    // An input of the corpus that has lost all but its root: a quarter or so of its mutants are a whole state's.
    auto v = vocabulary();
    v.wholeStates = []() -> const std::vector<Bytes>&
    {
        static const std::vector<Bytes> states { blobOf (stateText) };
        return states;
    };
    const auto input = blobOf ("<ARV_STATE/>");
    int whole = 0;
    for (unsigned int seed = 1; seed <= 1000; ++seed)
        whole += framedText (mutate (input, seed, v).bytes).find ("<SPEAKER_POSITIONS>") != std::string::npos ? 1 : 0;
    EXPECT_GT (whole, 150);
    EXPECT_LT (whole, 400);
}

TEST (StateMutator, ValueTreesStayReadable)
{
    // The host wrapper's own section: a tree "JUCEPrivateData" with a child, written as JUCE writes them.
    const Bytes tree { 'J', 'U', 'C', 'E', 'P', 'r', 'i', 'v', 'a', 't', 'e', 'D', 'a', 't', 'a', 0, // type
                       1,   2,                                                                       // two properties
                       'B', 'y', 'p', 'a', 's', 's', 0,   1,   1,   3,                               // Bypass: false
                       'n', 0,   1,   5,   1,   7,   0,   0,   0,                                    // n: int 7
                       1,   1,                                                                       // one child
                       'C', 0,   1,   1,   'v', 0,   1,   4,   5,   '4', '0', 0,   0 };              // C (v: "40")
    ASSERT_TRUE (arv::stateInput::isSafeValueTreeBinary (tree.data(), tree.size()));

    int mutated = 0, readable = 0;
    for (unsigned int seed = 1; seed <= 2000; ++seed)
    {
        const auto m = mutate (tree, seed);
        if (m.fellBack)
            continue;
        ++mutated;
        readable += arv::stateInput::isSafeValueTreeBinary (m.bytes.data(), m.bytes.size()) ? 1 : 0;
    }
    EXPECT_GT (mutated, 1200);
    EXPECT_EQ (readable, mutated);
}

TEST (StateMutator, NeverWritesPastTheRoomItIsGiven)
{
    const auto input = blobOf (stateText);
    for (unsigned int seed = 1; seed <= 2000; ++seed)
    {
        auto bytes = input;
        bytes.push_back (0xee); // a guard byte past the room
        const auto size = mutateStateInput (bytes.data(), input.size(), input.size(), seed, vocabulary(), unchanged);
        ASSERT_LE (size, input.size()) << "seed " << seed;
        ASSERT_EQ (bytes.back(), 0xee) << "seed " << seed;
    }
}

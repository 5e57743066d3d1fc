// libmysofa's memory parse as this build runs it: every seek checked against the block the parse was given, bounded
// to it, and slowed once the parse has been given up.

#include "engine/MysofaMemoryReader.h"

#include <gtest/gtest.h>
#include <mysofa.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
std::vector<char> bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (file.loadFileAsData (block)) << file.getFullPathName();
    return std::vector<char> (static_cast<const char*> (block.getData()), static_cast<const char*> (block.getData()) + block.getSize());
}

struct Parsed
{
    MYSOFA_HRTF* hrtf = nullptr;
    int code = 0;
    ~Parsed() { mysofa_free (hrtf); }
};
} // namespace

TEST (MysofaMemoryReader, ChecksThatTheReaderHoldsItsBlockBeforeItTrustsIt)
{
    // The bounded seek reads libmysofa 1.3.1's private reader state. It first checks that the reader holds the block
    // the parse was handed, where 1.3.1 keeps it: here the parse is told to expect a block the reader does not hold
    // (another copy of the same bytes, or the same bytes one shorter), as a reader laid out otherwise would show it.
    // The parse is then refused at its first seek, and says why.
    if (! mysofaMemoryReaderIsChecked())
        GTEST_SKIP() << "this build's libmysofa bounds its own seek";

    const auto bytes = bytesOf (juce::File (ARV_BUILTIN_SOFA_PATH));
    const auto copy = bytes;

    MysofaMemoryParse asGiven;
    Parsed good;
    good.hrtf = parseMysofaMemory (bytes.data(), bytes.size(), good.code, asGiven);
    ASSERT_NE (good.hrtf, nullptr) << good.code;
    EXPECT_EQ (good.hrtf->M, 710u);
    EXPECT_GT (asGiven.seeksChecked.load(), 10u) << "every seek of the parse is checked";
    EXPECT_EQ (asGiven.seeksRefused.load(), 0u);
    EXPECT_FALSE (asGiven.readerMismatch.load());
    std::cout << "  the built-in set's parse: " << asGiven.seeksChecked.load() << " seeks checked\n";

    struct Case
    {
        const char* name;
        const char* expectedBlock;
        std::uint64_t expectedSize;
    };
    for (const auto& c : { Case { "another block", copy.data(), copy.size() }, Case { "another length", bytes.data(), bytes.size() - 1 } })
    {
        SCOPED_TRACE (c.name);
        MysofaMemoryParse elsewhere;
        elsewhere.expectedBlock = c.expectedBlock;
        elsewhere.expectedSize = c.expectedSize;
        Parsed refused;
        refused.hrtf = parseMysofaMemory (bytes.data(), bytes.size(), refused.code, elsewhere);
        EXPECT_EQ (refused.hrtf, nullptr);
        EXPECT_NE (refused.code, 0);
        EXPECT_TRUE (elsewhere.readerMismatch.load());
        EXPECT_EQ (elsewhere.seeksChecked.load(), 1u) << "refused at its first seek";
    }
}

TEST (MysofaMemoryReader, BoundsAMemoryParseStartedAnywhere)
{
    // A cut file whose header was fixed up to give the cut length: libmysofa 1.3.1 follows its addresses past the cut
    // and, unbounded, copies almost 2^64 bytes. Called directly, as any code might, the parse is bounded as the
    // loader's own parses are: it ends with an error.
    if (! mysofaMemoryReaderIsChecked())
        GTEST_SKIP() << "this build's libmysofa bounds its own seek";

    auto bytes = bytesOf (juce::File (ARV_MEASURED_SOFA_PATH));
    bytes.resize (bytes.size() / 8);
    auto length = (std::uint64_t) bytes.size();
    for (int i = 0; i < 8; ++i, length >>= 8)
        bytes[(size_t) (40 + i)] = (char) (length & 0xff); // the version 0 superblock's end-of-file address

    Parsed cut;
    cut.hrtf = mysofa_load_data (bytes.data(), bytes.size(), &cut.code);
    EXPECT_EQ (cut.hrtf, nullptr);
    EXPECT_NE (cut.code, 0);
}

TEST (MysofaMemoryReader, SlowsTheThreadOfAParseThatWasGivenUp)
{
    // The known file whose parse never ends seeks outside itself millions of times a second. Once the parse is given up
    // (it cannot be stopped), each seek first sleeps, and the thread no longer keeps a core busy.
    if (! mysofaMemoryReaderIsChecked())
        GTEST_SKIP() << "this build's libmysofa bounds its own seek";

    struct Run
    {
        std::vector<char> bytes = bytesOf (juce::File (ARV_SPINNING_SOFA_PATH));
        MysofaMemoryParse parse;
    };
    auto run = std::make_shared<Run>();
    // The parse never returns: its thread is left behind, slowed, holding the bytes and the record it needs.
    std::thread (
        [run]
        {
            int code = 0;
            mysofa_free (parseMysofaMemory (run->bytes.data(), run->bytes.size(), code, run->parse));
        })
        .detach();

    const auto waitForSeeks = [&run] (std::uint64_t count)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (run->parse.seeksChecked.load() < count)
        {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    };
    ASSERT_TRUE (waitForSeeks (100000)) << "the parse does not spin through its seeks";
    EXPECT_GT (run->parse.seeksRefused.load(), 0u);

    run->parse.givenUp = true;
    const auto givenUpAt = run->parse.seeksChecked.load();
    const auto start = std::chrono::steady_clock::now();
    constexpr int seeks = 40;
    ASSERT_TRUE (waitForSeeks (givenUpAt + seeks + 1));
    const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    std::cout << "  " << seeks << " seeks of the given-up parse took " << ms << " ms\n";
    // Each sleeps for the pause; more time only means a slower machine.
    EXPECT_GE (ms, (seeks - 1) * MysofaMemoryParse::readerPauseAfterGivingUpMs);
}

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct MYSOFA_HRTF;

namespace arv
{
/**
    One parse of a SOFA file held in memory by libmysofa (mysofa_load_data), and what the build's bounded seek saw of it.

    libmysofa 1.3.1's memory reader seeks anywhere a file's addresses point, also past the end of its block, and its next
    read then copies almost 2^64 bytes. Where the build links that version (Linux), every seek of the parse passes a
    bounded seek first (platform/MysofaMemorySeek_linux.cpp), which reads the head of libmysofa's private reader state.
    Before it trusts that head it checks it: the reader must hold exactly the block this parse was given. A reader laid
    out otherwise (another libmysofa) fails that check at its first seek, and the parse is refused rather than guarded by
    guesswork. Elsewhere libmysofa (1.3.2 or later) bounds the seek itself and nothing is checked here.

    Filled by the thread that parses; read by the thread that waits for it, also while the parse still runs.
*/
struct MysofaMemoryParse
{
    /** The block the reader must hold; parseMysofaMemory sets it to the block it is given when it is null. */
    const char* expectedBlock = nullptr;
    std::uint64_t expectedSize = 0;

    /** Seeks of the parse that the bounded seek checked. */
    std::atomic<std::uint64_t> seeksChecked { 0 };
    /** Seeks refused because they led outside the block: the file points outside its own data. */
    std::atomic<std::uint64_t> seeksRefused { 0 };
    /** The reader did not hold the expected block where the bounded seek reads it: every seek was refused. */
    std::atomic<bool> readerMismatch { false };

    /** Set by the waiting thread when it gives the parse up. The parse cannot be stopped, but from then on each of its
        seeks first sleeps (readerPauseAfterGivingUpMs), so that a parse that keeps seeking without end no longer keeps
        a core busy. */
    std::atomic<bool> givenUp { false };
    static constexpr int readerPauseAfterGivingUpMs = 10;
};

/** Whether this build checks and bounds libmysofa's memory reader (it does where it links libmysofa 1.3.1). */
bool mysofaMemoryReaderIsChecked() noexcept;

/** Any thread: libmysofa's parse of the block, each seek checked against parse.expectedBlock (see MysofaMemoryParse).
    Returns libmysofa's object (null on failure) and its code. */
MYSOFA_HRTF* parseMysofaMemory (const char* data, std::size_t size, int& code, MysofaMemoryParse& parse);
} // namespace arv

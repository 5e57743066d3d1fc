// libmysofa 1.3.1 (Debian 12) reads a SOFA file held in memory through a reader whose seek takes any position, also
// one past the end of the block, where its file reader's reads would simply come back short. Its next read then copies
// (length - position) bytes, a count that has wrapped round to almost 2^64: the process dies (a smashed stack or a
// segmentation fault). Damaged files get there through any address or length field the parser follows without a
// check against the file's size, cut ones through every address past the cut. libmysofa 1.3.2 bounds the seek itself.
//
// The build links libmysofa 1.3.1 statically with its seek and its memory parse wrapped (ld's --wrap, see
// CMakeLists.txt). A memory parse records the block it hands to libmysofa; calls from the parser reach the bounded seek
// first, which checks that the reader it is given holds that block where 1.3.1 keeps it, and then refuses a position
// outside the block as 1.3.2 does, so that every later read stays inside it and the parse ends with an error code. A
// reader that does not hold the block there belongs to a libmysofa laid out otherwise: the seek is refused and the
// parse reported (MysofaMemoryParse::readerMismatch), never guarded by a guess. The file reader (a FILE*, which only
// the build tool uses) is passed through untouched.

#if ARV_BOUND_MYSOFA_MEMORY_SEEK

#include "../MysofaMemoryReader.h"

#include <mysofa.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace
{
// The head of libmysofa 1.3.1's private reader state (struct READER in src/hdf/reader.h): the stdio stream (null
// while it reads memory), the block, the read position and the block's length. Nothing after them is touched.
struct MysofaReaderHead
{
    std::FILE* file;
    const char* memory;
    std::uint64_t position;
    std::uint64_t length;
};
static_assert (sizeof (void*) == 8 && sizeof (long) == 8, "the reader's layout is known for 64-bit builds only");

// The memory parse running on this thread, if any: libmysofa parses on the thread that calls it.
thread_local arv::MysofaMemoryParse* currentParse = nullptr;

struct ParseOnThisThread
{
    explicit ParseOnThisThread (arv::MysofaMemoryParse& parse)
        : previous (currentParse)
    {
        currentParse = &parse;
    }
    ~ParseOnThisThread() { currentParse = previous; }
    arv::MysofaMemoryParse* previous;
};

bool holdsExpectedBlock (const MysofaReaderHead& reader, const arv::MysofaMemoryParse& parse) noexcept
{
    return reader.file == nullptr && reader.memory == parse.expectedBlock && reader.length == parse.expectedSize &&
           reader.position <= reader.length;
}

bool staysInsideBlock (const MysofaReaderHead& reader, long offset, int whence) noexcept
{
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = reader.position;
    else if (whence == SEEK_END)
        base = reader.length;
    else if (whence != SEEK_SET)
        return true; // libmysofa refuses it itself
    // base + offset within 0 .. length, without overflow for any offset.
    return offset < 0 ? (std::uint64_t) (-(offset + 1)) < base : (std::uint64_t) offset <= reader.length - base;
}

int refuse() noexcept
{
    errno = EINVAL;
    return -1;
}
} // namespace

extern "C" int __real_mysofa_seek (MysofaReaderHead* reader, long offset, int whence);
extern "C" MYSOFA_HRTF* __real_mysofa_load_data (const char* data, size_t size, int* err);

extern "C" int __wrap_mysofa_seek (MysofaReaderHead* reader, long offset, int whence)
{
    auto* parse = currentParse;
    // Not a memory parse of ours (the build tool reads files): nothing to check, nothing read of the reader.
    if (parse == nullptr || reader == nullptr)
        return __real_mysofa_seek (reader, offset, whence);

    if (parse->givenUp.load (std::memory_order_relaxed))
        std::this_thread::sleep_for (std::chrono::milliseconds (arv::MysofaMemoryParse::readerPauseAfterGivingUpMs));

    parse->seeksChecked.fetch_add (1, std::memory_order_relaxed);
    if (! holdsExpectedBlock (*reader, *parse))
    {
        parse->readerMismatch.store (true, std::memory_order_relaxed);
        return refuse();
    }
    if (! staysInsideBlock (*reader, offset, whence))
    {
        parse->seeksRefused.fetch_add (1, std::memory_order_relaxed);
        return refuse();
    }
    return __real_mysofa_seek (reader, offset, whence);
}

// A memory parse started without parseMysofaMemory is checked against the block it hands over all the same.
extern "C" MYSOFA_HRTF* __wrap_mysofa_load_data (const char* data, size_t size, int* err)
{
    if (currentParse != nullptr)
        return __real_mysofa_load_data (data, size, err);

    arv::MysofaMemoryParse parse;
    parse.expectedBlock = data;
    parse.expectedSize = size;
    const ParseOnThisThread scope (parse);
    return __real_mysofa_load_data (data, size, err);
}

namespace arv
{
bool mysofaMemoryReaderIsChecked() noexcept { return true; }

MYSOFA_HRTF* parseMysofaMemory (const char* data, std::size_t size, int& code, MysofaMemoryParse& parse)
{
    if (parse.expectedBlock == nullptr)
    {
        parse.expectedBlock = data;
        parse.expectedSize = size;
    }
    const ParseOnThisThread scope (parse);
    code = 0;
    return __real_mysofa_load_data (data, size, &code);
}
} // namespace arv

#endif

// libmysofa 1.3.1 (Debian 12) reads a SOFA file held in memory through a reader whose seek takes any position, also
// one past the end of the block, where its file reader's reads would simply come back short. Its next read then copies
// (length - position) bytes, a count that has wrapped round to almost 2^64: the process dies (a smashed stack or a
// segmentation fault). Damaged files get there through any address or length field the parser follows without a
// check against the file's size, cut ones through every address past the cut. libmysofa 1.3.2 bounds the seek itself.
//
// The build links libmysofa 1.3.1 statically with its seek wrapped (ld's --wrap, see CMakeLists.txt): calls from the
// parser reach this bounded seek first, which refuses a position outside the block as 1.3.2 does, so every later read
// stays inside it and the parse ends with an error code. The file reader (a FILE*) is passed through untouched.

#if ARV_BOUND_MYSOFA_MEMORY_SEEK

#include <cerrno>
#include <cstdint>
#include <cstdio>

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

bool staysInsideBlock (const MysofaReaderHead& reader, long offset, int whence) noexcept
{
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = reader.position;
    else if (whence == SEEK_END)
        base = reader.length;
    else if (whence != SEEK_SET)
        return true; // libmysofa refuses it itself
    if (base > reader.length)
        return false;
    // base + offset within 0 .. length, without overflow for any offset.
    return offset < 0 ? (std::uint64_t) (-(offset + 1)) < base : (std::uint64_t) offset <= reader.length - base;
}
} // namespace

extern "C" int __real_mysofa_seek (MysofaReaderHead* reader, long offset, int whence);

extern "C" int __wrap_mysofa_seek (MysofaReaderHead* reader, long offset, int whence)
{
    if (reader != nullptr && reader->file == nullptr && ! staysInsideBlock (*reader, offset, whence))
    {
        errno = EINVAL;
        return -1;
    }
    return __real_mysofa_seek (reader, offset, whence);
}

#endif

#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

namespace arv
{
/**
    A zero-initialised float array whose start lies on a 64-byte boundary.

    FFT plans made for aligned arrays may use aligned SIMD loads; every array handed to such a plan must keep that
    alignment, and a std::vector does not promise it. Sizing allocates, so it belongs to prepare or a builder thread;
    reading, writing and clear are real-time safe.
*/
class AlignedFloatBuffer
{
public:
    static constexpr size_t alignmentBytes = 64;
    static constexpr size_t floatsPerAlignment = alignmentBytes / sizeof (float);

    /** Rounds a float count up so that consecutive arrays of that stride all stay aligned. */
    static constexpr size_t alignedStride (size_t floats) noexcept
    {
        return (floats + floatsPerAlignment - 1) / floatsPerAlignment * floatsPerAlignment;
    }

    /** Set-up or builder thread: replaces the contents by `count` zeros. */
    void allocate (size_t count)
    {
        storage.reset();
        size = 0;
        if (count == 0)
            return;
        const size_t bytes = alignedStride (count) * sizeof (float);
        // C++17's aligned operator new: std::aligned_alloc is missing from the Windows runtimes (MSVC's, MinGW's).
        storage.reset (static_cast<float*> (::operator new[](bytes, std::align_val_t { alignmentBytes })));
        size = count;
        clear();
    }

    /** Any thread that owns the buffer. */
    void clear() noexcept
    {
        if (storage != nullptr)
            std::fill (storage.get(), storage.get() + size, 0.0f);
    }

    float* data() noexcept { return storage.get(); }
    const float* data() const noexcept { return storage.get(); }
    size_t getSize() const noexcept { return size; }

private:
    struct Free
    {
        void operator() (float* p) const noexcept { ::operator delete[](p, std::align_val_t { alignmentBytes }); }
    };

    std::unique_ptr<float[], Free> storage;
    size_t size = 0;
};
} // namespace arv

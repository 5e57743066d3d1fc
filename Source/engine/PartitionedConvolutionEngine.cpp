#include "PartitionedConvolutionEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace arv
{
namespace
{
constexpr int quietCap = std::numeric_limits<int>::max() / 2;
}

void PartitionedConvolutionEngine::prepare (int newBlockSize, int newMaxInputs)
{
    blockSize = std::max (1, newBlockSize);
    maxInputs = std::max (0, newMaxInputs);
    fft = RealFft::create (2 * blockSize);
    spectrumStride = AlignedFloatBuffer::alignedStride ((size_t) blockSize + 1);

    windowStride = AlignedFloatBuffer::alignedStride (2 * (size_t) blockSize);
    windows.allocate ((size_t) maxInputs * windowStride);
    spectra.allocate ((size_t) maxInputs * 2 * spectrumStride);
    transform.allocate (2 * (size_t) blockSize + 2);
    quietSamples.assign ((size_t) maxInputs, quietCap);
    live.assign ((size_t) maxInputs, 0);
    windowDirty.assign ((size_t) maxInputs, 0);
    reset();
}

void PartitionedConvolutionEngine::reset() noexcept
{
    windows.clear();
    spectra.clear();
    std::fill (quietSamples.begin(), quietSamples.end(), quietCap);
    std::fill (live.begin(), live.end(), 0);
    std::fill (windowDirty.begin(), windowDirty.end(), 0);
    position = 0;
    pieceLength = 0;
    partitionCount = 0;
}

void PartitionedConvolutionEngine::analyse (const float* const* inputs, int numInputs, int numSamples) noexcept
{
    pieceLength = std::clamp (numSamples, 0, getPieceLimit());
    if (fft == nullptr || pieceLength < 1)
    {
        pieceLength = 0;
        std::fill (live.begin(), live.end(), 0);
        return;
    }

    const int n = pieceLength;
    const size_t bins = (size_t) blockSize + 1;
    // The window holds the previous block and this block up to the end of this piece.
    const int windowFill = blockSize + position + n;

    for (int i = 0; i < maxInputs; ++i)
    {
        const float* in = i < numInputs && inputs != nullptr ? inputs[i] : nullptr;
        float* w = windows.data() + (size_t) i * windowStride;
        int& quiet = quietSamples[(size_t) i];

        int lastSound = -1;
        if (in != nullptr)
        {
            for (int j = n; --j >= 0;)
            {
                if (! (std::abs (in[j]) <= silenceThreshold))
                {
                    lastSound = j;
                    break;
                }
            }
            std::memcpy (w + blockSize + position, in, sizeof (float) * (size_t) n);
            windowDirty[(size_t) i] = 1;
        }

        quiet = lastSound >= 0 ? n - 1 - lastSound : std::min (quietCap, quiet + n);
        live[(size_t) i] = quiet < windowFill ? 1 : 0;
        if (live[(size_t) i] == 0)
            continue;

        fft->forward (w, transform.data());

        float* re = spectra.data() + (size_t) i * 2 * spectrumStride;
        float* im = re + spectrumStride;
        const float* t = transform.data();
        for (size_t k = 0; k < bins; ++k)
        {
            re[k] = t[2 * k];
            im[k] = t[2 * k + 1];
        }
    }
}

void PartitionedConvolutionEngine::advance() noexcept
{
    if (pieceLength < 1)
        return;

    position += pieceLength;
    pieceLength = 0;
    if (position < blockSize)
        return;

    position = 0;
    ++partitionCount;

    const size_t b = (size_t) blockSize;
    for (int i = 0; i < maxInputs; ++i)
    {
        if (windowDirty[(size_t) i] == 0)
            continue;

        float* w = windows.data() + (size_t) i * windowStride;
        if (quietSamples[(size_t) i] < 2 * blockSize)
        {
            std::memcpy (w, w + b, sizeof (float) * b);
        }
        else
        {
            // Silent for two blocks: whatever is left is below the threshold; start the next sound from clean zeros.
            std::fill (w, w + b, 0.0f);
            windowDirty[(size_t) i] = 0;
        }
        std::fill (w + b, w + 2 * b, 0.0f);
    }
}
} // namespace arv

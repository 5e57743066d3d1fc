#pragma once

#include "AlignedFloatBuffer.h"
#include "RealFft.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace arv
{
/**
    The input side of a uniformly partitioned, zero-latency frequency-domain convolution: the partition is the
    prepared block size B, the transform size 2B (overlap-save).

    Each input keeps a window of its previous and its current (possibly partly filled) block, and the spectrum of that
    window is taken once per piece, whatever the number of filter sets and ears that then read it
    (PartitionedFilterSet). A piece never crosses a partition boundary (getPieceLimit), so host blocks of any length
    work: shorter than B, not dividing B, or split by the caller when longer.

    An input whose window holds only silence is not transformed and reads as a zero spectrum.

    Threads: prepare on the set-up thread (plans the transforms; never the audio thread); reset on the set-up thread
    or the audio thread; analyse and advance on the audio thread only, real-time safe. getFft and the sizes may be read
    by a builder thread while the audio thread runs (they change only in prepare).
*/
class PartitionedConvolutionEngine
{
public:
    /** Below this a sample counts as silence: far under the 24-bit floor, so a stopped input costs nothing. */
    static constexpr float silenceThreshold = 1.0e-12f;

    /** Set-up thread: partitions of blockSize samples for up to maxInputs inputs. Throws std::bad_alloc when the
        transforms cannot be planned. */
    void prepare (int blockSize, int maxInputs);

    /** Set-up or audio thread: forgets every input's history. */
    void reset() noexcept;

    /** Audio thread: takes the next numSamples (1 .. getPieceLimit()) of each input; inputs[i] may be null (silence),
        inputs beyond numInputs are silent. */
    void analyse (const float* const* inputs, int numInputs, int numSamples) noexcept;

    /** Audio thread: ends the piece analyse took; called after every filter set has rendered it. */
    void advance() noexcept;

    /** Audio thread: the longest piece that stays inside the current partition. */
    int getPieceLimit() const noexcept { return blockSize - position; }

    /** Audio thread, between analyse and advance: where the piece starts inside its partition, and its length. */
    int getPosition() const noexcept { return position; }
    int getPieceLength() const noexcept { return pieceLength; }

    /** Audio thread: counts completed partitions; a filter set uses it to notice the start of a new one. */
    int64_t getPartitionCount() const noexcept { return partitionCount; }

    /** Audio thread, between analyse and advance: whether input i's current spectrum may be non-zero, and that
        spectrum (getSpectrumStride() floats of real parts, then as many imaginary parts). */
    bool isInputLive (int input) const noexcept { return input >= 0 && input < maxInputs && live[(size_t) input] != 0; }
    const float* getInputSpectrum (int input) const noexcept { return spectra.data() + (size_t) input * 2 * spectrumStride; }

    bool isPrepared() const noexcept { return fft != nullptr; }
    int getBlockSize() const noexcept { return blockSize; }
    int getMaxInputs() const noexcept { return maxInputs; }
    int getNumBins() const noexcept { return blockSize + 1; }
    size_t getSpectrumStride() const noexcept { return spectrumStride; }
    const RealFft& getFft() const noexcept { return *fft; }

private:
    std::shared_ptr<const RealFft> fft;
    int blockSize = 0;
    int maxInputs = 0;
    size_t spectrumStride = 0;
    size_t windowStride = 0;
    int position = 0;
    int pieceLength = 0;
    int64_t partitionCount = 0;

    AlignedFloatBuffer windows;    // per input: previous block, current block (2B)
    AlignedFloatBuffer spectra;    // per input: split real / imaginary parts of the window's spectrum
    AlignedFloatBuffer transform;  // interleaved spectrum, the transform's output
    std::vector<int> quietSamples; // per input: trailing silent samples, capped
    std::vector<char> live;
    std::vector<char> windowDirty;
};
} // namespace arv

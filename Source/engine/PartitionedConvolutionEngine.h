#pragma once

#include "AlignedFloatBuffer.h"
#include "RealFft.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace arv
{
/**
    The input side of a zero-latency partitioned frequency-domain convolution (overlap-save), in two ways that give the
    same output and may alternate from one piece to the next:

    - a long piece (at least half a long partition) is convolved as one: the window of the previous and the current
      (possibly partly filled) long partition is transformed whole, 2 * longPartition;
    - a short piece (a few samples, as a host passes them when it splits its blocks) goes by short partitions: the
      first long partition of the responses is cut into short ones. Every short partition but the first meets only
      complete past windows, so its part of the output is computed once per short partition period; the first meets
      the piece's own samples. A piece of at least half a short partition (or 32 samples) transforms its window for
      that; a shorter one meets the first short partition's taps in the time domain, which costs in proportion to the
      piece, where a transform costs as much for one sample as for many.

    Taps beyond the long partition meet only complete past long windows and are summed once per long partition
    either way (PartitionedFilterSet). The partitions follow the host's announced maximum only up to a bound (see
    choosePartitioning), so a host that announces a large block and passes small ones pays for what it passes.

    The input's past is kept in the time domain for the current and the previous long partition; the spectra of past
    short windows are made from it when a filter set first asks for them and kept for the others, so a run of long
    pieces leaves no short-partition work behind. An input whose window holds only silence is not transformed and reads as
    a zero spectrum. Each input also counts how long it has been given continuously (getHeardSamples), which tells a
    new filter set whether the history here is that input's real past.

    Threads: prepare on the set-up thread (plans the transforms; never the audio thread); reset on the set-up thread
    or the audio thread; the rest on the audio thread only, real-time safe, except the sizes and transforms, which a
    builder thread may read while the audio thread runs (they change only in prepare).
*/
class PartitionedConvolutionEngine
{
public:
    /** Below this a sample counts as silence: far under the 24-bit floor, so a stopped input costs nothing. */
    static constexpr float silenceThreshold = 1.0e-12f;

    /** A short piece shorter than half the short partition, and than this, goes by the time domain: for it the first
        short partition's products with its samples (two per tap and sample) cost less than the transforms of its
        window (each input's forward, each set's inverse), which cost the same for any piece. The products grow with the
        partition as much as the transforms do, so the limit stays about the same at every rate (measured with
        bench/HostCallSizeBench at 48 kHz: half the partition rather than a quarter or an eighth). */
    static constexpr int timeDomainPieceLimit = 32;

    /** The long partition (at most the host's announced maximum) and the short one, which divides it; equal: every
        piece is convolved as one, as a host that passes its announced block always does. */
    struct Partitioning
    {
        int longPartition = 1;
        int shortPartition = 1;

        bool operator== (const Partitioning& other) const noexcept
        {
            return longPartition == other.longPartition && shortPartition == other.shortPartition;
        }
        bool operator!= (const Partitioning& other) const noexcept { return ! (*this == other); }
    };

    /** The partitions for a host's announced maximum block at a sample rate: the long one follows the announced
        maximum up to about 40 ms (2048 samples at 44.1 and 48 kHz, twice that at 88.2 and 96 kHz, ...), enough for the
        head-related responses in one partition; the short one is about 64 samples at those rates, and for an
        announced block of at most twice that there is the long partition alone. */
    static Partitioning choosePartitioning (int maxBlockSize, double sampleRate) noexcept;

    /** Set-up thread: sizes everything for up to maxInputs inputs. Throws std::bad_alloc when the transforms cannot
        be planned. */
    void prepare (Partitioning partitioning, int maxInputs);

    /** Set-up or audio thread: forgets every input's history. */
    void reset() noexcept;

    /** Audio thread: the length of the next piece when `wanted` samples are left to render (1 .. wanted): never
        across the end of a long partition, and a short piece never across the end of a short partition. */
    int getPieceLimit (int wanted) const noexcept;

    /** Audio thread: takes the next numSamples of each input (cut to getPieceLimit (numSamples)); inputs[i] may be
        null (silence), inputs beyond numInputs are silent. */
    void analyse (const float* const* inputs, int numInputs, int numSamples) noexcept;

    /** Audio thread: ends the piece analyse took; called after every filter set has rendered it. */
    void advance() noexcept;

    /** Audio thread, between analyse and advance: whether the piece is convolved as one (long) or by short partitions, where it
        starts inside its long partition, its length, and its first sample counted from the last reset. */
    bool isLongPiece() const noexcept { return pieceIsLong; }
    int getPosition() const noexcept { return position; }
    int getPieceLength() const noexcept { return pieceLength; }
    int64_t getPieceStart() const noexcept { return partitionCount * (int64_t) longSize + position; }

    /** Audio thread: counts completed long partitions. */
    int64_t getPartitionCount() const noexcept { return partitionCount; }

    /** Audio thread, between analyse and advance: whether a short piece's window was transformed (else its first taps
        go by the time domain), whether input i's window for this piece may be non-zero, and its spectrum: the long
        window's in a long piece (getLongStride() floats of real parts, then as many imaginary parts), the short
        window's in a transformed short one (getShortStride()). */
    bool isShortPieceTransformed() const noexcept { return pieceTransformed; }
    bool isInputLive (int input) const noexcept { return input >= 0 && input < maxInputs && live[(size_t) input] != 0; }
    const float* getInputSpectrum (int input) const noexcept;

    /** Audio thread, between analyse and advance: input i's samples from the piece's first on (getPieceLength() of
        them), with the long partition before the current one readable before them, and at least eight more readable
        after them (whatever they hold). */
    const float* getInputSamples (int input) const noexcept;

    /** Audio thread, between analyse and advance: the spectrum of input i's complete short window that ends with
        short partition `block` (counted from the last reset), made now if no filter set has asked for it yet; null
        for a silent window. Only the windows the short partitions reach are asked for: at most getShortMaxAge()
        partitions back from the current one. */
    const float* getPastSpectrum (int input, int64_t block) noexcept;

    /** Audio thread, in the piece that ends a long partition: input i's spectrum of the whole long window; null for a
        silent window. */
    const float* getCompletedLongSpectrum (int input) noexcept;

    /** Audio thread: the samples up to this piece that input i has been given without a break (a null input breaks
        it); its history here is its real past only as far back. */
    int64_t getHeardSamples (int input) const noexcept { return input >= 0 && input < maxInputs ? heardSamples[(size_t) input] : 0; }

    bool isPrepared() const noexcept { return longFft != nullptr; }
    Partitioning getPartitioning() const noexcept { return { longSize, hasShortPartitions() ? shortPartitions.size : longSize }; }
    int getLongPartition() const noexcept { return longSize; }
    int getMaxInputs() const noexcept { return maxInputs; }
    size_t getLongStride() const noexcept { return longStride; }
    const RealFft& getLongFft() const noexcept { return *longFft; }

    /** The short partitions (none when the partitioning has a single size): getShortPartition() samples each, from
        the first tap up to the long partition, whose past windows reach getShortMaxAge() partitions back. The short
        accessors below hold only when there are short partitions. */
    bool hasShortPartitions() const noexcept { return shortPartitions.size > 0; }
    int getShortPartition() const noexcept { return shortPartitions.size; }
    int getShortMaxAge() const noexcept { return shortPartitions.maxAge; }
    size_t getShortStride() const noexcept { return shortPartitions.stride; }
    const RealFft& getShortFft() const noexcept { return *shortPartitions.fft; }

private:
    struct ShortPartitions
    {
        int size = 0;   // 0: no short partitions
        int maxAge = 0; // past windows kept per input: ages 1 .. maxAge
        size_t stride = 0;
        std::shared_ptr<const RealFft> fft;
        AlignedFloatBuffer past;     // per input and slot: split real / imaginary parts
        std::vector<int64_t> blocks; // per input and slot: the partition the slot holds, or none
        std::vector<char> silent;    // per input and slot
    };

    /** Transforms `count` samples of input i's time-domain window from absolute sample `first` into `spectrum`. */
    void transformWindow (int input, int64_t first, int count, const RealFft& fft, float* spectrum, size_t stride) noexcept;

    std::shared_ptr<const RealFft> longFft;
    int longSize = 0;
    int longThreshold = 1;
    int maxInputs = 0;
    size_t longStride = 0;
    size_t windowStride = 0;
    ShortPartitions shortPartitions;

    int position = 0;
    int pieceLength = 0;
    bool pieceIsLong = true;
    bool pieceTransformed = false;
    int64_t partitionCount = 0;
    int inputsInUse = 0; // inputs given since the last reset: 1 + the highest index

    AlignedFloatBuffer windows;              // per input: the previous and the current long partition (2 * longPartition)
    AlignedFloatBuffer longSpectra;          // per input: the long window's spectrum (this piece's, or the completed one)
    AlignedFloatBuffer shortSpectra;         // per input: the short window's spectrum for a transformed piece
    AlignedFloatBuffer transform;            // interleaved spectrum, the transforms' output
    AlignedFloatBuffer scratch;              // a short window copied to an aligned start
    std::vector<int64_t> completedPartition; // per input: the long partition whose whole window longSpectra holds
    std::vector<char> completedLive;
    std::vector<int64_t> lastSound;    // per input: the last sample above the silence threshold, absolute
    std::vector<int64_t> heardSamples; // per input, capped
    std::vector<char> live;
    std::vector<char> windowDirty;
};
} // namespace arv

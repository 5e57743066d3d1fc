#pragma once

#include "HrtfDataset.h"
#include "PartitionedConvolutionEngine.h"
#include "PartitionedFilterSet.h"
#include "SpeakerLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace arv
{
/** Near-field level weights of the two ears; 1, 1 for a source at a normal listening distance. */
struct EarWeights
{
    float left = 1.0f;
    float right = 1.0f;
};

/** The impulse responses of one direction at the renderer's rate, with their onset delays in seconds. */
struct HrirPair
{
    std::vector<float> left;
    std::vector<float> right;
    float delayLeft = 0.0f;
    float delayRight = 0.0f;

    /** Runs the side signal (L - R) / 2 through two cascaded 180 Hz second-order high-passes, so that low frequencies
        reach both ears with the same (mid) response: below that the head casts no useful shadow, and measured
        interaural differences there are mostly noise. The mid (L + R) / 2 passes the all-pass of the same phase, so
        above the corner the interaural delay and level difference stay as measured; responses shorter than 10 ms are
        lengthened with zeros first, so that all-pass can ring out. Only when both responses are non-empty and
        equally long. */
    void highPassInterauralDifference (double sampleRate);
};

/** Interpolation weights over a nearest-directions list: weights[i] belongs to list[i]; the count of used entries. */
struct NeighbourWeights
{
    std::array<float, maxNearestDirections> weights {};
    int count = 0;
};

/** Blends the nearest measurements: inverse angle for fewer than four, otherwise a weighting that falls to zero at the
    farthest of them and is kept finite for very close neighbours by the ring spacing (radians, from the data set).
    `available` is the number of usable list entries (angles in `distance`, nearest first). */
NeighbourWeights computeNeighbourWeights (const NearestDirectionList& list, int available, float ringSpacing) noexcept;

/** The data set's responses and onset delays interpolated for a head-frame direction (radians). Any thread. */
HrirPair interpolateHrir (const HrtfDataset& dataset, float azimuthRad, float elevationRad);

/** Level weights of the two ears for a source close to the head: 1, 1 at 1 m and beyond; the near ear louder, the far
    ear softer as the source comes within reach of the head (each within 0.7..1.42). */
EarWeights nearFieldEarWeights (const VirtualSpeaker& source) noexcept;

/** A copy of `ir` delayed by delaySeconds; a fraction of a sample is read through a band-limited kernel, which
    lengthens the impulse by FractionalDelay::buildReach samples. */
juce::AudioBuffer<float> makeDelayedImpulse (const std::vector<float>& ir, float delaySeconds, double sampleRate);

/**
    One installed HRIR filter set: the partitioned spectra of every source's two responses (gain and output gain
    folded in), the sources' near-field ear weights and the set's binaural output for the current piece (at most one
    long partition of the renderer's convolution).

    Built completely by BinauralRenderer::installFilterSet on a background thread; afterwards only the audio thread
    calls process and reset.
*/
class HrirFilterSet
{
public:
    /** Audio thread, between the engine's analyse and advance: renders the engine's current piece into `output`
        (channels 0 and 1, samples 0 .. piece length - 1), the near-field weights acting by nearFieldAmount (0..1).
        Returns `output`. */
    const juce::AudioBuffer<float>& process (PartitionedConvolutionEngine& engine, float nearFieldAmount) noexcept;

    /** Audio thread or set-up thread: clears the output and the convolution state. */
    void reset() noexcept;

    PartitionedFilterSet filters;
    // The delayed impulses the filters were cut from (the sources point into them), kept so that a preparation for
    // other partitions can cut them again instead of dropping the set.
    std::vector<juce::AudioBuffer<float>> impulses;
    std::vector<PartitionedFilterSet::SourceImpulses> sources;
    std::vector<EarWeights> nearField;
    std::vector<float> earWeights; // the weights in use this piece, left and right per source
    juce::AudioBuffer<float> output;
    float outputGain = 1.0f;
    int warmUpSamples = 1;
    int historySamples = 0;   // the input history every set of its data set keeps, whatever the partition size
    std::uint64_t serial = 0; // given by the renderer that installed it
};
} // namespace arv

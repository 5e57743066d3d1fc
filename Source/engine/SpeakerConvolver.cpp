/*
 * Convolves one mono feed channel through two zero-latency JUCE convolutions, one per ear, and
 * adds the result into a stereo output. load() sets up both engines and work buffers at a block
 * size. process() copies the feed, scaled by gain, into both work buffers, convolves them in place
 * and adds them to output channels 0 and 1, weighted by the near-field ear gains. tailSamplesLeft
 * counts the output still owed after the feed falls silent; once that reaches 0, a silent source
 * returns before any convolution.
 */
#include "SpeakerConvolver.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Below this a sample or a gain is treated as silence: far under the 24-bit floor, and it lets a source whose
// feed has stopped cost nothing once its tail has rung out.
constexpr float silenceThreshold = 1.0e-12f;
// At or below this near-field amount, the ear weights are skipped and the ears are added at unity
// gain.
constexpr float nearFieldOffThreshold = 1.0e-5f;
} // namespace

SpeakerConvolver::SpeakerConvolver (juce::dsp::ConvolutionMessageQueue& queue)
    : left (std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 }, queue))
    , right (std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 }, queue))
{
}

void SpeakerConvolver::load (juce::AudioBuffer<float>&& leftImpulse, juce::AudioBuffer<float>&& rightImpulse, double sampleRate,
                             int blockSize)
{
    // A block size of 0 or below becomes 1, so the work buffers and the ProcessSpec never have
    // zero length.
    blockSize = std::max (1, blockSize);

    left->loadImpulseResponse (std::move (leftImpulse), sampleRate, juce::dsp::Convolution::Stereo::no, juce::dsp::Convolution::Trim::no,
                               juce::dsp::Convolution::Normalise::no);
    right->loadImpulseResponse (std::move (rightImpulse), sampleRate, juce::dsp::Convolution::Stereo::no, juce::dsp::Convolution::Trim::no,
                                juce::dsp::Convolution::Normalise::no);

    // One channel per engine: each ear has its own convolution.
    const juce::dsp::ProcessSpec processSpec { sampleRate, static_cast<juce::uint32> (blockSize), 1 };
    left->prepare (processSpec);
    right->prepare (processSpec);

    leftWork.setSize (1, blockSize);
    rightWork.setSize (1, blockSize);
    leftWork.clear();
    rightWork.clear();
    // A new impulse starts with nothing owed.
    tailSamplesLeft = 0;
}

void SpeakerConvolver::process (const juce::AudioBuffer<float>& feeds, int source, int numSamples, juce::AudioBuffer<float>& output,
                                float nearFieldAmount) noexcept
{
    if (std::abs (gain) <= silenceThreshold || source < 0 || source >= feeds.getNumChannels() || output.getNumChannels() < 2)
        return;

    // Take the shortest of the lengths, so no buffer is read or written past its end; the work
    // buffers have the block size given to load.
    numSamples = std::min ({ numSamples, leftWork.getNumSamples(), feeds.getNumSamples(), output.getNumSamples() });
    if (numSamples < 1)
        return;

    const auto* feed = feeds.getReadPointer (source);
    const bool feedIsClear = feeds.hasBeenCleared();

    int lastNonSilent = -1;
    if (! feedIsClear)
    {
        // Scan from the end: only the last non-silent sample matters for the tail.
        for (int i = numSamples; --i >= 0;)
        {
            if (std::abs (feed[i]) > silenceThreshold)
            {
                lastNonSilent = i;
                break;
            }
        }
    }

    // No new signal and no tail owed: this source costs no convolution this block.
    if (lastNonSilent < 0 && tailSamplesLeft <= 0)
        return;

    auto* l = leftWork.getWritePointer (0);
    auto* r = rightWork.getWritePointer (0);

    // A cleared feed while a tail is owed still runs the convolutions on zeros, so the tail plays
    // out.
    if (feedIsClear)
    {
        juce::FloatVectorOperations::clear (l, numSamples);
        juce::FloatVectorOperations::clear (r, numSamples);
    }
    else if (gain != 1.0f)
    {
        // Gain is applied once before convolution, and the right ear copies the scaled left input.
        juce::FloatVectorOperations::multiply (l, feed, gain, numSamples);
        juce::FloatVectorOperations::copy (r, l, numSamples);
    }
    else
    {
        juce::FloatVectorOperations::copy (l, feed, numSamples);
        juce::FloatVectorOperations::copy (r, feed, numSamples);
    }

    {
        // The sub-blocks limit the convolution to numSamples when the block is shorter than the
        // work buffers.
        juce::dsp::AudioBlock<float> leftBlock (leftWork);
        auto leftSub = leftBlock.getSubBlock (0, static_cast<size_t> (numSamples));
        left->process (juce::dsp::ProcessContextReplacing<float> (leftSub));

        juce::dsp::AudioBlock<float> rightBlock (rightWork);
        auto rightSub = rightBlock.getSubBlock (0, static_cast<size_t> (numSamples));
        right->process (juce::dsp::ProcessContextReplacing<float> (rightSub));
    }

    if (nearFieldAmount <= nearFieldOffThreshold)
    {
        output.addFrom (0, 0, leftWork, 0, 0, numSamples);
        output.addFrom (1, 0, rightWork, 0, 0, numSamples);
    }
    else
    {
        // The weight runs from 1 at amount 0 to the ear's weight at amount 1. Example:
        // nearField.left 1.6 at amount 0.5 gives 1.3.
        output.addFrom (0, 0, leftWork, 0, 0, numSamples, 1.0f + (nearField.left - 1.0f) * nearFieldAmount);
        output.addFrom (1, 0, rightWork, 0, 0, numSamples, 1.0f + (nearField.right - 1.0f) * nearFieldAmount);
    }

    // Input ending at sample lastNonSilent rings for impulseLength samples more. Example: 64
    // samples, last non-silent at 63, length 512 leaves 511 owed; a following silent block of 64
    // leaves 447.
    tailSamplesLeft =
        lastNonSilent < 0 ? std::max (0, tailSamplesLeft - numSamples) : std::max (0, lastNonSilent + impulseLength - numSamples);
}

void SpeakerConvolver::reset() noexcept
{
    if (left != nullptr)
        left->reset();
    if (right != nullptr)
        right->reset();
    leftWork.clear();
    rightWork.clear();
    tailSamplesLeft = 0;
}
} // namespace arv

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace arv
{
/** Near-field level weights of the two ears; 1, 1 for a source at a normal listening distance. */
struct EarWeights
{
    float left = 1.0f;
    float right = 1.0f;
};

/**
    One source of an HRIR filter set: a zero-latency convolution per ear on the owning renderer's loader queue.

    The builder (a background thread) creates, loads and prepares it completely before the set is published;
    from then on only the audio thread touches it.
*/
class SpeakerConvolver
{
public:
    /** Builder thread: both convolutions are created on the given queue with zero latency. */
    explicit SpeakerConvolver (juce::dsp::ConvolutionMessageQueue& queue);

    /** Builder thread: hands each ear its delayed impulse (moved in, at sampleRate, mono, untrimmed, unnormalised),
        then prepares both convolutions for {sampleRate, blockSize, 1 channel}. Preparing completes the pending load
        on this thread, so the convolver is ready to run when it returns. */
    void load (juce::AudioBuffer<float>&& leftImpulse, juce::AudioBuffer<float>&& rightImpulse, double sampleRate, int blockSize);

    /** Audio thread: adds this source's binaural signal (feeds channel `source`, samples 0..numSamples-1) into
        output channels 0 and 1. numSamples is limited to the prepared block size and to the buffers' lengths. */
    void process (const juce::AudioBuffer<float>& feeds, int source, int numSamples, juce::AudioBuffer<float>& output,
                  float nearFieldAmount) noexcept;

    /** Set-up thread (never while the audio thread processes): clears both convolutions, both work buffers and the tail. */
    void reset() noexcept;

    std::unique_ptr<juce::dsp::Convolution> left;
    std::unique_ptr<juce::dsp::Convolution> right;
    juce::AudioBuffer<float> leftWork;
    juce::AudioBuffer<float> rightWork;
    float gain = 1.0f;
    EarWeights nearField;
    int impulseLength = 0;   // the longer of the two delayed impulses, in samples
    int tailSamplesLeft = 0; // output the convolutions still owe after the feed fell silent
};
} // namespace arv

#pragma once

#include "engine/BinauralRenderer.h"

#include <vector>

namespace arv::test
{
/** Both ears of a rendered signal. */
struct BinauralSignal
{
    std::vector<float> left;
    std::vector<float> right;

    float sumLeft() const noexcept;
    float sumRight() const noexcept;
};

/** Feeds in block-sized pieces through the renderer, as a host would, and collects output channels 0 and 1. The feeds
    run feedLagSamples behind their sources. */
BinauralSignal renderInBlocks (BinauralRenderer& renderer, const juce::AudioBuffer<float>& feeds, int numSources, int blockSize,
                               int feedLagSamples = 0);

/** What an installed set makes of a unit impulse in both ears of `length` taps: the interaural low-cut keeps the level
    at every frequency but turns the phase below a few hundred hertz (and lengthens a short response for that), so a
    source of a unit-impulse data set is heard through this all-pass response. */
std::vector<float> unitImpulseAsInstalled (int length, double sampleRate);

/** The sum of a response: its gain at 0 Hz. */
float sumOf (const std::vector<float>& response);

/** numChannels x numSamples of silence with a unit impulse at `sample` on channel `channel` (-1: on every channel). */
juce::AudioBuffer<float> makeImpulseFeeds (int numChannels, int numSamples, int channel = 0, int sample = 0);
} // namespace arv::test

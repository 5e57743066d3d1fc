/*
 * Helpers for running a BinauralRenderer and reading what it produces. renderInBlocks feeds a
 * multichannel buffer through the renderer one block at a time and concatenates the two output
 * channels. unitImpulseAsInstalled applies HrirPair's highPassInterauralDifference to a one-tap
 * response, and makeImpulseFeeds and sumOf build inputs and reduce outputs to their gain at 0 Hz.
 */
#include "SyntheticHrtfRender.h"

#include <algorithm>
#include <numeric>

namespace arv::test
{
float BinauralSignal::sumLeft() const noexcept { return std::accumulate (left.begin(), left.end(), 0.0f); }
float BinauralSignal::sumRight() const noexcept { return std::accumulate (right.begin(), right.end(), 0.0f); }

std::vector<float> unitImpulseAsInstalled (int length, double sampleRate)
{
    HrirPair pair;
    // A length below 1 becomes 1 so that index 0 exists; right is copied from left before the
    // call, so both ears start identical, and only the left ear is returned.
    pair.left.assign ((size_t) std::max (1, length), 0.0f);
    pair.left[0] = 1.0f;
    pair.right = pair.left;
    pair.highPassInterauralDifference (sampleRate);
    return pair.left;
}

float sumOf (const std::vector<float>& response) { return std::accumulate (response.begin(), response.end(), 0.0f); }

BinauralSignal renderInBlocks (BinauralRenderer& renderer, const juce::AudioBuffer<float>& feeds, int numSources, int blockSize,
                               int feedLagSamples)
{
    BinauralSignal result;
    const int total = feeds.getNumSamples();
    // block keeps at least one channel even when feeds has none. Both buffers are allocated once
    // and cleared on every pass, so a short last block carries no stale samples past n.
    juce::AudioBuffer<float> block (std::max (1, feeds.getNumChannels()), blockSize);
    juce::AudioBuffer<float> out (2, blockSize);

    for (int pos = 0; pos < total; pos += blockSize)
    {
        // The last block may be short: 1000 samples in blocks of 256 give 256, 256, 256 and 232,
        // so the collected output is exactly as long as the feeds.
        const int n = std::min (blockSize, total - pos);
        block.clear();
        for (int c = 0; c < feeds.getNumChannels(); ++c)
            block.copyFrom (c, 0, feeds, c, pos, n);
        out.clear();
        renderer.process (block, numSources, out, 0, n, feedLagSamples);
        result.left.insert (result.left.end(), out.getReadPointer (0), out.getReadPointer (0) + n);
        result.right.insert (result.right.end(), out.getReadPointer (1), out.getReadPointer (1) + n);
    }
    return result;
}

juce::AudioBuffer<float> makeImpulseFeeds (int numChannels, int numSamples, int channel, int sample)
{
    juce::AudioBuffer<float> feeds (numChannels, numSamples);
    feeds.clear();
    // Any negative channel puts the impulse on every channel.
    for (int c = 0; c < numChannels; ++c)
        if (channel < 0 || c == channel)
            feeds.setSample (c, sample, 1.0f);
    return feeds;
}
} // namespace arv::test

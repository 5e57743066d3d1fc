#include "LongBlockChecks.h"

#include "CheckSupport.h"
#include "ParameterIds.h"

#include <cmath>
#include <iostream>

using P = arv::Parameter;

namespace
{
constexpr double hostRate = 48000.0;
constexpr int announcedBlock = 256;
constexpr int guardSamples = 64;
constexpr float canary = -7.125e7f; // far outside any audio the module writes

// The VST3 wrapper publishes each parameter under the 31-bit hash of its string ID.
void setParameter (juce::AudioPluginInstance& plugin, P id, float normalised)
{
    const juce::String vst3Id ((juce::uint32) juce::String (arv::parameterId (id)).hashCode() & 0x7fffffffu);
    for (auto* p : plugin.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (hosted->getParameterID() == vst3Id)
                p->setValueNotifyingHost (normalised);
}

/** Host channels with guard samples before and after each, so a write outside a channel shows. */
class GuardedBlock
{
public:
    GuardedBlock (int numChannels, int numSamples)
        : storage (numChannels, numSamples + 2 * guardSamples)
        , length (numSamples)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            juce::FloatVectorOperations::fill (storage.getWritePointer (ch), canary, storage.getNumSamples());
            channels.push_back (storage.getWritePointer (ch) + guardSamples);
        }
    }

    juce::AudioBuffer<float> view() { return { channels.data(), (int) channels.size(), length }; }

    bool guardsIntact() const
    {
        for (int ch = 0; ch < storage.getNumChannels(); ++ch)
            for (int n = 0; n < guardSamples; ++n)
                if (storage.getSample (ch, n) != canary || storage.getSample (ch, guardSamples + length + n) != canary)
                    return false;
        return true;
    }

private:
    juce::AudioBuffer<float> storage;
    std::vector<float*> channels;
    int length;
};

/** One instance fed in host blocks of a fixed size; keeps its two output channels. */
struct Player
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    int hostBlock = 0;
    std::unique_ptr<GuardedBlock> block;
    juce::AudioBuffer<float> output;
    int written = 0;
    bool guardsIntact = true, finite = true;

    /** Plays `numSamples` of `scene` from `start` (silence when the scene is empty) in host blocks. */
    void play (const juce::AudioBuffer<float>& scene, int start, int numSamples)
    {
        juce::MidiBuffer midi;
        for (int offset = 0; offset < numSamples; offset += hostBlock)
        {
            auto view = block->view();
            view.clear();
            for (int ch = 0; ch < juce::jmin (scene.getNumChannels(), plugin->getTotalNumInputChannels()); ++ch)
                view.copyFrom (ch, 0, scene, ch, start + offset, hostBlock);

            plugin->processBlock (view, midi);

            guardsIntact = guardsIntact && block->guardsIntact();
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int n = 0; n < hostBlock; ++n)
                    finite = finite && std::isfinite (view.getSample (ch, n));
                if (scene.getNumChannels() > 0)
                    output.copyFrom (ch, written, view, ch, 0, hostBlock);
            }
            if (scene.getNumChannels() > 0)
                written += hostBlock;
        }
    }
};

juce::AudioBuffer<float> noiseBursts (int numChannels, int numSamples)
{
    juce::AudioBuffer<float> scene (numChannels, numSamples);
    scene.clear();
    for (int ch = 0; ch < numChannels; ++ch)
    {
        juce::Random random (77 + ch);
        // Bursts start at different times on each input, so a piece rendered from the wrong place shows.
        const auto start = (ch * 997) % (numSamples / 2);
        for (int n = start; n < juce::jmin (numSamples, start + numSamples / 3); ++n)
            scene.setSample (ch, n, 0.2f * (random.nextFloat() * 2.0f - 1.0f));
    }
    return scene;
}
} // namespace

int checkLongHostBlocks (const InstanceFactory& createInstance)
{
    arvhost::Findings f;

    for (const auto factor : { 1, 2, 8 }) // 1: the comparison itself holds
    {
        Player reference, longBlocks;
        reference.hostBlock = announcedBlock;
        longBlocks.hostBlock = factor * announcedBlock;

        for (auto* player : { &reference, &longBlocks })
        {
            player->plugin = createInstance();
            if (player->plugin == nullptr)
            {
                std::cout << "FAIL: could not create an instance\n";
                return 1;
            }
            setParameter (*player->plugin, P::speakerLayout, 1.0f); // 9.1.6
            // Two instances' room paths do not render sample-identically; the direct binaural path
            // does, so with the room off any sample rendered from the wrong place shows.
            for (const auto id : { P::reflectionMixAmount, P::roomModesAmount, P::virtualReverbAmount, P::earlyReflectionsAmount,
                                   P::directionalReverbAmount, P::ambientAmount })
                setParameter (*player->plugin, id, 0.0f);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

            // Prepared as for a bounce: the first block then waits until the HRTF set and every filter update are
            // in place, however long a loaded machine takes to make them.
            player->plugin->setNonRealtime (true);
            // Both announce the same maximum; only the host blocks differ.
            player->plugin->setRateAndBufferSizeDetails (hostRate, announcedBlock);
            player->plugin->prepareToPlay (hostRate, announcedBlock);
            const auto channels = juce::jmax (player->plugin->getTotalNumInputChannels(), player->plugin->getTotalNumOutputChannels());
            player->block = std::make_unique<GuardedBlock> (channels, player->hostBlock);
        }

        // Both settle on a second of silence, always having played the same number of samples, then render in real time.
        const juce::AudioBuffer<float> silence;
        for (int played = 0; played < (int) hostRate; played += longBlocks.hostBlock)
        {
            reference.play (silence, 0, longBlocks.hostBlock);
            longBlocks.play (silence, 0, longBlocks.hostBlock);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
        for (auto* player : { &reference, &longBlocks })
            player->plugin->setNonRealtime (false);

        const auto length = longBlocks.hostBlock * (int) std::ceil (1.5 * hostRate / longBlocks.hostBlock);
        const auto scene = noiseBursts (reference.plugin->getTotalNumInputChannels(), length);
        for (auto* player : { &reference, &longBlocks })
            player->output.setSize (2, length);

        for (int start = 0; start < length; start += longBlocks.hostBlock)
        {
            reference.play (scene, start, longBlocks.hostBlock);
            longBlocks.play (scene, start, longBlocks.hostBlock);
        }

        float peak = 0.0f, difference = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
        {
            peak = juce::jmax (peak, reference.output.getMagnitude (ch, 0, length));
            for (int n = 0; n < length; ++n)
                difference = juce::jmax (difference, std::abs (reference.output.getSample (ch, n) - longBlocks.output.getSample (ch, n)));
        }

        const auto label = "blocks of " + juce::String (longBlocks.hostBlock) + " (" + juce::String (factor) + "x the announced " +
                           juce::String (announcedBlock) + ")";
        std::cout << label << ": peak " << juce::Decibels::toString (juce::Decibels::gainToDecibels (peak), 1)
                  << ", largest difference from blocks of " << announcedBlock << ": "
                  << juce::Decibels::toString (juce::Decibels::gainToDecibels (difference, -200.0f), 1) << "\n";

        f.expect (longBlocks.guardsIntact && reference.guardsIntact, label + ": a sample outside the host's channels was written");
        f.expect (longBlocks.finite && reference.finite, label + ": non-finite output");
        f.expect (peak > 1.0e-3f, label + ": the reference render is silent");
        f.expect (difference <= 1.0e-4f * peak, label + ": the render differs from the one in announced blocks");

        for (auto* player : { &reference, &longBlocks })
            player->plugin->releaseResources();
    }

    std::cout << (f.failures == 0 ? "Long host blocks render like announced ones and write only inside the host's buffers.\n"
                                  : juce::String (f.failures) + " failures.\n");
    return f.failures == 0 ? 0 : 1;
}

#include "LifeCycleChecks.h"

#include "CheckSupport.h"
#include "support/Ears.h"

#include <array>
#include <cmath>
#include <iostream>
#include <vector>

namespace
{
using arv::test::Ears;
using arvhost::Findings;

constexpr double rate = 48000.0;
constexpr int announced = 512;

/** Noise on input 1 (the left speaker of the default layout), the same for every instance: one 10 ms cycle of noise
    repeated, so that every 10 ms of it carries the same spectrum and a measure over 10 ms of sound is as steady as one
    over a second. */
class NoiseSource
{
public:
    NoiseSource()
    {
        juce::Random random (4321);
        for (auto& v : cycle)
            v = 0.25f * (random.nextFloat() * 2.0f - 1.0f);
    }

    void fill (juce::AudioBuffer<float>& block, int numSamples)
    {
        block.clear();
        for (int n = 0; n < numSamples; ++n)
        {
            block.setSample (0, n, cycle[position]);
            position = (position + 1) % cycle.size();
        }
    }

private:
    std::array<float, (size_t) (rate / 100)> cycle {};
    size_t position = 0;
};

/** Plays `numSamples` of noise in host blocks, optionally running the message loop between them as a host's UI thread
    would; appends both ears to `ears`. */
void play (juce::AudioPluginInstance& plugin, NoiseSource& noise, int hostBlock, int numSamples, bool pump, Ears& ears)
{
    juce::AudioBuffer<float> block (juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), hostBlock);
    juce::MidiBuffer midi;
    for (int done = 0; done < numSamples; done += hostBlock)
    {
        noise.fill (block, hostBlock);
        plugin.processBlock (block, midi);
        ears.append (block, hostBlock);
        if (pump)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
}

void prepare (juce::AudioPluginInstance& plugin, int block)
{
    plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);
}

/** A real-time instance played until its image has settled: binaural, with the filter updates that follow the first
    install crossfaded and the reverb built up. The settled side over mid and level come from its last second. */
struct Settled
{
    bool ok = false;
    double sideOverMid = 0.0, level = 0.0;
};

Settled playUntilSettled (juce::AudioPluginInstance& plugin, NoiseSource& noise)
{
    Settled settled;
    const auto window = (int) (0.1 * rate);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        Ears ears;
        play (plugin, noise, announced, window, true, ears);
        if (ears.sideOverMid (0, ears.left.size()) > 0.05)
            break;
        if (juce::Time::getMillisecondCounterHiRes() - start > 120000.0)
            return settled;
    }

    Ears ears;
    play (plugin, noise, announced, (int) (3.0 * rate), true, ears);
    const auto lastSecond = (size_t) (2.0 * rate);
    settled.sideOverMid = ears.sideOverMid (lastSecond, (size_t) rate);
    settled.level = ears.rms (lastSecond, (size_t) rate);
    settled.ok = settled.sideOverMid > 0.05 && settled.level > 0.0;
    return settled;
}

void checkOfflineRenders (const InstanceFactory& create, const Settled& reference, Findings& f)
{
    // Two bounces started right after the plug-in was added: the first with nothing else running on this (the
    // message) thread, the second with the message loop run between blocks, as a host's UI thread would.
    std::vector<Ears> bounces (2);
    for (size_t run = 0; run < bounces.size(); ++run)
    {
        auto plugin = create();
        if (plugin == nullptr)
            return f.expect (false, "no instance for the offline render");
        plugin->setNonRealtime (true);
        prepare (*plugin, announced);
        NoiseSource noise;
        play (*plugin, noise, announced, (int) (2.0 * rate), run == 1, bounces[run]);
        plugin->releaseResources();
    }

    const auto first50ms = (size_t) (0.05 * rate);
    for (size_t run = 0; run < bounces.size(); ++run)
    {
        const auto ratio = bounces[run].sideOverMid (0, first50ms) / reference.sideOverMid;
        std::cout << "  offline render " << run + 1 << ": side/mid in the first 50 ms " << juce::String (ratio, 3)
                  << " of the settled real-time value\n";
        f.expect (ratio >= 0.9, "offline render " + juce::String (run + 1) + " is not binaural from its start (side/mid " +
                                    juce::String (ratio, 3) + " of the settled value)");
    }

    float peak = 0.0f, difference = 0.0f;
    for (size_t n = 0; n < bounces[0].left.size(); ++n)
    {
        peak = std::max ({ peak, std::abs (bounces[0].left[n]), std::abs (bounces[0].right[n]) });
        difference = std::max (
            { difference, std::abs (bounces[0].left[n] - bounces[1].left[n]), std::abs (bounces[0].right[n] - bounces[1].right[n]) });
    }
    std::cout << "  two offline renders differ by at most " << juce::String (peak > 0.0f ? difference / peak : 1.0f, 8) << " of the peak ("
              << juce::String (peak, 4) << ")\n";
    f.expect (peak > 1.0e-3f, "the offline render is silent");
    f.expect (difference <= 1.0e-4f * peak, "two offline renders of the same input and state differ by " +
                                                juce::String (difference / juce::jmax (peak, 1.0e-9f), 6) + " of the peak");
}

void checkReactivation (juce::AudioPluginInstance& plugin, NoiseSource& noise, const Settled& settled, Findings& f)
{
    // A host re-activating the plug-in at the same rate: once as it was, once with another block size.
    for (const int block : { announced, announced / 2 })
    {
        plugin.releaseResources();
        prepare (plugin, block);

        Ears ears;
        play (plugin, noise, block, (int) (0.1 * rate), true, ears);
        const auto onset = ears.onset();
        const auto first10ms = (size_t) (0.01 * rate);
        const auto ratio = ears.sideOverMid (onset, first10ms) / settled.sideOverMid;
        const auto levelDb = 20.0 * std::log10 (juce::jmax (ears.rms (onset, first10ms), 1.0e-9) / settled.level);
        const auto what = "re-activated at the same rate, blocks of " + juce::String (block);
        std::cout << "  " << what << ": sound from sample " << (int) onset << ", first 10 ms side/mid " << juce::String (ratio, 3)
                  << " of the settled value, level " << juce::String (levelDb, 2) << " dB against the settled level\n";
        f.expect (onset < (size_t) (0.03 * rate), what + ": no sound within 30 ms");
        f.expect (ratio >= 0.9, what + ": the first 10 ms are not binaural");
        f.expect (std::abs (levelDb) <= 3.0, what + ": the first 10 ms are " + juce::String (levelDb, 2) + " dB off the settled level");
    }
}
} // namespace

int checkLifeCycle (const InstanceFactory& createInstance)
{
    Findings f;

    auto plugin = createInstance();
    if (plugin == nullptr)
    {
        f.expect (false, "no instance for the real-time reference");
        return f.failures;
    }
    prepare (*plugin, announced);
    NoiseSource noise;
    const auto settled = playUntilSettled (*plugin, noise);
    f.expect (settled.ok, "the real-time render never settled on a binaural image");
    if (! settled.ok)
        return f.failures;
    std::cout << "Settled real-time render: side/mid " << juce::String (settled.sideOverMid, 3) << ", level "
              << juce::String (juce::Decibels::gainToDecibels ((float) settled.level), 2) << " dBFS\n";

    std::cout << "Re-activation:\n";
    checkReactivation (*plugin, noise, settled, f);
    plugin->releaseResources();
    plugin.reset();

    std::cout << "Offline renders of fresh instances:\n";
    checkOfflineRenders (createInstance, settled, f);
    return f.failures;
}

#include "BadInputCheck.h"

#include <cmath>
#include <iostream>
#include <limits>

int checkBadInputSample (juce::AudioPluginInstance& plugin)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);

    const auto inputs = plugin.getTotalNumInputChannels();
    const auto channels = juce::jmax (inputs, plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    juce::Random random (21);

    // One block of noise on every input; true when every output sample is finite.
    const auto render = [&] (bool withNaN)
    {
        buffer.clear();
        for (int ch = 0; ch < inputs; ++ch)
            for (int n = 0; n < block; ++n)
                buffer.setSample (ch, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
        if (withNaN)
            buffer.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
        plugin.processBlock (buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block; ++n)
                if (! std::isfinite (buffer.getSample (ch, n)))
                    return false;
        return true;
    };
    const auto meanLevel = [&] (int blocks, bool& finite)
    {
        double sum = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            finite = render (false) && finite;
            sum += 0.5 * (buffer.getRMSLevel (0, 0, block) + buffer.getRMSLevel (1, 0, block));
        }
        return sum / blocks;
    };

    // The level is compared once the HRTF set plays (the ears differ; the fallback gives both the same sum) and the
    // filters have settled on the speakers that carry signal.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    bool binaural = false;
    while (! binaural && juce::Time::getMillisecondCounterHiRes() - start < 60000.0)
    {
        render (false);
        for (int n = 0; n < block && ! binaural; ++n)
            binaural = buffer.getSample (0, n) != buffer.getSample (1, n);
    }
    const auto settled = juce::Time::getMillisecondCounterHiRes();
    for (int b = 0; b < 200 || juce::Time::getMillisecondCounterHiRes() - settled < 2000.0; ++b)
        render (false);

    bool finite = true;
    const auto before = meanLevel (100, finite);
    render (true); // the block with the bad sample itself may carry it
    meanLevel (100, finite);
    const auto after = meanLevel (100, finite);
    plugin.releaseResources();

    if (! binaural)
    {
        std::cout << "FAIL: the HRTF set never played\n";
        return 1;
    }
    if (! finite)
    {
        std::cout << "FAIL: a non-finite output sample after one NaN input sample\n";
        return 1;
    }
    // The same noise goes on after the bad sample, so the level must stay where it was.
    const auto changeDb = 20.0 * std::log10 (juce::jmax (after, 1.0e-9) / juce::jmax (before, 1.0e-9));
    if (! (before > 1.0e-3 && std::abs (changeDb) < 1.5))
    {
        std::cout << "FAIL: the output level moved by " << changeDb << " dB after one NaN input sample\n";
        return 1;
    }
    std::cout << "One NaN input sample: every later output sample is finite and the level stays within " << std::abs (changeDb) << " dB.\n";
    return 0;
}

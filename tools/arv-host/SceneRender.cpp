#include "SceneRender.h"

#include "CheckSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
constexpr double slotSeconds = 0.4;
constexpr double burstSeconds = 0.3;

bool setParameterByName (juce::AudioPluginInstance& plugin, const juce::String& name, float normalised)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (128) == name)
        {
            p->setValueNotifyingHost (normalised);
            return true;
        }
    return false;
}

juce::AudioBuffer<float> readWav (const juce::File& file, double& sampleRate, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
    {
        error = "cannot read " + file.getFullPathName();
        return {};
    }
    if (reader->lengthInSamples <= 0 || reader->lengthInSamples > (juce::int64) (reader->sampleRate * 600.0))
    {
        error = "input must be between 1 sample and 10 minutes long";
        return {};
    }
    sampleRate = reader->sampleRate;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    file.deleteFile();
    std::unique_ptr<juce::FileOutputStream> stream (file.createOutputStream());
    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) buffer.getNumChannels(), 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

/** rms of the difference over rms of the reference, both channels. */
double relativeDifference (const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& other)
{
    double difference = 0.0, level = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < reference.getNumSamples(); ++n)
        {
            const auto r = (double) reference.getSample (ch, n);
            difference += (r - other.getSample (ch, n)) * (r - other.getSample (ch, n));
            level += r * r;
        }
    return level > 0.0 ? std::sqrt (difference / level) : 1.0;
}

/**
    A render against an earlier one of the same input (another block size, another build). The direct sound and the
    reverb come out the same sample for sample (to the convolutions' rounding); the early reflections need not: a
    loudspeaker that falls silent keeps its reflections for 31 blocks, so at another block size other loudspeakers share
    the reflection clusters while one plays, and its reflections arrive from somewhat other directions. With the test
    scene that makes a sample-by-sample difference of about 0.21 of the reference's rms and moves each ear's level over
    0.4 s by up to 1 dB; a direct sound read from samples a long block has overwritten makes 0.65 and more. So each
    ear's level over every 0.4 s must agree within 1.5 dB (a stretch more than 30 dB below the loudest is left out) and
    the difference must stay under 0.4.
*/
void compareWithReference (const juce::AudioBuffer<float>& result, double rate, const juce::File& file, arvhost::Findings& f)
{
    double referenceRate = 0.0;
    juce::String error;
    const auto reference = readWav (file, referenceRate, error);
    if (reference.getNumChannels() != 2 || reference.getNumSamples() != result.getNumSamples() || referenceRate != rate)
    {
        f.expect (false, "the reference " + file.getFullPathName() + " is not a render of this input at this rate" +
                             (error.isEmpty() ? juce::String() : ": " + error));
        return;
    }

    const auto window = (int) (slotSeconds * rate);
    float loudest = 0.0f;
    for (int start = 0; start < reference.getNumSamples(); start += window)
        for (int ch = 0; ch < 2; ++ch)
            loudest = juce::jmax (loudest, reference.getRMSLevel (ch, start, juce::jmin (window, reference.getNumSamples() - start)));

    float largest = 0.0f;
    for (int start = 0; start < reference.getNumSamples(); start += window)
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto length = juce::jmin (window, reference.getNumSamples() - start);
            const auto wanted = reference.getRMSLevel (ch, start, length);
            if (! (wanted > loudest * 0.0316f)) // -30 dB
                continue;
            const auto got = result.getRMSLevel (ch, start, length);
            const auto offDb = std::abs (juce::Decibels::gainToDecibels (got, -200.0f) - juce::Decibels::gainToDecibels (wanted, -200.0f));
            largest = juce::jmax (largest, offDb);
            f.expect (offDb <= 1.5f, juce::String (ch == 0 ? "left" : "right") + " ear from " + juce::String (start / rate, 1) +
                                         " s: " + juce::String (offDb, 2) + " dB from the reference");
        }

    const auto difference = relativeDifference (reference, result);
    std::cout << "Compared with " << file.getFullPathName() << ": each ear's level over every 0.4 s within " << juce::String (largest, 2)
              << " dB; rms of the difference " << juce::String (difference, 6) << " of the reference's\n";
    f.expect (difference < 0.4, "the render differs from the reference sample by sample by more than the reflections do");
}
} // namespace

juce::AudioBuffer<float> makeTestScene (int numInputs, double sampleRate)
{
    const auto slot = (int) (slotSeconds * sampleRate);
    const auto burst = (int) (burstSeconds * sampleRate);
    juce::AudioBuffer<float> scene (numInputs, slot * numInputs + (int) sampleRate);
    scene.clear();

    for (int ch = 0; ch < numInputs; ++ch)
    {
        juce::Random random (1234 + ch);
        const auto start = (int) (0.1 * sampleRate) + ch * slot;
        // The fourth input of the surround layouts is the LFE: give it a low tone instead of noise.
        const bool lowTone = ch == 3;
        for (int n = 0; n < burst; ++n)
        {
            const auto window = 0.5f - 0.5f * std::cos (juce::MathConstants<float>::twoPi * (float) n / (float) (burst - 1));
            const auto sample = lowTone ? std::sin (juce::MathConstants<float>::twoPi * 60.0f * (float) n / (float) sampleRate)
                                        : random.nextFloat() * 2.0f - 1.0f;
            scene.setSample (ch, start + n, 0.25f * window * sample);
        }
    }
    return scene;
}

int renderScene (juce::AudioPluginInstance& plugin, const RenderOptions& options)
{
    auto rate = options.sampleRate;
    juce::AudioBuffer<float> scene;

    if (options.input != juce::File())
    {
        juce::String error;
        scene = readWav (options.input, rate, error);
        if (scene.getNumChannels() == 0)
        {
            std::cout << "Input error: " << error << "\n";
            return 1;
        }
    }

    const auto numInputs = plugin.getTotalNumInputChannels();
    if (scene.getNumChannels() == 0)
        scene = makeTestScene (numInputs, rate);

    setParameterByName (plugin, "Speaker Layout", (float) options.layoutIndex / 5.0f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    // A bounce: every block waits for what it needs (the HRTF set, the room model, the reflections of the speakers
    // that start to play), so the render does not depend on the machine's speed and two renders of the scene agree.
    plugin.setNonRealtime (true);
    plugin.setRateAndBufferSizeDetails (rate, options.blockSize);
    plugin.prepareToPlay (rate, options.blockSize);

    const auto channels = juce::jmax (numInputs, plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (channels, options.blockSize);
    juce::MidiBuffer midi;

    // The same number of samples of silence at every block size, the last block shorter, so that the scene starts
    // at the same sample of the module's time in every render; the message loop runs between blocks.
    const auto settle = (int) (options.settleSeconds * rate);
    for (int start = 0; start < settle; start += options.blockSize)
    {
        block.setSize (channels, juce::jmin (options.blockSize, settle - start), false, false, true);
        block.clear();
        plugin.processBlock (block, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    juce::AudioBuffer<float> result (2, scene.getNumSamples());
    for (int start = 0; start < scene.getNumSamples(); start += options.blockSize)
    {
        const auto n = juce::jmin (options.blockSize, scene.getNumSamples() - start);
        block.setSize (channels, n, false, false, true);
        block.clear();
        for (int ch = 0; ch < juce::jmin (numInputs, scene.getNumChannels()); ++ch)
            block.copyFrom (ch, 0, scene, ch, start, n);
        plugin.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            result.copyFrom (ch, start, block, ch, 0, n);
    }
    plugin.releaseResources();
    plugin.setNonRealtime (false);

    if (! writeWav (options.output, result, rate))
    {
        std::cout << "Cannot write " << options.output.getFullPathName() << "\n";
        return 1;
    }

    arvhost::Findings f;
    if (options.input == juce::File())
    {
        // Speakers of 9.1.6 in input order: -1 left of the listener, +1 right, 0 in the middle.
        constexpr int sides[] = { -1, 1, 0, 0, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1 };
        const auto slot = (int) (slotSeconds * rate);
        std::cout << "Input  left dB  right dB\n";
        for (int ch = 0; ch < juce::jmin (scene.getNumChannels(), 16); ++ch)
        {
            const auto start = (int) (0.1 * rate) + ch * slot;
            const auto l = juce::Decibels::gainToDecibels (result.getRMSLevel (0, start, slot));
            const auto r = juce::Decibels::gainToDecibels (result.getRMSLevel (1, start, slot));
            std::cout << juce::String (ch + 1).paddedLeft (' ', 5) << juce::String (l, 1).paddedLeft (' ', 9)
                      << juce::String (r, 1).paddedLeft (' ', 10) << "\n";
            if (options.checkSides && options.layoutIndex == 5 && sides[ch] != 0)
                f.expect (! ((l - r) * (float) sides[ch] > -3.0f), "input " + juce::String (ch + 1) + " is not louder on its own side");
        }
    }

    if (options.reference != juce::File())
        compareWithReference (result, rate, options.reference, f);

    const auto peakDb = [&] (int ch)
    { return juce::Decibels::toString (juce::Decibels::gainToDecibels (result.getMagnitude (ch, 0, result.getNumSamples())), 1); };
    std::cout << "Rendered " << juce::String (result.getNumSamples() / rate, 2) << " s of " << scene.getNumChannels()
              << "-channel input at " << rate << " Hz\n"
              << "Wrote " << options.output.getFullPathName() << "\n"
              << "Peak level: left " << peakDb (0) << ", right " << peakDb (1) << "\n";
    return f.failures == 0 ? 0 : 1;
}

int checkPresetTails (juce::AudioPluginInstance& plugin)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);

    const auto channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;

    const auto run = [&] (double seconds, bool impulse, double from, double to)
    {
        double energy = 0.0;
        const auto blocks = (int) (seconds * rate / block);
        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            if (impulse && b == 0)
                buffer.setSample (0, 0, 1.0f);
            plugin.processBlock (buffer, midi);
            const auto t = b * block / rate;
            if (t >= from && t < to)
                for (int ch = 0; ch < 2; ++ch)
                    for (int n = 0; n < block; ++n)
                        energy += (double) buffer.getSample (ch, n) * buffer.getSample (ch, n);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
        return energy;
    };

    // Only the room is heard: the tail after the direct sound is the reverb of the chosen preset.
    setParameterByName (plugin, "Reflection Mix", 1.0f);
    double tails[2] = {};
    const char* names[2] = { "Heavy Polyester Treatment", "Concrete Room" };
    const float presets[2] = { 1.0f, 2.0f / 3.0f };
    for (int i = 0; i < 2; ++i)
    {
        setParameterByName (plugin, "Room Preset", presets[i]);
        run (3.0, false, 0.0, 0.0);           // the load, the preset crossfade and any earlier tail
        tails[i] = run (1.5, true, 0.3, 1.5); // energy from 0.3 s to 1.5 s after the impulse
        std::cout << names[i] << ": tail energy 0.3-1.5 s after an impulse "
                  << juce::Decibels::toString (juce::Decibels::gainToDecibels ((float) std::sqrt (tails[i])), 1) << "\n";
    }
    plugin.releaseResources();

    const bool ok = std::isfinite (tails[1]) && tails[1] > 100.0 * tails[0] && tails[1] > 0.0;
    std::cout << (ok ? "Concrete Room rings clearly longer than Heavy Polyester Treatment.\n"
                     : "FAIL: the tail does not follow the room preset\n");
    return ok ? 0 : 1;
}

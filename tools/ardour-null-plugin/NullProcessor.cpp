// The do-nothing counterpart of Aurivale's processor: the same buses and layout rules, output
// silence, nothing else. It starts no thread and keeps no state, so a host fault that still shows
// with it loaded is the host's own.

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
class NullProcessor final : public juce::AudioProcessor
{
public:
    NullProcessor()
        : AudioProcessor (makeBuses())
    {
    }

    static BusesProperties makeBuses()
    {
        BusesProperties buses;
        for (int i = 1; i <= 16; ++i)
            buses = buses.withInput ("Input " + juce::String (i), juce::AudioChannelSet::mono(), true);
        return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    }

    // Host threads, as for any processor.
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        if (layouts.inputBuses.size() != 16 || layouts.outputBuses.size() != 1 ||
            layouts.outputBuses.getReference (0) != juce::AudioChannelSet::stereo())
            return false;
        for (const auto& bus : layouts.inputBuses)
            if (bus.size() > 1)
                return false;
        return true;
    }

    // Audio thread.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }

    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    const juce::String getName() const override { return "ARV Null"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new NullProcessor(); }

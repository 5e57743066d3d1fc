#include "AurivaleAudioProcessor.h"

#include "ParameterIds.h"
#include "engine/RoomMaterials.h"
#include "engine/SpeakerLayout.h"

namespace
{
namespace ids = arv::ParameterIds;

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

juce::ParameterID pid (const char* id)
{
    return { id, 1 };
}

void addFloat (Layout& layout, const char* id, const char* name, float start, float end, float interval, float skew, float def, const char* label)
{
    layout.add (std::make_unique<juce::AudioParameterFloat> (pid (id), name, juce::NormalisableRange<float> (start, end, interval, skew),
                                                             def, juce::AudioParameterFloatAttributes().withLabel (label)));
}

void addBool (Layout& layout, const char* id, const char* name, bool def)
{
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (id), name, def));
}

template <typename Table, typename NameOf>
juce::StringArray choicesOf (const Table& table, NameOf nameOf)
{
    juce::StringArray choices;
    for (const auto& row : table)
        choices.add (nameOf (row));
    return choices;
}
} // namespace

AurivaleAudioProcessor::AurivaleAudioProcessor()
    : AudioProcessor (createBusesProperties()),
      parameters (*this, nullptr, "ARV_STATE", createParameterLayout())
{
}

AurivaleAudioProcessor::~AurivaleAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout AurivaleAudioProcessor::createParameterLayout()
{
    Layout layout;

    const auto layoutChoices = choicesOf (arv::speakerLayoutNames, [] (const char* n) { return juce::String (n); });
    const auto presetChoices = choicesOf (arv::roomPresets, [] (const arv::RoomPreset& p) { return juce::String (p.name); });
    const auto materialChoices = choicesOf (arv::surfaceMaterials, [] (const arv::SurfaceMaterial& m) { return juce::String (m.name); });

    addBool (layout, ids::debugDownmixEnabled, "Debug Downmix Fallback", true);
    addBool (layout, ids::hrtfOutputEnabled, "Enable HRTF Output", true);
    addFloat (layout, ids::inputGainDb, "Input Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB");
    addFloat (layout, ids::debugOutputGainDb, "Output Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB");
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid (ids::speakerLayout), "Speaker Layout", layoutChoices, 0));
    addFloat (layout, ids::roomModesAmount, "Room Modes Amount", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%");
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid (ids::roomPreset), "Room Preset", presetChoices, 0));
    addFloat (layout, ids::virtualReverbAmount, "Reverb", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
    addFloat (layout, ids::reverbLowCutHz, "Low Cut", 20.0f, 500.0f, 1.0f, 0.45f, 80.0f, "Hz");
    addFloat (layout, ids::reverbHighCutHz, "High Cut", 1000.0f, 20000.0f, 10.0f, 0.45f, 16000.0f, "Hz");
    addFloat (layout, ids::roomModesMaximumFrequency, "Room Modes Max Frequency", 20.0f, 500.0f, 1.0f, 0.45f, 300.0f, "Hz");
    addFloat (layout, ids::modalDamping, "Modal Damping", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%");
    addFloat (layout, ids::earlyReflectionsAmount, "Early Reflections Amount", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
    addFloat (layout, ids::distanceDrrAmount, "Distance", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
    addFloat (layout, ids::directionalReverbAmount, "Directional Reverb Amount", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
    addFloat (layout, ids::ambientAmount, "Ambient", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
    addFloat (layout, ids::reflectionMixAmount, "Reflection Mix", 0.0f, 100.0f, 0.1f, 1.0f, 10.0f, "%");
    addFloat (layout, ids::roomInfluenceFrequencyHz, "Room Influence Frequency", 20.0f, 20000.0f, 1.0f, 0.25f, 20000.0f, "Hz");
    addFloat (layout, ids::roomWidthMetres, "Room X", 2.0f, 10.0f, 0.01f, 1.0f, 5.3f, "m");
    addFloat (layout, ids::roomLengthMetres, "Room Y", 2.0f, 10.0f, 0.01f, 1.0f, 7.0f, "m");
    addFloat (layout, ids::roomHeightMetres, "Room Z", 2.0f, 10.0f, 0.01f, 1.0f, 3.8f, "m");
    addBool (layout, ids::customRoomMaterialsEnabled, "Use Custom Room Materials", false);

    int surface = 1;
    for (auto* id : ids::surfaceMaterials)
        layout.add (std::make_unique<juce::AudioParameterChoice> (pid (id), "Room Surface Material " + juce::String (surface++), materialChoices, 0));

    return layout;
}

juce::AudioProcessor::BusesProperties AurivaleAudioProcessor::createBusesProperties()
{
    BusesProperties buses;
    for (int i = 1; i <= maxInputBuses; ++i)
        buses = buses.withInput ("Input " + juce::String (i), juce::AudioChannelSet::mono(), true);
    return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

const juce::String AurivaleAudioProcessor::getName() const
{
    return "Aurivale (ARV)";
}

bool AurivaleAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() != maxInputBuses || layouts.outputBuses.size() != 1)
        return false;

    if (layouts.outputBuses.getReference (0) != juce::AudioChannelSet::stereo())
        return false;

    int enabled = 0;
    for (const auto& bus : layouts.inputBuses)
    {
        const auto channels = bus.size();
        if (channels == 0)
            continue;
        if (channels != 1)
            return false;
        ++enabled;
    }

    return enabled >= 1 && enabled <= maxInputBuses;
}

void AurivaleAudioProcessor::prepareToPlay (double, int)
{
}

void AurivaleAudioProcessor::releaseResources()
{
}

void AurivaleAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
}

juce::AudioProcessorEditor* AurivaleAudioProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

void AurivaleAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void AurivaleAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (juce::ValueTree::fromXml (*xml));
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AurivaleAudioProcessor();
}

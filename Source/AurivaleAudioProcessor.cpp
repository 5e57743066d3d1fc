#include "AurivaleAudioProcessor.h"

#include "ParameterIds.h"
#include "engine/RoomMaterials.h"
#include "engine/SpeakerLayout.h"

namespace ids = arv::ParameterIds;

namespace
{

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

juce::ParameterID pid (const char* id) { return { id, 1 }; }

void addFloat (Layout& layout, const char* id, const char* name, float start, float end, float interval, float skew, float def,
               const char* label)
{
    layout.add (std::make_unique<juce::AudioParameterFloat> (pid (id), name, juce::NormalisableRange<float> (start, end, interval, skew),
                                                             def, juce::AudioParameterFloatAttributes().withLabel (label)));
}

void addBool (Layout& layout, const char* id, const char* name, bool def)
{
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (id), name, def));
}

template <typename Table, typename NameOf> juce::StringArray choicesOf (const Table& table, NameOf nameOf)
{
    juce::StringArray choices;
    for (const auto& row : table)
        choices.add (nameOf (row));
    return choices;
}
} // namespace

//==============================================================================
/** Applies host or automation changes of the layout parameter on the message thread, so the sound follows it. */
struct AurivaleAudioProcessor::LayoutParameterListener : private juce::AudioProcessorValueTreeState::Listener, public juce::AsyncUpdater
{
    explicit LayoutParameterListener (AurivaleAudioProcessor& p)
        : processor (p)
    {
        processor.parameters.addParameterListener (ids::speakerLayout, this);
    }

    ~LayoutParameterListener() override
    {
        processor.parameters.removeParameterListener (ids::speakerLayout, this);
        cancelPendingUpdate();
    }

    // Hosts may change parameters on the audio thread: leave a flag, the room-model thread posts the update.
    void parameterChanged (const juce::String&, float) override { processor.pendingLayoutUpdate = true; }

    void handleAsyncUpdate() override
    {
        const auto index = juce::jlimit (0, arv::numSpeakerLayouts - 1, juce::roundToInt (processor.params.speakerLayout->load()));
        if (index != processor.selectedLayout.layoutIndex)
            processor.setSpeakerLayout (index);
    }

    AurivaleAudioProcessor& processor;
};

void AurivaleAudioProcessor::forwardAudioThreadRequests()
{
    if (pendingPoseRebuild.exchange (false))
        poseUpdateController->requestRebuild();
    if (pendingLayoutUpdate.exchange (false) && layoutListener != nullptr)
        layoutListener->triggerAsyncUpdate();
}

AurivaleAudioProcessor::AurivaleAudioProcessor()
    : AudioProcessor (createBusesProperties())
    , juce::Thread ("ARV room-model updates")
    , parameters (*this, nullptr, "ARV_STATE", createParameterLayout())
    , lateReverbBank (directRenderer.getMessageQueue())
{
    poseUpdateController = std::make_unique<arv::HrtfPoseUpdateController> (
        headTrackingEngine.publishedPose, [this] (const arv::HeadPoseAngles& pose) { return applyHeadPose (pose); });

    const auto pointer = [this] (const char* id) { return parameters.getRawParameterValue (id); };
    params.debugDownmixEnabled = pointer (ids::debugDownmixEnabled);
    params.inputGainDb = pointer (ids::inputGainDb);
    params.debugOutputGainDb = pointer (ids::debugOutputGainDb);
    params.speakerLayout = pointer (ids::speakerLayout);
    params.roomModesAmount = pointer (ids::roomModesAmount);
    params.roomPreset = pointer (ids::roomPreset);
    params.virtualReverbAmount = pointer (ids::virtualReverbAmount);
    params.reverbLowCutHz = pointer (ids::reverbLowCutHz);
    params.reverbHighCutHz = pointer (ids::reverbHighCutHz);
    params.roomModesMaximumFrequency = pointer (ids::roomModesMaximumFrequency);
    params.modalDamping = pointer (ids::modalDamping);
    params.earlyReflectionsAmount = pointer (ids::earlyReflectionsAmount);
    params.distanceDrrAmount = pointer (ids::distanceDrrAmount);
    params.directionalReverbAmount = pointer (ids::directionalReverbAmount);
    params.ambientAmount = pointer (ids::ambientAmount);
    params.reflectionMixAmount = pointer (ids::reflectionMixAmount);
    params.roomInfluenceFrequencyHz = pointer (ids::roomInfluenceFrequencyHz);
    params.roomWidthMetres = pointer (ids::roomWidthMetres);
    params.roomLengthMetres = pointer (ids::roomLengthMetres);
    params.roomHeightMetres = pointer (ids::roomHeightMetres);
    params.customRoomMaterialsEnabled = pointer (ids::customRoomMaterialsEnabled);
    for (size_t i = 0; i < params.surfaceMaterials.size(); ++i)
        params.surfaceMaterials[i] = pointer (ids::surfaceMaterials[i]);

    applyRoomParameters();
    layoutListener = std::make_unique<LayoutParameterListener> (*this);

    poseUpdateController->start();
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

AurivaleAudioProcessor::~AurivaleAudioProcessor()
{
    // Refuse head poses from here on: stopping the threads below may still offer one.
    destroying = true;

    signalThreadShouldExit();
    roomModelEvent.signal();
    stopThread (5000);
    cancelPendingUpdate();
    layoutListener.reset();

    // The controller goes before the tracker: the tracker's stop publishes a last zero pose.
    poseUpdateController->stop();
    headTrackingEngine.stop();

    ++prepareGeneration;
    // A load job uses most members; it must end before any of them goes, however long that takes.
    while (! hrtfLoadPool.removeAllJobs (true, 10000))
    {
    }
}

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
        layout.add (std::make_unique<juce::AudioParameterChoice> (pid (id), "Room Surface Material " + juce::String (surface++),
                                                                  materialChoices, 0));

    return layout;
}

juce::AudioProcessor::BusesProperties AurivaleAudioProcessor::createBusesProperties()
{
    BusesProperties buses;
    for (int i = 1; i <= maxInputBuses; ++i)
        buses = buses.withInput ("Input " + juce::String (i), juce::AudioChannelSet::mono(), true);
    return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

const juce::String AurivaleAudioProcessor::getName() const { return "Aurivale (ARV)"; }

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

bool AurivaleAudioProcessor::isPrepared() const noexcept { return preparedSampleRate.load() > 0.0; }

void AurivaleAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    ++prepareGeneration;
    hrtfLoadPool.removeAllJobs (true, 10000);

    if (! (std::isfinite (sampleRate) && sampleRate > 0.0))
        sampleRate = 48000.0;
    const auto blockSize = juce::jmax (1, maximumExpectedSamplesPerBlock);
    const auto rampSamples = (int) std::floor (0.02 * sampleRate);

    downmixGain.reset (rampSamples);
    downmixGain.setCurrentAndTargetValue (0.0f);

    routingMatrix.setChannelCounts (juce::jlimit (0, maxChannels, getTotalNumInputChannels()),
                                    juce::jlimit (0, maxChannels, (int) selectedLayout.layout.speakers.size()));
    routingMatrix.prepare (sampleRate, blockSize);

    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        directRenderer.prepare (sampleRate, blockSize);
        roomModeEqualizer.prepare (sampleRate);
        roomModeEqualizer.reset();
        earlyReflectionEngine.prepare (sampleRate, blockSize);
        earlyReflectionEngine.reset();
        lateReverbBank.prepare (sampleRate, blockSize);
        lateReverbBank.setCutoffs (80.0f, 16000.0f);
        speakerPropagationFilter.prepare (sampleRate, blockSize);
        speakerPropagationFilter.reset();
        speakerPropagationFilter.updateSpeakers (selectedLayout.layout, listenerPose.position);
        wetPathSettings.prepare (sampleRate, blockSize);
        wetPathSettings.setRoomInfluenceFrequency (readParameter (params.roomInfluenceFrequencyHz, 20000.0f));
        applyRoomBox (false);
    }

    reverbSendBuffer.setSize (1, blockSize);
    wetBuffer.setSize (2, blockSize);
    reverbSendBuffer.clear();
    wetBuffer.clear();

    const auto f = juce::jlimit (0.0f, 1.0f, readParameter (params.reflectionMixAmount, 10.0f) / 100.0f);
    reflectionMixDryGain.reset (rampSamples);
    reflectionMixWetGain.reset (rampSamples);
    reflectionMixDryGain.setCurrentAndTargetValue (f >= 1.0f ? 0.0f : std::cos (f * 1.5707964f));
    reflectionMixWetGain.setCurrentAndTargetValue (f <= 0.0f ? 0.0f : std::sin (f * 1.5707964f));
    dryPowerFollower = wetPowerFollower = 0.0f;
    loudnessMatchGain = loudnessMatchTarget = 1.0f;

    preparedBlockSize = blockSize;
    preparedSampleRate = sampleRate;

    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
    requestStoredHrtf();
    wakeRoomModel();
}

void AurivaleAudioProcessor::releaseResources()
{
    preparedSampleRate = 0.0;
    preparedBlockSize = 0;
    routingMatrix.reset();
    downmixGain.setCurrentAndTargetValue (0.0f);

    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        directRenderer.reset();
        earlyReflectionEngine.reset();
        lateReverbBank.reset();
        speakerPropagationFilter.reset();
        wetPathSettings.reset();
    }

    reverbSendBuffer.clear();
    wetBuffer.clear();
    dryPowerFollower = wetPowerFollower = 0.0f;
    loudnessMatchGain = loudnessMatchTarget = 1.0f;
}

float AurivaleAudioProcessor::readParameter (const std::atomic<float>* value, float fallback) const noexcept
{
    if (value == nullptr)
        return fallback;
    const auto v = value->load (std::memory_order_relaxed);
    return std::isfinite (v) ? v : fallback;
}

juce::String AurivaleAudioProcessor::getIoDiagnosticsText() const
{
    return "Host input channels: " + juce::String (getTotalNumInputChannels()) +
           "\nLast processed inputs: " + juce::String (lastProcessedInputCount.load()) +
           "\nOutput channels: " + juce::String (getTotalNumOutputChannels());
}

juce::AudioProcessorEditor* AurivaleAudioProcessor::createEditor() { return new juce::GenericAudioProcessorEditor (*this); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new AurivaleAudioProcessor(); }

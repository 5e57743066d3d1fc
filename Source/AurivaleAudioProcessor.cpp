#include "AurivaleAudioProcessor.h"

#include "AurivaleAudioProcessorEditor.h"
#include "ParameterIds.h"
#include "engine/DspConstants.h"
#include "engine/RoomMaterials.h"
#include "engine/SpeakerLayout.h"
#include "tracking/CameraList.h"

using P = arv::Parameter;

namespace
{

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

template <typename Table, typename NameOf> juce::StringArray choicesOf (const Table& table, NameOf nameOf)
{
    juce::StringArray choices;
    for (const auto& row : table)
        choices.add (nameOf (row));
    return choices;
}
} // namespace

//==============================================================================
/** Notices host or automation changes of the layout parameter, so the sound follows them. */
struct AurivaleAudioProcessor::LayoutParameterListener : private juce::AudioProcessorValueTreeState::Listener
{
    explicit LayoutParameterListener (AurivaleAudioProcessor& p)
        : processor (p)
    {
        processor.parameters.addParameterListener (arv::parameterId (P::speakerLayout), this);
    }

    ~LayoutParameterListener() override { processor.parameters.removeParameterListener (arv::parameterId (P::speakerLayout), this); }

    // Hosts may change parameters on the audio thread: leave a flag, the room-model thread posts the update.
    void parameterChanged (const juce::String&, float) override { processor.pendingLayoutUpdate = true; }

    AurivaleAudioProcessor& processor;
};

void AurivaleAudioProcessor::forwardAudioThreadRequests()
{
    if (pendingPoseRebuild.exchange (false))
        poseUpdateController->requestRebuild();
    if (pendingLayoutUpdate.exchange (false))
    {
        layoutUpdateDue = true;
        postGeometryUpdate();
    }
}

AurivaleAudioProcessor::AurivaleAudioProcessor()
    : AudioProcessor (createBusesProperties())
    , juce::Thread ("ARV room-model updates")
    , parameters (*this, nullptr, stateType, createParameterLayout())
    , lateReverbBank (directRenderer.getMessageQueue())
{
    poseUpdateController = std::make_unique<arv::HrtfPoseUpdateController> (
        headTrackingEngine.publishedPose, [this] (const arv::HeadPoseAngles& pose) { return applyHeadPose (pose); });

    for (const auto& row : arv::parameterTable)
        params.pointers[(size_t) row.index] = parameters.getRawParameterValue (row.id);

    geometry->owner = this;
    loadJobGuard->owner = this;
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
    // Never by force (a killed thread takes the host down): a room update always ends, even when a
    // loaded machine leaves this low-priority thread unscheduled for longer than any fixed bound.
    waitForThreadToExit (-1);

    // The host may destroy the processor on a thread of its own while the message thread runs a
    // geometry update: wait for that to finish, and leave any still queued with nothing to do.
    {
        const juce::ScopedLock lock (geometry->lock);
        geometry->owner = nullptr;
    }
    layoutListener.reset();

    // The controller goes before the tracker: the tracker's stop publishes a last zero pose.
    poseUpdateController->stop();
    headTrackingEngine.stop();

    ++prepareGeneration;
    {
        // A job finishing its install ends first (it sees the new generation at once); a later one finds no owner.
        const std::lock_guard<std::mutex> lock (loadJobGuard->lock);
        loadJobGuard->owner = nullptr;
    }
    // A load gives up its parse as soon as it finds no owner. Bounded: a load that hangs in a read is left to end by
    // itself, holding everything it still uses.
    hrtfLoadPool.stop (hrtfLoadStopTimeoutMs);
}

juce::AudioProcessorValueTreeState::ParameterLayout AurivaleAudioProcessor::createParameterLayout()
{
    // The choice rows end at the last item of the engine table their names come from.
    static_assert ((int) arv::parameterRow (P::speakerLayout).end == arv::numSpeakerLayouts - 1);
    static_assert ((int) arv::parameterRow (P::roomPreset).end == arv::numRoomPresets - 1);
    static_assert ((int) arv::parameterRow (P::leftWallMaterial).end == arv::numSurfaceMaterials - 1);

    const auto choicesFor = [] (arv::ParameterChoices choices)
    {
        switch (choices)
        {
            case arv::ParameterChoices::speakerLayouts:
                return choicesOf (arv::speakerLayoutNames, [] (const char* n) { return juce::String (n); });
            case arv::ParameterChoices::roomPresets:
                return choicesOf (arv::roomPresets, [] (const arv::RoomPreset& p) { return juce::String (p.name); });
            case arv::ParameterChoices::surfaceMaterials:
                return choicesOf (arv::surfaceMaterials, [] (const arv::SurfaceMaterial& m) { return juce::String (m.name); });
            case arv::ParameterChoices::none: break;
        }
        return juce::StringArray();
    };

    Layout layout;
    for (const auto& row : arv::parameterTable)
    {
        const juce::ParameterID id { row.id, 1 };
        switch (row.kind)
        {
            case arv::ParameterKind::toggle:
                layout.add (std::make_unique<juce::AudioParameterBool> (id, row.name, row.defaultValue >= 0.5f));
                break;
            case arv::ParameterKind::real:
                layout.add (std::make_unique<juce::AudioParameterFloat> (
                    id, row.name, juce::NormalisableRange<float> (row.start, row.end, row.interval, row.skew), row.defaultValue,
                    juce::AudioParameterFloatAttributes().withLabel (row.label)));
                break;
            case arv::ParameterKind::choice:
                layout.add (std::make_unique<juce::AudioParameterChoice> (id, row.name, choicesFor (row.choices),
                                                                          juce::roundToInt (row.defaultValue)));
                break;
        }
    }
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
    if (! (std::isfinite (sampleRate) && sampleRate > 0.0))
        sampleRate = 48000.0;
    const auto blockSize = juce::jmax (1, maximumExpectedSamplesPerBlock);

    // At the rate the engines already run at, their HRIR sets, the reflections and the room model stay valid: only
    // what depends on the block size is resized, a load under way goes on, and the sound after a host's
    // re-activation is binaural from its first block. A new rate needs all of it anew.
    const bool sameRate = directRenderer.isPrepared() && directRenderer.getSampleRate() == sampleRate;
    if (! sameRate)
    {
        // Unprepared until the engines have their new rate: a head pose or a load arriving meanwhile waits.
        preparedSampleRate = 0.0;
        ++prepareGeneration;
        // A running load gives up within a piece of its work once the generation has moved on (a parse that may never
        // end goes on by itself), and the load this preparation asks for queues behind it: nothing here waits for it.
        hrtfLoadPool.removeAllJobs (0);
    }

    // Reads the speakers and listener, which the message thread may be re-placing.
    const juce::ScopedLock geometryLock (geometry->lock);

    const auto rampSamples = (int) std::floor (0.02 * sampleRate);

    downmixGain.reset (rampSamples);
    downmixGain.setCurrentAndTargetValue (0.0f);
    // A session starts at its gains; only what the user moves from here on glides.
    inputGainRamp.reset (rampSamples);
    outputGainRamp.reset (rampSamples);
    gainsJumpToSetting = false;
    inputGainRamp.setCurrentAndTargetValue (readGain (P::inputGainDb));
    outputGainRamp.setCurrentAndTargetValue (readGain (P::debugOutputGainDb));
    for (auto& share : reverbSendShares)
    {
        share.reset (rampSamples);
        share.setCurrentAndTargetValue (0.0f);
    }
    reverbLevelWhileSendCloses = 0.0f;

    routingMatrix.setChannelCounts (juce::jlimit (0, maxChannels, getTotalNumInputChannels()),
                                    juce::jlimit (0, maxChannels, (int) selectedLayout.layout.speakers.size()));
    routingMatrix.prepare (sampleRate, blockSize);
    // The modelled response feeds the equaliser targets, the reverb band gains and the graph: at the host's rate.
    roomResponseModel.prepare (sampleRate);

    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        // The room-model thread may be handing the equaliser and the reverb a new response.
        const juce::ScopedLock responseLock (roomResponseLock);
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
        wetPathSettings.setRoomInfluenceFrequency (readParameter (P::roomInfluenceFrequencyHz));
        applyRoomBox();
        wakeRoomModel();
    }

    reverbSendBuffer.setSize (1, blockSize);
    wetBuffer.setSize (2, blockSize);
    sanitizedInputs.setSize (maxChannels, blockSize);
    gainRampSamples.setSize (2, blockSize);
    fallbackFadeBuffer.setSize (2, blockSize);
    reverbSendBuffer.clear();
    wetBuffer.clear();

    const auto f = juce::jlimit (0.0f, 1.0f, readParameter (P::reflectionMixAmount) / 100.0f);
    reflectionMixDryGain.reset (rampSamples);
    reflectionMixWetGain.reset (rampSamples);
    reflectionMixDryGain.setCurrentAndTargetValue (f >= 1.0f ? 0.0f : std::cos (f * arv::halfPiF));
    reflectionMixWetGain.setCurrentAndTargetValue (f <= 0.0f ? 0.0f : std::sin (f * arv::halfPiF));
    restartLoudnessMatch();

    preparedBlockSize = blockSize;
    preparedSampleRate = sampleRate;
    offlineWaitSpentMs = 0.0;
    offlineWaitGaveUp = false;
    fallbackHeard = false;
    fallbackWarmUpLeft = 0;
    fallbackFadePosition = -1;

    // The listener and speakers are placed for the room here rather than later on the message thread, so that the
    // filters the load below installs are built for where they will stay: what a render hears from its start then
    // does not depend on which thread came first.
    updateRoomGeometry();
    pushSpeakerAlignmentDelays();
    notifySpeakersChanged();
    if (! sameRate || ! storedHrtfInstalledOrOnItsWay())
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
    restartLoudnessMatch();
}

float AurivaleAudioProcessor::readParameter (arv::Parameter parameter) const noexcept
{
    const auto fallback = arv::parameterRow (parameter).defaultValue;
    const auto* value = params[parameter];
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

juce::String AurivaleAudioProcessor::getRoomPresetName (const int& index) const
{
    return arv::roomPresetAt (juce::jlimit (0, 3, index)).name;
}

juce::String AurivaleAudioProcessor::getRoomStatusText() const
{
    const auto m = getActiveRoomMaterials();
    const auto r = arv::computeRt60Set (getRoomBox(), m);
    juce::String text (m.name);
    if (r.valid)
        text << " | RT60 125 Hz " << juce::String (r.bands[1].rt60Seconds, 2) << " s | 1 kHz " << juce::String (r.bands[4].rt60Seconds, 2)
             << " s";
    return text;
}

AurivaleAudioProcessor::MeterPeaks AurivaleAudioProcessor::takeMeterPeaks() noexcept
{
    return { meterPeaks[0].take(), meterPeaks[1].take(), meterPeaks[2].take(), meterPeaks[3].take() };
}

std::vector<arv::CameraDeviceInfo> AurivaleAudioProcessor::listCameras() const
{
    return cameraLister ? cameraLister() : arv::listCameras();
}

// Message thread. The host owns the window and deletes it when it closes; the window holds a
// reference to this processor, which outlives it.
juce::AudioProcessorEditor* AurivaleAudioProcessor::createEditor() { return new AurivaleAudioProcessorEditor (*this); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new AurivaleAudioProcessor(); }

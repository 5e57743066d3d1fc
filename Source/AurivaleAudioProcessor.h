#pragma once

#include "ParameterIds.h"
#include "StateInputCheck.h"
#include "engine/BinauralRenderer.h"
#include "engine/EarlyReflectionEngine.h"
#include "engine/Geometry.h"
#include "engine/HrtfDataset.h"
#include "engine/LateReverbBank.h"
#include "engine/RoomMaterials.h"
#include "engine/RoomModeEqualizer.h"
#include "engine/RoomResponseModel.h"
#include "engine/RoutingMatrix.h"
#include "engine/SerialJobThread.h"
#include "engine/SofaLoader.h"
#include "engine/SpeakerLayout.h"
#include "engine/SpeakerPropagationFilter.h"
#include "engine/ThreadHandOff.h"
#include "engine/WetPathSettings.h"
#include "tracking/HeadPoseRecord.h"
#include "tracking/HeadTrackingEngine.h"
#include "tracking/HrtfPoseUpdateController.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/**
    The plug-in as the host sees it: sixteen mono inputs, one stereo output and 28 parameters.
    Owns every engine, the HRTF load pool, the room-model thread ("ARV room-model updates") and the
    pose-update thread. The audio callback never takes any of the locks below.
*/
class AurivaleAudioProcessor : public juce::AudioProcessor, private juce::Thread
{
public:
    static constexpr int maxInputBuses = 16;
    static constexpr int maxChannels = 64;
    /** The type of the parameter state, and the tag of the state blob and preset files. */
    static constexpr const char* stateType = "ARV_STATE";

    AurivaleAudioProcessor();
    ~AurivaleAudioProcessor() override;

    /** A material that a custom surface may use, and the name the window shows for it. */
    struct SurfaceMaterialChoice
    {
        int materialIndex;
        const char* name;
    };
    /** The materials a custom surface may use, in the order the window offers them; the processor
        maps every other surface value to wood (material 0). */
    static constexpr std::array<SurfaceMaterialChoice, 3> surfaceMaterialChoices {
        { { 2, "Concrete" }, { 0, "Wood" }, { 3, "Absorber" } }
    };

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static BusesProperties createBusesProperties();

    //==============================================================================
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 3.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    // Preset files and name (message thread)

    /** Applies a ".arvpreset" file; false with an error text when it is unreadable or foreign. */
    bool loadPresetFile (const juce::File& file, juce::String& error);

    /** Writes the current state; the preset takes the file's name. False with an error text on failure. */
    bool savePresetFile (const juce::File& file, juce::String& error);

    juce::String getPresetName() const;

    /** Blank names become "default". */
    void setPresetName (const juce::String& name);

    //==============================================================================
    // HRTF loading (message thread unless noted)

    /** Loads a SOFA file in the background; ignored while unprepared or for a missing file. */
    void loadHrtfFileAsync (const juce::File& file);

    /** Forgets the external file and loads the built-in set ("Unload SOFA"). */
    void useBuiltInHrtf();

    /** Message thread, for a file the user chose: loads it when prepared; before the first preparation it is
        kept as the stored path (the status says it waits) and the preparation loads it. */
    void chooseHrtfFile (const juce::File& file);

    /** Any thread. */
    juce::String getHrtfStatusText() const;
    bool hasExternalHrtfFile() const;

    /** Pose-update thread: builds and installs filters for a head pose; false asks for a retry. */
    bool applyHeadPose (const arv::HeadPoseAngles& pose);

    //==============================================================================
    // Room and speakers (message thread)

    arv::RoomBox getRoomBox() const;
    arv::RoomPreset getActiveRoomMaterials() const;
    bool isCustomRoomMaterialsEnabled() const;
    std::int64_t computeRoomDimensionHash() const;
    std::int64_t computeMaterialHash() const;

    /** Chooses one of the six layouts; speakers follow it and routing returns to one input per speaker. */
    void setSpeakerLayout (int layoutIndex);

    void setRoomPreset (int index);
    void setCustomRoomMaterialsEnabled (bool on);
    /** Surface 0..5 (left, right, front, back, floor, ceiling); a material other than concrete, wood or absorber becomes wood. */
    void setSurfaceMaterial (int surface, int materialIndex);
    void invalidateMaterialHash();
    /** Resizes the room (2..10 m each) and re-places listener and speakers at once. */
    void setRoomDimensions (float width, float length, float height);

    /** Hand placement: clamped into the room; the speakers stop following the layout and lose their alignment delays. */
    void setSpeakerPosition (int index, arv::Vec3 position);
    void setSpeakerPositions (const std::vector<arv::Vec3>& positions);
    void resetSpeakersToLayout();
    /** "Align Levels": level from distance, and delays so that every speaker arrives with the farthest one. */
    void alignSpeakerLevelsAndDelays();

    /** The first input routed to a speaker, else its own input channel; -1 for no such speaker. */
    int getSpeakerInputChannel (int speaker) const;
    /** Routes exactly one input (clamped to the host's inputs) to the speaker at 0 dB. */
    void setSpeakerInputChannel (int speaker, int input);
    void resetRouting();
    void autoMapRouting();
    void clearRouting();

    juce::String getRoomStatusText() const;
    juce::String getRoomPresetName (const int& index) const;
    /** The modelled response for the window's graph; the speakers are only clamped into the room on a copy. */
    arv::RoomResponseSnapshot computeRoomResponse (float modesAmountPercent, float ambientPercent, float maxFrequencyHz) const;

    /** A copy of the current speakers (any thread but the audio thread). */
    arv::SpeakerLayout getSpeakerLayout() const;
    arv::ListenerPose getListenerPose() const;

    arv::RoutingMatrix& getRoutingMatrix() noexcept { return routingMatrix; }

    /** Message thread. Head tracking on (with a camera of the list) or off; either way the filters are rebuilt.
        A stop waits at most trackingStopTimeoutMs for the tracking thread, which finishes a longer stop by itself.
        Returns whether tracking is on afterwards: false when switching on found the previous run still ending
        (the snapshot's trackingEnabled says the same; the status text says why). */
    bool setHeadTrackingEnabled (bool enabled, int cameraIndex);
    /** Message thread: tracking stopped and started again on another camera, with the filters rebuilt. */
    void restartHeadTracking (int cameraIndex);
    /** How long the window's thread waits for a camera read that hangs (the window must stay responsive). */
    static constexpr int trackingStopTimeoutMs = 500;
    void requestRecenter() { headTrackingEngine.requestRecenter(); }
    arv::HeadTrackingSnapshot getHeadTrackingSnapshot() const { return headTrackingEngine.getSnapshot(); }
    juce::String getHeadTrackingStatusText() const { return headTrackingEngine.getStatusText(); }
    juce::Image getCameraPreviewImage() const { return headTrackingEngine.getPreviewImage(); }

    /** Message thread: the cameras the window offers (the platform's list unless a test replaced it). */
    std::vector<arv::CameraDeviceInfo> listCameras() const;

    /** Tests only: replaces the platform's camera list, so a window can be offered cameras on a machine without any. */
    void setCameraListForTesting (std::function<std::vector<arv::CameraDeviceInfo>()> lister) { cameraLister = std::move (lister); }

    /** Tests only, message thread, while tracking is off: how the tracker opens cameras and where it finds its files. */
    void setHeadTrackingSourcesForTesting (arv::HeadTrackingEngine::CameraOpener opener,
                                           const arv::HeadTrackingEngine::ResourceFallbacks& files)
    {
        headTrackingEngine.setCameraOpener (std::move (opener));
        headTrackingEngine.setResourceFallbacks (files);
    }

    //==============================================================================
    // What the window polls (message thread)

    juce::String getIoDiagnosticsText() const;
    float getInputLevelLeft() const noexcept { return inputLevelLeft.load (std::memory_order_relaxed); }
    float getInputLevelRight() const noexcept { return inputLevelRight.load (std::memory_order_relaxed); }
    float getOutputLevelLeft() const noexcept { return outputLevelLeft.load (std::memory_order_relaxed); }
    float getOutputLevelRight() const noexcept { return outputLevelRight.load (std::memory_order_relaxed); }
    arv::HrtfPoseUpdateStatus getPoseUpdateStatus() const { return poseUpdateController->getStatus(); }

    /** Message thread (the window's timer, the one reader): peaks of the input (left, right) and output (left,
        right) since the last call, so a meter polled every 16 ms sees a short loud block among many quiet ones. */
    struct MeterPeaks
    {
        float inputLeft = 0.0f, inputRight = 0.0f, outputLeft = 0.0f, outputRight = 0.0f;
    };
    MeterPeaks takeMeterPeaks() noexcept;

    /** Preset files larger than this are refused unread: a state blob is a few hundred kilobytes at most. */
    static constexpr juce::int64 maxPresetFileBytes = (juce::int64) arv::stateInput::Limits {}.maxBytes;

    /** Message thread (tests and diagnostics). True when the room-model thread has handled every request made so far
        and the room geometry it handed over has been applied: nothing of the room is still on its way to the engines. */
    bool isRoomModelSettled() const noexcept;

    /** Message thread (tests and diagnostics). True when no HRTF load job is queued or running. */
    bool isHrtfLoadIdle() const { return hrtfLoadPool.getNumJobs() == 0; }

    /** How long the destructor waits for a running HRTF load (a file on a network share that stops answering, say);
        a load still running then ends by itself and its result is dropped. */
    static constexpr int defaultHrtfLoadStopTimeoutMs = 10000;

    /** How long, in all, a non-realtime render waits for background work before it renders without waiting. */
    static constexpr double defaultOfflineWaitLimitMs = 30000.0;

    /** Tests only, before the first prepare: the two bounds above, so that a test can hold the processor to a bound
        of its own choosing instead of waiting out the real ones. */
    void setWaitBoundsForTesting (int hrtfLoadStopTimeout, double offlineWaitLimit)
    {
        hrtfLoadStopTimeoutMs = hrtfLoadStopTimeout;
        offlineWaitLimitMs = offlineWaitLimit;
    }
    int getHrtfLoadStopTimeoutMs() const noexcept { return hrtfLoadStopTimeoutMs; }
    double getOfflineWaitLimitMs() const noexcept { return offlineWaitLimitMs; }

    /** Message thread (tests and diagnostics). True when no head pose and no rebuild request is waiting to be applied. */
    bool isPoseUpdateIdle() const { return ! pendingPoseRebuild.load() && poseUpdateController->getStatus().idle; }

    /** Tests only, before the first prepare: replaces how the built-in set is loaded (to hold a load back, say). */
    void setBuiltInLoaderForTesting (std::function<arv::HrtfLoadResult (double sampleRate)> loader) { builtInLoader = std::move (loader); }

    /** Tests only, before the first prepare: replaces how a SOFA file is loaded (to hand back a set the engines refuse). */
    void setFileLoaderForTesting (std::function<arv::HrtfLoadResult (const juce::File&, double sampleRate)> loader)
    {
        fileLoader = std::move (loader);
    }

    /** Tests only, before the first prepare: told on the load pool, between the pieces of each load's work, in which
        phase the load is (to see a host call made during a given phase, or to slow a phase down as a slow disk would). */
    void setLoadProgressObserverForTesting (std::function<void (arv::SofaLoadPhase)> observer)
    {
        loadProgressObserver = std::move (observer);
    }

    /** Any thread (tests and diagnostics): the per-speaker propagation targets, as the last head pose left them. */
    const arv::SpeakerPropagationFilter& getSpeakerPropagationFilter() const noexcept { return speakerPropagationFilter; }

    /** True once the direct renderer plays an installed HRIR set (tests and diagnostics). */
    bool isBinauralActive() const noexcept { return directRenderer.hasActiveSet(); }

    /** Any thread (diagnostics and benchmarks): for the direct sound, the early-reflection clusters and the reverb
        field, in that order, the serial of the newest HRIR set installed and of the set fully heard now (see
        arv::BinauralRenderer::getHeardSerial). A head pose is heard once the sets it installed are all heard. */
    struct HrtfSetSerials
    {
        std::array<std::uint64_t, 3> installed {};
        std::array<std::uint64_t, 3> heard {};
    };
    HrtfSetSerials getHrtfSetSerials() const noexcept;

    juce::AudioProcessorValueTreeState parameters;

private:
    // One pointer per parameter, indexed by arv::Parameter: all audio-thread reads go through these.
    struct ParameterValues
    {
        std::array<std::atomic<float>*, arv::numParameters> pointers {};
        std::atomic<float>* operator[] (arv::Parameter p) const noexcept { return pointers[(size_t) p]; }
    };

    // Audio callback pieces
    class OfflineBlockHold;
    /** Audio thread: the first channel of each one-channel input bus, in bus order, up to n of them; how many. */
    int gatherInputBuses (const juce::AudioBuffer<float>& buffer, int n, const float** inputs) const noexcept;
    /** Audio thread: the parameters' values handed to the engines for the block ahead. */
    void applyBlockSettings() noexcept;
    /** Audio thread: a new preset, room box or materials wake the room model and ask for new reflection filters. */
    void applyRoomChanges (int preset, bool customMaterials) noexcept;
    /** Audio thread: the room-mode, reflection and reverb sends, and the reverb's level while its send closes. */
    void applySendAmounts (const float* reverbSendGains, float maxFrequency, float damping) noexcept;
    void applyDirectionalReverb() noexcept;
    void processSubBlock (juce::AudioBuffer<float>& buffer, const float* const* inputs, int numInputs, int start, int numSamples,
                          float& peakLeft, float& peakRight, OfflineBlockHold& offline) noexcept;
    /** Audio thread: the block's input peaks and output levels to the meters. */
    void publishLevels (const juce::AudioBuffer<float>& output, float inputLeft, float inputRight) noexcept;
    /** Audio thread: the gains for the next block, gliding from where they stand (or set at once after a restore). */
    void setGainTargets() noexcept;
    /** Audio thread: each loudspeaker's reverb send gliding towards its gain (0 with the reverb off); whether some
        send is still open, so that the bank must still take it. */
    bool setReverbSendTargets (float reverbSend, const float* reverbSendGains) noexcept;
    const float* buildReverbSend (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept;
    void renderDirect (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& directFeeds, int numSpeakers, int start,
                       int numSamples, float outputGain, const float* outputGains) noexcept;
    /** Audio thread, rendering offline, holding the engine and geometry locks: nothing is on its way to the engines that
        could still arrive without further audio (HRTF loads, room-model and geometry updates, head-pose rebuilds). */
    bool isBackgroundWorkSettled() const noexcept;
    void applyReflectionMix (juce::AudioBuffer<float>& output, int start, int numSamples) noexcept;
    void updateLoudnessMatch() noexcept;
    void restartLoudnessMatch() noexcept;
    /** Any thread: the parameter's value, or its default while it is missing or not finite. */
    float readParameter (arv::Parameter parameter) const noexcept;
    /** Any thread: a gain parameter in dB as a factor; -100 dB or less is silence. */
    float readGain (arv::Parameter parameter) const noexcept;

    // HRTF loading (load pool and pose-update threads)

    /** One accepted load request, as its job carries it. */
    struct HrtfLoadRequest
    {
        juce::File file; // unused for the built-in set
        bool builtIn = false;
        bool fallBackToBuiltIn = false; // when the file cannot be loaded, the built-in set takes over, not the set that played
        juce::String failedFileNote;    // for a built-in load standing in for a failed file: what failed
        double sampleRate = 0.0;
        std::int64_t generation = 0;
        std::int64_t id = 0;
    };

    /** What a load job may reach of the processor: the processor itself only while `owner` is set, under `lock`, so
        that a load that outlives the destructor's wait finds nothing to touch. */
    struct LoadJobGuard
    {
        std::mutex lock;
        AurivaleAudioProcessor* owner = nullptr;
    };

    void loadBuiltInHrtfAsync();
    /** Any thread but the audio thread: a new request, superseding every earlier one; recordPath makes the file (or
        none, for the built-in set) the stored path at once. False, changing nothing, while unprepared or when
        onlyInPlaceOf (>= 0) is no longer the latest request. */
    bool requestHrtf (HrtfLoadRequest request, bool recordPath, std::int64_t onlyInPlaceOf = -1);
    /** Any thread but the audio thread, while unprepared: the stored path (a choice, a restore) that the next
        preparation loads; it supersedes every load still under way. An empty status leaves the status as it is. */
    void storeUnrequestedHrtfPath (const juce::String& path, bool fallsBackToBuiltIn, const juce::String& status);
    void requestStoredHrtf();
    /** Set-up thread, at an unchanged rate: whether the engines already play (or a job is bringing them) the stored set. */
    bool storedHrtfInstalledOrOnItsWay() const;
    /** Load pool: publication, installation and status of a finished load, under the job guard. */
    void finishLoadJob (const HrtfLoadRequest& request, arv::HrtfLoadResult result);
    bool installHrtfDataset (const std::shared_ptr<arv::HrtfDataset>& dataset, const arv::SpeakerLayout& speakers, std::int64_t generation,
                             std::int64_t id);
    void setHrtfStatusIfCurrent (const juce::String& text, std::int64_t id);
    /** Load pool: a file failed to load. A chosen file gives way to the set that played when it was chosen (loaded anew
        when a preparation at another rate came meanwhile), a stored or restored one to the built-in set. */
    void fallBackAfterFailure (const HrtfLoadRequest& failed, const juce::String& message);

    /** Which of the three HRTF engines took the set; a retry asks only the others. */
    struct HrtfInstallProgress
    {
        bool direct = false, early = false, late = false;
    };
    /** Load pool or pose-update thread, holding hrtfEnginesLock: installs the set into the direct renderer, the early
        reflections and the reverb's directional field. A new data set forces a full reflection rebuild. True once all
        three have it. */
    bool installIntoHrtfEngines (const arv::HrtfDataset& dataset, const arv::SpeakerLayout& speakers, const arv::SpeakerLayout& headFrame,
                                 const arv::ListenerPose& listener, bool newDataset, HrtfInstallProgress& progress);
    /** The engines an install attempt left without the set, as bits: 1 direct, 2 early reflections, 4 reverb field. */
    static int remainingEngines (const HrtfInstallProgress& progress) noexcept;
    /** Any thread: whether an install that these engines refused can only go on once the audio thread has heard a set
        they are still to hear (each of them has one on its way). */
    bool installWaitsForAudio (int remaining) const noexcept;
    /** Engine lock holders: an HRTF install under way that can only go on once the audio thread has finished a crossfade. */
    bool hrtfInstallWaitsForAudio() const noexcept;
    /** Any thread but the audio thread: asks the pose-update thread for a rebuild at once. */
    void requestPoseRebuild() noexcept;
    /** Audio thread: leaves the rebuild request as a flag, which the room-model thread forwards within 10 ms. */
    void requestPoseRebuildFromAudioThread() noexcept;

    // Room model
    void applyRoomParameters();
    void restoreSpeakerPositions (const juce::ValueTree& positions);
    void requestRoomModelUpdate();
    /** Hand the room box or the materials to the engines; the caller then wakes the room model. */
    void applyRoomBox();
    void applyRoomMaterials();
    void updateRoomResponse();
    void updateRoomGeometry();
    void fitSpeakerLayoutToRoom();
    void keepSpeakersInsideRoom();
    void pushSpeakerAlignmentDelays();
    void notifySpeakersChanged();
    void applyLevelFromDistance (arv::VirtualSpeaker& speaker) const;
    void finishSpeakerEdit();
    void setSpeakerPositions (const std::vector<arv::Vec3>& positions, int single, arv::Vec3 singlePosition);
    /** Any thread but the audio thread: a new room-model generation, and the room-model thread woken. */
    void wakeRoomModel() noexcept;
    /** Audio thread: a new generation only; the room-model thread polls for it every 10 ms. */
    void wakeRoomModelFromAudioThread() noexcept;
    /** Room-model thread: passes on what the audio thread left as flags. */
    void forwardAudioThreadRequests();
    bool isPrepared() const noexcept;
    void stopHeadTrackingPromptly();

    void run() override; // "ARV room-model updates"
    /** Room-model thread: has the message thread run the geometry update (and follow the layout
        parameter when asked); at most one such request waits in the message queue. */
    void postGeometryUpdate();
    /** Message thread, holding the geometry lock. */
    void runGeometryUpdate();
    /** Message thread: what a posted geometry update would do, now (an offline render on this thread waits for it). */
    void runPostedGeometryUpdate();

    struct LayoutParameterListener;

    //==============================================================================
    ParameterValues params;

    std::atomic<int> lastProcessedInputCount { 0 };
    std::atomic<float> inputLevelLeft { 0.0f }, inputLevelRight { 0.0f };
    std::atomic<float> outputLevelLeft { 0.0f }, outputLevelRight { 0.0f };
    std::array<arv::PeakSinceLastTake, 4> meterPeaks; // input left, right, output left, right
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> downmixGain;

    // The listener, the selected layout and how its speakers were placed are edited by the host's
    // threads (prepare, state restore), the message thread (window, geometry updates) and read by
    // both: every such access holds `lock`, which no other lock of the processor ever encloses.
    // The geometry updates posted to the message thread share this object, so one still queued
    // when the processor goes finds `owner` cleared, and one already running holds the lock, which
    // the destructor waits for before any member goes.
    struct GeometryGuard
    {
        juce::CriticalSection lock;
        AurivaleAudioProcessor* owner = nullptr;
    };
    std::shared_ptr<GeometryGuard> geometry = std::make_shared<GeometryGuard>();
    std::atomic<bool> geometryUpdatePosted { false };
    std::atomic<bool> geometryUpdateDue { false };
    std::atomic<bool> layoutUpdateDue { false };

    arv::ListenerPose listenerPose;
    arv::SelectedSpeakerLayout selectedLayout { listenerPose };

    arv::RoutingMatrix routingMatrix;
    arv::BinauralRenderer directRenderer;
    arv::RoomModeEqualizer roomModeEqualizer;
    arv::EarlyReflectionEngine earlyReflectionEngine;
    arv::LateReverbBank lateReverbBank;
    arv::SpeakerPropagationFilter speakerPropagationFilter;
    arv::WetPathSettings wetPathSettings;
    arv::RoomResponseModel roomResponseModel;
    juce::CriticalSection roomResponseLock; // one room-response computation at a time; never the audio thread

    juce::AudioBuffer<float> reverbSendBuffer;
    juce::AudioBuffer<float> sanitizedInputs; // inputs whose block held a NaN or an infinity, cleaned
    juce::AudioBuffer<float> wetBuffer;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> reflectionMixDryGain, reflectionMixWetGain;
    // Audio thread: the input and output gains glide over 20 ms like every other control; while they move,
    // gainRampSamples holds them sample by sample for the sub-block (channel 0 input, 1 output).
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> inputGainRamp, outputGainRamp;
    juce::AudioBuffer<float> gainRampSamples;
    std::atomic<bool> gainsJumpToSetting { false }; // a restored state plays at its own gains instead of gliding to them
    // Audio thread: each loudspeaker's share of the reverb send. The reverb lines play back what enters them a line
    // length later, so a send that stepped (distance moved, reverb switched off or on) would be heard as a tick then.
    std::array<juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>, maxChannels> reverbSendShares;
    float reverbLevelWhileSendCloses = 0.0f; // the bank stops taking a send at level 0: it keeps its level until then
    float dryPowerFollower = 0.0f, wetPowerFollower = 0.0f;
    float loudnessMatchGain = 1.0f, loudnessMatchTarget = 1.0f;
    // The match measures the powers over segments of the stream of this many samples, whatever the host's blocks: the
    // followers then take the same steps at every block size, and the sound does not depend on it. A segment's
    // target is followed from the segment's end on.
    static constexpr int loudnessSegmentSamples = 256;
    double loudnessSegmentDry = 0.0, loudnessSegmentWet = 0.0; // the powers summed so far in the current segment
    int loudnessSegmentFill = 0;
    float loudnessMatchStep = 0.0f; // the glide's coefficient toward the target, set with the target

    std::function<arv::HrtfLoadResult (double)> builtInLoader;
    std::function<arv::HrtfLoadResult (const juce::File&, double)> fileLoader;
    std::function<void (arv::SofaLoadPhase)> loadProgressObserver;
    int hrtfLoadStopTimeoutMs = defaultHrtfLoadStopTimeoutMs;
    double offlineWaitLimitMs = defaultOfflineWaitLimitMs;
    std::function<std::vector<arv::CameraDeviceInfo>()> cameraLister;

    arv::HeadTrackingEngine headTrackingEngine;
    std::unique_ptr<arv::HrtfPoseUpdateController> poseUpdateController;

    mutable juce::CriticalSection hrtfLock;
    mutable juce::CriticalSection presetNameLock;
    juce::String presetName { "default" };
    juce::CriticalSection hrtfEnginesLock;
    std::shared_ptr<arv::HrtfDataset> hrtfDataset;
    arv::SpeakerLayout speakerLayoutSnapshot;
    arv::ListenerPose listenerSnapshot; // listenerPose as published with the speakers, for other threads
    juce::String hrtfFilePath;
    juce::String playingHrtfPath; // the file of hrtfDataset; empty for the built-in set
    // Should hrtfFilePath fail to load: true, the built-in set takes over (a path from a state, or one that played);
    // false, the set that played when the user chose it.
    bool hrtfPathFallsBackToBuiltIn = true;
    bool storedHrtfPathAwaitsRequest = false; // hrtfFilePath was set while unprepared and not yet asked for
    juce::String hrtfStatusText { "Waiting for audio preparation" };
    std::shared_ptr<LoadJobGuard> loadJobGuard = std::make_shared<LoadJobGuard>();

    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };

    juce::WaitableEvent roomModelEvent;
    std::atomic<std::int64_t> roomModelGeneration { 0 };
    std::atomic<std::int64_t> roomModelHandledGeneration { 0 }; // the last generation the room-model thread finished
    std::atomic<std::int64_t> prepareGeneration { 0 };
    std::atomic<std::int64_t> hrtfRequestId { 0 };
    std::atomic<bool> installingHrtf { false };
    std::atomic<std::int64_t> installedHrtfRequestId { 0 }; // the latest request whose set all three engines took
    std::atomic<int> hrtfInstallRemaining { 0 };            // engines an install under way still waits for (bits 1, 2, 4)
    std::atomic<bool> applyingPose { false };
    std::atomic<int> poseInstallRemaining { 0 }; // engines the last head pose was refused by (bits 1, 2, 4); 0 once applied
    // Audio thread (and prepare): the time offline blocks have waited since the last preparation; past the limit,
    // blocks no longer wait and the status says so.
    double offlineWaitSpentMs = 0.0;
    std::atomic<bool> offlineWaitGaveUp { false };
    // Audio thread: the downmix fallback was heard, so the first set warms up unheard and then fades in over it.
    bool fallbackHeard = false;
    int fallbackWarmUpLeft = 0;
    int fallbackFadePosition = -1;               // -1: no fade
    juce::AudioBuffer<float> fallbackFadeBuffer; // the set's output while it warms up and fades in
    std::atomic<bool> directionalFieldArmed { false };
    std::atomic<bool> destroying { false };
    // Requests the audio thread leaves for the room-model thread, which polls them: signalling an
    // event or posting a message takes a lock, which the audio thread must never do.
    std::atomic<bool> pendingPoseRebuild { false };
    std::atomic<bool> pendingLayoutUpdate { false };
    bool distanceFilterActive = false;
    bool speakersFollowLayout = true;
    std::atomic<int> lastRoomPresetIndex { -1 };
    std::atomic<std::int64_t> materialHash { -1 };
    std::atomic<std::int64_t> roomDimensionHash { -1 };
    std::atomic<std::int64_t> appliedRoomDimensionHash { -1 };

    std::unique_ptr<LayoutParameterListener> layoutListener;

    // Last, so that it goes first: its jobs use every member above.
    arv::SerialJobThread hrtfLoadPool;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AurivaleAudioProcessor)
};

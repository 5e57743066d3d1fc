// HRTF loading, filter installation and head-pose application of the processor.

#include "AurivaleAudioProcessor.h"

using P = arv::Parameter;

namespace
{
/** The file name shown in status texts: the path after its last separator of either platform. */
juce::String displayName (const juce::String& path)
{
    const auto cut = juce::jmax (path.lastIndexOfChar ('\\'), path.lastIndexOfChar ('/'));
    return cut >= 0 ? path.substring (cut + 1) : path;
}

/** Resets a flag on every exit, exceptions included. */
struct ScopedFlag
{
    explicit ScopedFlag (std::atomic<bool>& f)
        : flag (f)
    {
        flag = true;
    }
    ~ScopedFlag() { flag = false; }
    std::atomic<bool>& flag;
};
} // namespace

//==============================================================================
void AurivaleAudioProcessor::loadHrtfFileAsync (const juce::File& file)
{
    const auto rate = preparedSampleRate.load();
    if (! (rate > 0.0) || file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    const auto generation = prepareGeneration.load();
    const auto id = ++hrtfRequestId;
    setHrtfStatusIfCurrent ("Loading " + displayName (file.getFullPathName()) + "...", id);
    hrtfLoadPool.addJob ([this, file, rate, generation, id] { runLoadJob (file, false, rate, generation, id); });
}

void AurivaleAudioProcessor::chooseHrtfFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    if (isPrepared())
    {
        loadHrtfFileAsync (file);
        return;
    }

    // Nothing can load before the host prepares; the choice is kept like a restored path and the
    // preparation loads it.
    const juce::ScopedLock lock (hrtfLock);
    hrtfFilePath = file.getFullPathName();
    hrtfStatusText = displayName (hrtfFilePath) + " selected; waiting for audio preparation";
}

void AurivaleAudioProcessor::loadBuiltInHrtfAsync()
{
    const auto rate = preparedSampleRate.load();
    if (! (rate > 0.0))
        return;

    const auto generation = prepareGeneration.load();
    const auto id = ++hrtfRequestId;
    setHrtfStatusIfCurrent ("Loading built-in HRTF...", id);
    hrtfLoadPool.addJob ([this, rate, generation, id] { runLoadJob ({}, true, rate, generation, id); });
}

void AurivaleAudioProcessor::useBuiltInHrtf()
{
    {
        const juce::ScopedLock lock (hrtfLock);
        hrtfFilePath = {};
        if (! isPrepared())
            hrtfStatusText = "Built-in HRTF selected; waiting for audio preparation";
    }
    loadBuiltInHrtfAsync();
}

void AurivaleAudioProcessor::requestStoredHrtf()
{
    juce::String path;
    {
        const juce::ScopedLock lock (hrtfLock);
        path = hrtfFilePath;
    }

    // A stored file that has gone falls back to the built-in set; the path stays until that load completes.
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile())
        loadHrtfFileAsync (juce::File (path));
    else
        loadBuiltInHrtfAsync();
}

void AurivaleAudioProcessor::setHrtfStatusIfCurrent (const juce::String& text, std::int64_t id)
{
    // The id is compared under the lock, so a superseded job can never overwrite a newer request's text.
    const juce::ScopedLock lock (hrtfLock);
    if (id == hrtfRequestId.load())
        hrtfStatusText = text;
}

juce::String AurivaleAudioProcessor::getHrtfStatusText() const
{
    const juce::ScopedLock lock (hrtfLock);
    return hrtfStatusText;
}

bool AurivaleAudioProcessor::hasExternalHrtfFile() const
{
    const juce::ScopedLock lock (hrtfLock);
    return hrtfFilePath.isNotEmpty();
}

void AurivaleAudioProcessor::runLoadJob (const juce::File& file, bool builtIn, double sampleRate, std::int64_t generation, std::int64_t id)
{
    auto result = ! builtIn ? sofaLoader.load (file, sampleRate)
                            : (builtInLoader != nullptr ? builtInLoader (sampleRate) : sofaLoader.loadBuiltIn (sampleRate));

    if (prepareGeneration.load() != generation || hrtfRequestId.load() != id)
        return;

    if (result.dataset == nullptr)
    {
        if (! builtIn)
        {
            // A path restored from a state names this file before it plays; it must not outlive the failure.
            const juce::ScopedLock lock (hrtfLock);
            if (hrtfFilePath == file.getFullPathName())
                hrtfFilePath = playingHrtfPath;
        }
        setHrtfStatusIfCurrent ((builtIn ? "Built-in SOFA error: " : "SOFA error: ") + juce::String (result.errorMessage), id);
        return;
    }

    arv::SpeakerLayout speakers;
    {
        const juce::ScopedLock lock (hrtfLock);
        if (hrtfRequestId.load() != id)
            return;
        hrtfDataset = result.dataset;
        hrtfFilePath = builtIn ? juce::String() : file.getFullPathName();
        playingHrtfPath = hrtfFilePath;
        speakers = speakerLayoutSnapshot;
    }

    const auto installed = installHrtfDataset (result.dataset, speakers, generation, id);

    if (builtIn)
        setHrtfStatusIfCurrent (installed ? "Ready: built-in HRTF" : "Built-in HRTF loaded; filter update is pending", id);
    else
        setHrtfStatusIfCurrent (installed ? "Ready: " + displayName (file.getFullPathName()) : "SOFA loaded; filter update is pending", id);

    // Filters built here face the front; a head that is not moving still needs filters for its orientation.
    requestPoseRebuild();
}

bool AurivaleAudioProcessor::installHrtfDataset (const std::shared_ptr<arv::HrtfDataset>& dataset, const arv::SpeakerLayout& speakers,
                                                 std::int64_t generation, std::int64_t id)
{
    const ScopedFlag installing (installingHrtf);

    if (dataset == nullptr)
        return false;

    arv::ListenerPose listener;
    {
        const juce::ScopedLock lock (hrtfLock);
        listener = listenerSnapshot;
    }
    const auto headFrame = arv::transformToHeadFrame (speakers, listener);
    HrtfInstallProgress progress;

    for (int attempt = 0; attempt < 200; ++attempt)
    {
        if (prepareGeneration.load() != generation || hrtfRequestId.load() != id)
            return false;

        // A set resampled for an earlier preparation must never reach engines prepared for another rate.
        if (std::abs (dataset->sampleRate - preparedSampleRate.load()) > 0.5)
            return false;

        {
            const juce::ScopedLock lock (hrtfEnginesLock);
            if (installIntoHrtfEngines (*dataset, speakers, headFrame, listener, true, progress))
                return true;
        }

        juce::Thread::sleep (5);
    }

    return false;
}

bool AurivaleAudioProcessor::installIntoHrtfEngines (const arv::HrtfDataset& dataset, const arv::SpeakerLayout& speakers,
                                                     const arv::SpeakerLayout& headFrame, const arv::ListenerPose& listener,
                                                     bool newDataset, HrtfInstallProgress& progress)
{
    // Checked under the engines' lock, against the rate they were prepared with: a set resampled for an earlier
    // preparation must never reach engines that a re-preparation has just moved to another rate.
    if (! (std::abs (dataset.sampleRate - directRenderer.getSampleRate()) <= 0.5))
        return false;

    // Each engine is asked even when another refused, so that one busy engine does not hold back the others.
    if (! progress.direct)
        progress.direct = directRenderer.installFilterSet (dataset, headFrame, true, 2);
    // No pose is held back by the reflections' own 50 ms pacing: the pose-update thread already paces the poses, and
    // a cluster set older than the direct set would put the reflections in another place than the sound they follow.
    if (! progress.early)
        progress.early = earlyReflectionEngine.rebuildReflections (dataset, speakers, listener, newDataset, true);
    if (! progress.late)
        progress.late = lateReverbBank.installDirectionalField (dataset, listener);
    return progress.direct && progress.early && progress.late;
}

//==============================================================================
AurivaleAudioProcessor::HrtfSetSerials AurivaleAudioProcessor::getHrtfSetSerials() const noexcept
{
    const arv::BinauralRenderer* renderers[] = { &directRenderer, &earlyReflectionEngine.getRenderer(),
                                                 &lateReverbBank.getDirectionalRenderer() };
    HrtfSetSerials serials;
    for (size_t i = 0; i < serials.installed.size(); ++i)
    {
        serials.installed[i] = renderers[i]->getInstalledSerial();
        serials.heard[i] = renderers[i]->getHeardSerial();
    }
    return serials;
}

void AurivaleAudioProcessor::requestPoseRebuild() noexcept { poseUpdateController->requestRebuild(); }

void AurivaleAudioProcessor::requestPoseRebuildFromAudioThread() noexcept { pendingPoseRebuild = true; }

bool AurivaleAudioProcessor::applyHeadPose (const arv::HeadPoseAngles& pose)
{
    const auto rate = preparedSampleRate.load();
    if (destroying.load() || ! (rate > 0.0) || installingHrtf.load())
        return false;

    std::shared_ptr<arv::HrtfDataset> dataset;
    arv::SpeakerLayout speakers;
    arv::Vec3 roomPlacedPosition;
    {
        const juce::ScopedLock lock (hrtfLock);
        dataset = hrtfDataset;
        speakers = speakerLayoutSnapshot;
        roomPlacedPosition = listenerSnapshot.position;
    }

    // The tracked head offset moves the room-placed listener, limited to the room.
    auto listener = arv::listenerPoseFromHeadPose (pose);
    const arv::Vec3 offset { pose.x, pose.y, pose.z };
    const auto box =
        arv::makeRoomBox (readParameter (P::roomWidthMetres), readParameter (P::roomLengthMetres), readParameter (P::roomHeightMetres));
    listener.position =
        arv::clampIntoRoomBox (roomPlacedPosition + (std::isfinite (offset.x + offset.y + offset.z) ? offset : arv::Vec3 {}), box);

    // A set loaded for another rate waits for the reload that the new preparation issued.
    if (dataset == nullptr || speakers.speakers.empty() || std::abs (dataset->sampleRate - rate) > 0.5)
        return false;

    const auto headFrame = arv::transformToHeadFrame (speakers, listener);
    // Sets still on their way from earlier poses do not hold this one back: the renderers replace what has not been
    // heard yet, so the newest pose is heard as soon as the sets fading in now have finished.
    HrtfInstallProgress progress;
    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        if (! installIntoHrtfEngines (*dataset, speakers, headFrame, listener, false, progress))
            return false;
    }

    speakerPropagationFilter.updateSpeakers (speakers, listener.position);
    return true;
}

// HRTF loading, filter installation, head tracking and head-pose application of the processor.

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

/** What the status adds for a set the loader brought to a head's level: nothing for a set that keeps its own. */
juce::String levelScaledNote (double scaledByDb)
{
    const auto db = juce::roundToInt (scaledByDb);
    if (scaledByDb == 0.0)
        return {};
    return " (scaled by " + (db > 0 ? "+" + juce::String (db) : juce::String (db)) + " dB: its level is far from a head's)";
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
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    // The file chosen is the stored one from here on, not only once it has loaded: a preparation meanwhile loads it
    // again at its rate, and a state saved meanwhile names it. Should it fail, the set that played takes its place.
    HrtfLoadRequest request;
    request.file = file;
    requestHrtf (std::move (request), true);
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
    const juce::String path = file.getFullPathName();
    storeUnrequestedHrtfPath (path, false, displayName (path) + " selected; waiting for audio preparation");
}

void AurivaleAudioProcessor::loadBuiltInHrtfAsync()
{
    HrtfLoadRequest request;
    request.builtIn = true;
    requestHrtf (std::move (request), false);
}

void AurivaleAudioProcessor::useBuiltInHrtf()
{
    HrtfLoadRequest request;
    request.builtIn = true;
    if (requestHrtf (std::move (request), true))
        return;

    storeUnrequestedHrtfPath ({}, true, "Built-in HRTF selected; waiting for audio preparation");
}

void AurivaleAudioProcessor::storeUnrequestedHrtfPath (const juce::String& path, bool fallsBackToBuiltIn, const juce::String& status)
{
    const juce::ScopedLock lock (hrtfLock);
    hrtfFilePath = path;
    hrtfPathFallsBackToBuiltIn = fallsBackToBuiltIn;
    storedHrtfPathAwaitsRequest = true;
    // A load still under way from before the host released the plug-in is for another choice: it must not replace
    // this one when it ends.
    ++hrtfRequestId;
    if (status.isNotEmpty())
        hrtfStatusText = status;
}

bool AurivaleAudioProcessor::requestHrtf (HrtfLoadRequest request, bool recordPath, std::int64_t onlyInPlaceOf)
{
    request.sampleRate = preparedSampleRate.load();
    if (! (request.sampleRate > 0.0))
        return false;

    const auto path = request.builtIn ? juce::String() : request.file.getFullPathName();
    {
        // The id and the paths change together: a job of an earlier request compares the id under this lock before it
        // publishes, so it can never write its own path over these.
        const juce::ScopedLock lock (hrtfLock);
        if (onlyInPlaceOf >= 0 && hrtfRequestId.load() != onlyInPlaceOf)
            return false;

        request.generation = prepareGeneration.load();
        request.id = ++hrtfRequestId;
        if (recordPath)
        {
            hrtfFilePath = path;
            hrtfPathFallsBackToBuiltIn = request.fallBackToBuiltIn;
        }
        storedHrtfPathAwaitsRequest = false;

        const auto name = request.builtIn ? juce::String ("built-in HRTF") : displayName (path);
        hrtfStatusText =
            request.failedFileNote.isEmpty() ? "Loading " + name + "..." : request.failedFileNote + "; loading " + name + "...";
    }

    // The load itself needs nothing of the processor (the loader keeps no state), so a load that outlives the
    // processor's wait for it (a file that never finishes reading) can end by itself; only the publication reaches
    // the processor, through the guard.
    hrtfLoadPool.addJob (
        [guard = loadJobGuard, request, testBuiltInLoader = builtInLoader, testFileLoader = fileLoader, observer = loadProgressObserver]
        {
            // libmysofa parses on a thread of its own. The job waits for it only while the request is still the
            // latest of the preparation it was made for, and at most for the parse deadline: a parse that never ends,
            // or one that a re-preparation or a newer request has made pointless, is given up, and whatever comes next
            // on this pool does not queue behind it.
            arv::SofaLoadWait wait;
            wait.onProgress = observer;
            wait.stillWanted = [&guard, &request]
            {
                const std::lock_guard<std::mutex> lock (guard->lock);
                const auto* owner = guard->owner;
                return owner != nullptr && owner->prepareGeneration.load() == request.generation &&
                       owner->hrtfRequestId.load() == request.id;
            };

            arv::SofaLoader loader;
            auto result = request.builtIn ? (testBuiltInLoader != nullptr ? testBuiltInLoader (request.sampleRate)
                                                                          : loader.loadBuiltIn (request.sampleRate, wait))
                                          : (testFileLoader != nullptr ? testFileLoader (request.file, request.sampleRate)
                                                                       : loader.load (request.file, request.sampleRate, wait));

            const std::lock_guard<std::mutex> lock (guard->lock);
            if (guard->owner != nullptr)
                guard->owner->finishLoadJob (request, std::move (result));
        });
    return true;
}

void AurivaleAudioProcessor::requestStoredHrtf()
{
    juce::String path;
    bool fallsBackToBuiltIn = true;
    {
        const juce::ScopedLock lock (hrtfLock);
        path = hrtfFilePath;
        // A path that already played, or came from a state, gives way to the built-in set should it fail now; a
        // choice still on its way to the engines gives way to the set that played when it was made.
        fallsBackToBuiltIn = hrtfPathFallsBackToBuiltIn || path == playingHrtfPath;
    }

    // A stored file that has gone falls back to the built-in set; the path stays until that load completes.
    HrtfLoadRequest request;
    if (path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile())
    {
        request.file = juce::File (path);
        request.fallBackToBuiltIn = fallsBackToBuiltIn;
    }
    else
    {
        request.builtIn = true;
    }
    requestHrtf (std::move (request), false);
}

bool AurivaleAudioProcessor::storedHrtfInstalledOrOnItsWay() const
{
    const juce::ScopedLock lock (hrtfLock);
    // A path stored while unprepared (a restore, a choice) was never asked for.
    if (storedHrtfPathAwaitsRequest)
        return false;
    // The latest request is still under way and will install what was asked for.
    if (hrtfLoadPool.getNumJobs() > 0)
        return true;
    return installedHrtfRequestId.load() == hrtfRequestId.load() && directRenderer.hasActiveSet();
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
    if (offlineWaitGaveUp.load())
        return "Offline render went on without waiting for the filters: " + hrtfStatusText;
    return hrtfStatusText;
}

bool AurivaleAudioProcessor::hasExternalHrtfFile() const
{
    const juce::ScopedLock lock (hrtfLock);
    return hrtfFilePath.isNotEmpty();
}

void AurivaleAudioProcessor::finishLoadJob (const HrtfLoadRequest& request, arv::HrtfLoadResult result)
{
    const auto id = request.id;
    if (prepareGeneration.load() != request.generation || hrtfRequestId.load() != id)
        return;

    const auto path = request.file.getFullPathName();

    if (result.dataset == nullptr)
    {
        const juce::String message (result.errorMessage);
        if (request.builtIn)
        {
            setHrtfStatusIfCurrent ("Built-in SOFA error: " + message, id);
            return;
        }

        fallBackAfterFailure (request, message);
        return;
    }

    arv::SpeakerLayout speakers;
    {
        const juce::ScopedLock lock (hrtfLock);
        if (hrtfRequestId.load() != id)
            return;
        hrtfDataset = result.dataset;
        hrtfFilePath = request.builtIn ? juce::String() : path;
        playingHrtfPath = hrtfFilePath;
        speakers = speakerLayoutSnapshot;
    }

    const auto installed = installHrtfDataset (result.dataset, speakers, request.generation, id);
    if (installed)
        installedHrtfRequestId = id;

    const auto note = request.failedFileNote.isEmpty() ? juce::String() : " (" + request.failedFileNote + ")";
    if (request.builtIn)
        setHrtfStatusIfCurrent (installed ? "Ready: built-in HRTF" + note : "Built-in HRTF loaded; filter update is pending" + note, id);
    else
        setHrtfStatusIfCurrent ((installed ? "Ready: " + displayName (path) : "SOFA loaded; filter update is pending") +
                                    levelScaledNote (result.levelScaledByDb) + note,
                                id);

    // Filters built here face the front; a head that is not moving still needs filters for its orientation.
    requestPoseRebuild();
}

void AurivaleAudioProcessor::fallBackAfterFailure (const HrtfLoadRequest& failed, const juce::String& message)
{
    const auto path = failed.file.getFullPathName();
    juce::String playing;
    bool playsAtThisRate = false;
    if (! failed.fallBackToBuiltIn)
    {
        const juce::ScopedLock lock (hrtfLock);
        if (hrtfFilePath == path)
        {
            hrtfFilePath = playingHrtfPath;
            hrtfPathFallsBackToBuiltIn = true;
        }
        playing = playingHrtfPath;
        playsAtThisRate = hrtfDataset != nullptr && std::abs (hrtfDataset->sampleRate - preparedSampleRate.load()) <= 0.5;
    }

    // A chosen file: the set that played when it was chosen plays on, as long as it suits the session's rate.
    if (playsAtThisRate)
    {
        setHrtfStatusIfCurrent ("SOFA error: " + message, failed.id);
        return;
    }

    // Otherwise that set is loaded again at the new rate (a preparation at another rate came while the chosen file
    // loaded). A stored or restored file that cannot be loaded must not leave the downmix playing either: the built-in
    // set takes over, the path is forgotten like that of a file that has gone, and the status keeps naming the file
    // that failed.
    HrtfLoadRequest fallback;
    if (playing.isNotEmpty() && playing != path && juce::File (playing).existsAsFile())
    {
        fallback.file = juce::File (playing);
        fallback.fallBackToBuiltIn = true;
    }
    else
    {
        fallback.builtIn = true;
    }
    fallback.failedFileNote = "SOFA error in " + displayName (path) + ": " + message;
    // Released meanwhile, nothing loads until the next preparation, which loads that set: the failure is said now.
    if (! requestHrtf (std::move (fallback), true, failed.id))
        setHrtfStatusIfCurrent ("SOFA error: " + message, failed.id);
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

    // Which engines are still to take the set is published under the engine lock, so that an offline audio block
    // can tell an install that waits for its crossfade from one that is about to go on; it is 0 whenever no attempt
    // is pending.
    const auto attempt = [&]
    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        const auto done = installIntoHrtfEngines (*dataset, speakers, headFrame, listener, true, progress);
        hrtfInstallRemaining = remainingEngines (progress);
        return done;
    };
    const auto giveUp = [this]
    {
        const juce::ScopedLock lock (hrtfEnginesLock);
        hrtfInstallRemaining = 0;
        return false;
    };

    for (int tries = 0; tries < 200; ++tries)
    {
        if (prepareGeneration.load() != generation || hrtfRequestId.load() != id)
            return giveUp();

        // A set resampled for an earlier preparation must never reach engines prepared for another rate. While
        // released the engines keep their rate, and the set goes in, ready for a preparation at that rate.
        const auto rate = preparedSampleRate.load();
        if (rate > 0.0 && std::abs (dataset->sampleRate - rate) > 0.5)
            return giveUp();

        if (attempt())
            return true;

        juce::Thread::sleep (5);
    }

    return giveUp();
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

int AurivaleAudioProcessor::remainingEngines (const HrtfInstallProgress& progress) noexcept
{
    return (progress.direct ? 0 : 1) | (progress.early ? 0 : 2) | (progress.late ? 0 : 4);
}

bool AurivaleAudioProcessor::installWaitsForAudio (int remaining) const noexcept
{
    return remaining != 0 && ((remaining & 1) == 0 || directRenderer.hasPendingSet()) &&
           ((remaining & 2) == 0 || earlyReflectionEngine.hasPendingFilterSet()) &&
           ((remaining & 4) == 0 || lateReverbBank.hasPendingDirectionalField());
}

bool AurivaleAudioProcessor::hrtfInstallWaitsForAudio() const noexcept { return installWaitsForAudio (hrtfInstallRemaining.load()); }

//==============================================================================
// Head tracking: switched from the window; every change asks for a pose rebuild

bool AurivaleAudioProcessor::setHeadTrackingEnabled (bool enabled, int cameraIndex)
{
    auto on = false;
    if (enabled)
        on = headTrackingEngine.start (cameraIndex);
    else
        stopHeadTrackingPromptly();
    requestPoseRebuild();
    return on;
}

void AurivaleAudioProcessor::restartHeadTracking (int cameraIndex)
{
    stopHeadTrackingPromptly();
    requestPoseRebuild();
    headTrackingEngine.start (cameraIndex);
}

void AurivaleAudioProcessor::stopHeadTrackingPromptly()
{
    // A camera read can hang for seconds; the tracking thread then finishes the stop by itself.
    headTrackingEngine.stopTimeoutMs = trackingStopTimeoutMs;
    headTrackingEngine.stop();
}

//==============================================================================
void AurivaleAudioProcessor::requestPoseRebuild() noexcept { poseUpdateController->requestRebuild(); }

void AurivaleAudioProcessor::requestPoseRebuildFromAudioThread() noexcept { pendingPoseRebuild = true; }

bool AurivaleAudioProcessor::applyHeadPose (const arv::HeadPoseAngles& pose)
{
    const ScopedFlag applying (applyingPose);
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
        const auto done = installIntoHrtfEngines (*dataset, speakers, headFrame, listener, false, progress);
        poseInstallRemaining = remainingEngines (progress);
        if (! done)
            return false;
    }

    speakerPropagationFilter.updateSpeakers (speakers, listener.position);
    return true;
}

#include "EarlyReflectionEngine.h"

#include "DspConstants.h"
#include "EightLaneSupport.h"
#include "FiniteSignal.h"
#include "Float4.h"
#include "ReflectionPathKernel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace arv
{
namespace
{
constexpr float smoothingSeconds = 0.02f;
constexpr float outputSplitHz = 320.0f;
constexpr std::array<float, 3> bandEdgesHz { 180.0f, 710.0f, 2800.0f };
constexpr double maxDelaySeconds = 0.2;
constexpr double throttleSeconds = 0.05;
constexpr float maxAmount = 3.0f;
constexpr float silenceThreshold = 0.00001f;
// A loudspeaker that falls silent keeps its reflections for this many further calls, and at least for the time its
// longest path takes to arrive (maxDelaySeconds) and five time constants of the paths' level smoothing: dropped any
// sooner, its reflections would be cut while they are still arriving, and how soon would follow the host's call size.
constexpr int activityHoldBlocks = 32;
constexpr double activityHoldSeconds = maxDelaySeconds + 5.0 * (double) smoothingSeconds;
constexpr int clusterNormalisationCount = 32; // the same level however many clusters the room yields
constexpr float clusterDistanceM = 2.0f;
constexpr float outputLevel = 0.7f;

constexpr ReflectionParams reflectionParams (int maxPaths) noexcept { return { 2, maxPaths, -48.0f, speedOfSoundMetresPerSecond }; }

std::int64_t steadyNowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Whether any of the samples exceeds the silence threshold: the first one that does settles it. */
bool heardAbove (const float* samples, int count) noexcept
{
    for (int j = 0; j < count; ++j)
        if (std::abs (samples[j]) > silenceThreshold)
            return true;
    return false;
}

float clampAmount (float value, float previous) noexcept { return std::isfinite (value) ? std::clamp (value, 0.0f, maxAmount) : previous; }

/** The cluster sources, fixed in the room: a head turn moves them in the head frame only. In the upper bank the
    first 16 sources are silent placeholders, so that the set's sources line up with the bank's buses. */
SpeakerLayout clusterSources (const ClusterDirections& clusterDirections, int k, int bank, const Vec3& listenerPosition)
{
    const auto offset = bank * maxReflectionClusters;

    SpeakerLayout sources;
    sources.name = "Clustered early reflection directions";
    sources.speakers.reserve ((size_t) (offset + k));

    for (int i = 0; i < offset + k; ++i)
    {
        const auto c = i - offset;
        VirtualSpeaker v;
        v.id = c >= 0 ? c : i;
        v.label = c >= 0 ? "ER cluster " + std::to_string (c + 1) : "ER unused " + std::to_string (i + 1);
        v.position = listenerPosition + (c >= 0 ? clusterDirections[(size_t) c] : Vec3 { 0.0f, 1.0f, 0.0f }) * clusterDistanceM;
        v.facing = {};
        v.type = 0;
        v.inputChannel = 0;
        v.distanceM = clusterDistanceM;
        v.gain = 1.0f;
        v.isLfe = false;
        v.enabled = c >= 0;
        v.alignmentDelaySeconds = 0.0f;
        v.sizeM = 0.12f;
        v.calibrationDistanceM = clusterDistanceM;
        sources.speakers.push_back (std::move (v));
    }

    return sources;
}
} // namespace

EarlyReflectionEngine::EarlyReflectionEngine()
{
    for (auto& g : speakerGainTargets)
        g.store (1.0f, std::memory_order_relaxed);
    smoothedSpeakerGains.fill (1.0f);
    blockSpeakerTargets.fill (1.0f);
    for (auto& c : bandCoefficients)
        c.store (0.0f, std::memory_order_relaxed);
    for (size_t s = 0; s < customMaterials.size(); ++s)
        customMaterials[s].store (roomPresets[0].materials[s], std::memory_order_relaxed);
    slotKeys.reserve (maxSlots);
    slotClusters.fill (0);
}

EarlyReflectionEngine::~EarlyReflectionEngine() = default;

//==============================================================================
void EarlyReflectionEngine::prepare (double newSampleRate, int newMaxBlockSize)
{
    const auto fs = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 48000.0;
    sampleRate.store (fs, std::memory_order_relaxed);
    maxBlockSize = std::max (1, newMaxBlockSize);

    maxDelaySamples = std::max ((int) std::ceil (maxDelaySeconds * fs), 0);
    // A block goes into the lines whole before the paths read it: each line holds the longest path behind the block's
    // first sample, the reach of the read's kernel before that, and the block itself, or a long host block would
    // overwrite what its paths are about to read.
    delayLineLength = maxDelaySamples + FractionalDelay::reach + 1 + maxBlockSize;
    speakerLines.prepare (maxSpeakers, delayLineLength, mixChunk);
    clusterBuses.setSize (numBanks * maxClusters, maxBlockSize);
    rendered.setSize (2, maxBlockSize);

    activityHoldSamples = (int) std::ceil (activityHoldSeconds * fs);
    smoothing = (float) timeConstantCoefficient (smoothingSeconds, fs);
    openingSamples = std::max (1, (int) std::lround (smoothingSeconds * fs));
    splitCoefficient.store ((float) onePoleCoefficient (outputSplitHz, fs), std::memory_order_relaxed);
    for (size_t i = 0; i < bandEdgesHz.size(); ++i)
        bandCoefficients[i].store ((float) onePoleCoefficient (bandEdgesHz[i], fs), std::memory_order_relaxed);

    renderer.prepare (fs, maxBlockSize);
    eightLanes = processorRunsEightLanes();
    reset();
}

void EarlyReflectionEngine::reset()
{
    renderer.reset();
    clusterBuses.clear();
    rendered.clear();
    speakerLines.clear();
    speakerQuietSamples.fill (0);

    for (auto& s : slotStates)
        s = SlotState {}; // delay, gain, bands and filters 0; generation -1 so every slot restarts; fill 0

    for (auto& g : speakerGainTargets)
        g.store (1.0f, std::memory_order_relaxed);
    smoothedSpeakerGains.fill (1.0f);
    speakerGainsEnabled.store (false, std::memory_order_relaxed);
    holdCounters.fill (0);
    holdSamplesLeft.fill (0);
    activeSpeakerMask.store (0, std::memory_order_relaxed);

    writePosition = 0;
    globalFill = 0;
    smoothedAmount = amount.load (std::memory_order_relaxed);
    smoothedLowAmount = lowAmount.load (std::memory_order_relaxed);
    splitState.fill (0.0f);
    primed = false;
    speakerSmoothing = false;
    idle = smoothedAmount <= silenceThreshold;
    flushLeft = 0;

    activityRevision.fetch_add (1, std::memory_order_acq_rel);
}

//==============================================================================
void EarlyReflectionEngine::setAmount (float newAmount) noexcept
{
    amount.store (clampAmount (newAmount, amount.load (std::memory_order_relaxed)), std::memory_order_relaxed);
}

void EarlyReflectionEngine::setLowFrequencyAmount (float newAmount) noexcept
{
    lowAmount.store (clampAmount (newAmount, lowAmount.load (std::memory_order_relaxed)), std::memory_order_relaxed);
}

void EarlyReflectionEngine::setSpeakerGains (const float* gains, bool enabled) noexcept
{
    speakerGainsEnabled.store (enabled, std::memory_order_relaxed);

    for (int i = 0; i < maxSpeakers; ++i)
    {
        if (! enabled)
            speakerGainTargets[(size_t) i].store (1.0f, std::memory_order_relaxed);
        else if (gains != nullptr && std::isfinite (gains[i]))
            speakerGainTargets[(size_t) i].store (std::clamp (gains[i], 0.0f, 2.0f), std::memory_order_relaxed);
    }
}

bool EarlyReflectionEngine::updateActiveSpeakers (const juce::AudioBuffer<float>& feeds, int numSpeakers, int numSamples) noexcept
{
    const auto heardLimit = std::min ({ feeds.getNumChannels(), numSpeakers, maxSpeakers });
    const auto length = std::min (numSamples, feeds.getNumSamples());
    std::uint64_t mask = 0;

    for (int i = 0; i < maxSpeakers; ++i)
    {
        const auto bit = std::uint64_t { 1 } << i;
        auto& hold = holdCounters[(size_t) i];
        auto& holdSamples = holdSamplesLeft[(size_t) i];

        if (i < heardLimit && length > 0 && heardAbove (feeds.getReadPointer (i), length))
        {
            hold = activityHoldBlocks;
            holdSamples = activityHoldSamples;
            mask |= bit;
        }
        else if (hold > 0 || holdSamples > 0)
        {
            hold = std::max (0, hold - 1);
            holdSamples = std::max (0, holdSamples - std::max (0, numSamples));
            if (hold > 0 || holdSamples > 0)
                mask |= bit;
        }
    }

    // With everything silent the reflections of the last active speakers stay built.
    if (mask == 0)
        return false;

    if (activeSpeakerMask.exchange (mask, std::memory_order_acq_rel) == mask)
        return false;

    activityRevision.fetch_add (1, std::memory_order_acq_rel);
    return true;
}

void EarlyReflectionEngine::setRoomPreset (int index) noexcept
{
    const auto wasCustom = customMaterialsEnabled.exchange (false, std::memory_order_acq_rel);
    const auto previous = presetIndex.exchange (std::clamp (index, 0, numRoomPresets - 1), std::memory_order_acq_rel);

    if (wasCustom || previous != std::clamp (index, 0, numRoomPresets - 1))
        materialsRevision.fetch_add (1, std::memory_order_acq_rel);
}

void EarlyReflectionEngine::setCustomMaterials (const RoomPreset& materials) noexcept
{
    auto changed = ! customMaterialsEnabled.exchange (true, std::memory_order_acq_rel);

    for (size_t s = 0; s < customMaterials.size(); ++s)
        changed = (customMaterials[s].exchange (materials.materials[s], std::memory_order_acq_rel) != materials.materials[s]) || changed;

    if (changed)
        materialsRevision.fetch_add (1, std::memory_order_acq_rel);
}

void EarlyReflectionEngine::setRoomBox (const RoomBox& box) noexcept
{
    const auto valid = isValidRoomBox (box);
    roomWidth.store (valid ? box.maxX - box.minX : fallbackRoomWidthM, std::memory_order_relaxed);
    roomLength.store (valid ? box.maxY - box.minY : fallbackRoomLengthM, std::memory_order_relaxed);
    roomHeight.store (valid ? box.maxZ - box.minZ : fallbackRoomHeightM, std::memory_order_relaxed);
    roomBoxRevision.fetch_add (1, std::memory_order_acq_rel);
}

RoomPreset EarlyReflectionEngine::activeMaterials() const noexcept
{
    if (! customMaterialsEnabled.load (std::memory_order_acquire))
        return roomPresetAt (presetIndex.load (std::memory_order_acquire));

    std::array<std::int32_t, numRoomSurfaces> indices {};
    for (size_t s = 0; s < indices.size(); ++s)
        indices[s] = customMaterials[s].load (std::memory_order_acquire);
    return makeCustomRoomPreset (indices);
}

//==============================================================================
std::array<float, 3> EarlyReflectionEngine::getBandCoefficients() const noexcept
{
    return { bandCoefficients[0].load (std::memory_order_relaxed), bandCoefficients[1].load (std::memory_order_relaxed),
             bandCoefficients[2].load (std::memory_order_relaxed) };
}

EarlyReflectionEngine::SlotInfo EarlyReflectionEngine::getSlotInfo (int slot) const noexcept
{
    SlotInfo info;
    if (slot < 0 || slot >= maxSlots)
        return info;

    const auto& t = slotTargets[(size_t) slot];
    const auto bank = newestBank;
    info.speakerIndex = t.speakerIndex.load (std::memory_order_relaxed);
    info.clusterIndex = t.cluster[(size_t) bank].load (std::memory_order_relaxed);
    info.delayTargetSamples = t.delayTargetSamples.load (std::memory_order_relaxed);
    info.distanceGain = t.distanceGain.load (std::memory_order_relaxed);
    for (size_t b = 0; b < info.bandGains.size(); ++b)
        info.bandGains[b] = t.bandGains[b].load (std::memory_order_relaxed);
    info.generation = (std::uint64_t) t.path.generation();
    if ((size_t) slot < slotKeys.size())
        info.key = slotKeys[(size_t) slot];
    return info;
}

EarlyReflectionEngine::BlockSlotView EarlyReflectionEngine::getBlockSlotForTesting (int slot) const noexcept
{
    if (slot < 0 || slot >= maxSlots)
        return {};
    const auto& t = blockTargets[(size_t) slot];
    const auto seen = slotStates[(size_t) slot].seenGeneration;
    return { t.speakerIndex, t.delay, t.gain, seen < 0 ? -1 : GenerationStamp::generationOf ((std::uint64_t) seen) };
}

//==============================================================================
void EarlyReflectionEngine::fillSlotTargets (const std::vector<ReflectionPathKey>& keys, int n, const std::vector<ReflectionPath>& paths,
                                             const RoomPreset& materials, const SpeakerLayout& speakers,
                                             std::array<BlockTargets, maxSlots>& targets, SlotDirections& directions,
                                             SlotWeights& weights) const
{
    const auto fs = getSampleRate();
    const auto maxDelay = (float) maxDelaySamples;

    for (int i = 0; i < n; ++i)
    {
        const auto& key = keys[(size_t) i];
        const auto found = std::find_if (paths.begin(), paths.end(), [&] (const ReflectionPath& p) { return key.matches (p); });
        auto& t = targets[(size_t) i];

        t.speakerIndex = key.speakerIndex;
        directions[(size_t) i] = { 0.0f, 1.0f, 0.0f };

        if (found == paths.end())
            continue;

        // A delay that is not a finite number of samples would never settle in the delay line: silence instead.
        const auto delaySamples = (double) found->delaySeconds * fs;
        if (! std::isfinite (delaySamples))
            continue;

        t.speakerIndex = found->speakerIndex;
        directions[(size_t) i] = found->arrivalDirection;
        weights[(size_t) i] = found->amplitude;
        t.delay = std::clamp ((float) delaySamples, 0.0f, maxDelay);
        t.gain = 2.0f / std::max (0.1f, found->lengthM);
        t.bands = pathBandGains (*found, materials, speakers);
    }
}

bool EarlyReflectionEngine::rebuildReflections (const HrtfDataset& dataset, const SpeakerLayout& speakers, const ListenerPose& listener,
                                                bool force, bool skipThrottle)
{
    if (! renderer.isPrepared() || maxBlockSize < 1 || dataset.measurements.empty())
        return false;

    const auto nowNs = clockForTesting != nullptr ? clockForTesting() : steadyNowNs();
    const auto materialsSnapshot = materialsRevision.load (std::memory_order_acquire);
    const auto roomBoxSnapshot = roomBoxRevision.load (std::memory_order_acquire);
    const auto activitySnapshot = activityRevision.load (std::memory_order_acquire);

    const auto changed = force || materialsSnapshot != builtMaterialsRevision || roomBoxSnapshot != builtRoomBoxRevision ||
                         activitySnapshot != builtActivityRevision;

    // A pose-only rebuild inside the throttle window is refused rather than skipped, so that the caller
    // offers the pose again and the last pose before the head comes to rest is not lost.
    if (! changed && ! skipThrottle && lastBuildTimeNs != 0 && (double) (nowNs - lastBuildTimeNs) / 1.0e9 < throttleSeconds)
        return false;

    const auto noSlotsYet = slotKeys.empty();
    const auto rematch = changed || noSlotsYet;
    const auto maxPaths = rematch ? maxSlots : 2048;

    const auto materials = activeMaterials();
    const auto absorptions = surfaceAbsorptions (materials);

    auto active = speakers;
    const auto mask = activeSpeakerMask.load (std::memory_order_acquire);
    if (mask != 0)
        for (size_t i = 0; i < active.speakers.size(); ++i)
            if ((mask & (std::uint64_t { 1 } << (i % 64))) == 0)
                active.speakers[i].enabled = false;

    const auto box = makeRoomBox (roomWidth.load (std::memory_order_relaxed), roomLength.load (std::memory_order_relaxed),
                                  roomHeight.load (std::memory_order_relaxed));
    const auto set = computeEarlyReflections (box, absorptions, active, listener.position, reflectionParams (maxPaths));
    const auto& paths = set.paths;

    // Slot matching: a path keeps the slot it had; new paths take the slots that lost theirs.
    auto keys = slotKeys;
    SlotFlags isNew {};

    if (rematch)
    {
        isNew = matchReflectionSlots (keys, paths);
        if (keys.empty())
            return false;
    }

    // Slot contents: the slot's path anywhere in the whole set, else silence.
    const auto n = std::min ((int) keys.size(), maxSlots);
    std::array<BlockTargets, maxSlots> targets {};
    SlotDirections directions {};
    SlotWeights weights {};
    fillSlotTargets (keys, n, paths, materials, speakers, targets, directions, weights);

    // Clusters.
    const auto k = std::min (n, maxClusters);
    bool survivors = false;
    for (int i = 0; i < n; ++i)
        survivors = survivors || (! isNew[(size_t) i] && weights[(size_t) i] > 0.0f);

    const auto reseed = k != lastReseedClusterCount || (rematch && ! survivors);
    auto clusters = slotClusters;
    ClusterSeeds seeds {};

    if (reseed && k >= 1)
    {
        seeds = pickClusterSeeds (directions, weights, n, k);
        assignSlotsToSeeds (directions, n, seeds, k, clusters);
    }
    else if (rematch)
    {
        joinNewSlotsToClusters (directions, weights, isNew, n, k, clusters);
    }

    // Slots that keep their clusters (a head turn) keep the newest set's bank, so that the new set reads the buses the
    // set before it reads and takes over its history. New clusters need the other bank, whose mapping may only change
    // once no set that could still be heard reads it: every set older than the one heard now is done with.
    const auto keepBank = bankMaps (newestBank, clusters, n, k);
    const auto bank = keepBank ? newestBank : 1 - newestBank;
    if (! keepBank && renderer.hasActiveSet() && newestSerialOnBank[(size_t) bank] >= renderer.getHeardSerial())
        return false;

    const auto sources = clusterSources (clusterDirectionsOf (directions, weights, clusters, n, k, seeds), k, bank, listener.position);

    // The bank's mapping goes first, so that the set installed next reads nothing else.
    if (! keepBank)
    {
        for (int s = 0; s < maxSlots; ++s)
            slotTargets[(size_t) s].cluster[(size_t) bank].store (s < n ? clusters[(size_t) s] : -1, std::memory_order_relaxed);
        bankClusterCount[(size_t) bank].store (k, std::memory_order_release);
    }

    if (! renderer.installFilterSet (dataset, transformToHeadFrame (sources, listener), false, clusterNormalisationCount))
        return false;

    newestBank = bank;
    newestSerialOnBank[(size_t) bank] = renderer.getInstalledSerial();

    if (reseed)
        lastReseedClusterCount = k;
    if (reseed || rematch)
        slotClusters = clusters;

    // A slot handed a new path gets it whole, under its new generation: a block that copies the slot meanwhile keeps
    // the old path rather than moving the old path's state toward the new one's speaker and delay.
    const auto step = [this]
    {
        if (handOffStepHook != nullptr)
            handOffStepHook();
    };
    for (int i = 0; i < n; ++i)
    {
        const auto& t = targets[(size_t) i];
        auto& out = slotTargets[(size_t) i];
        const auto newPath = rematch && isNew[(size_t) i];
        if (newPath)
        {
            out.path.beginReplacement();
            step();
        }
        out.speakerIndex.store (t.speakerIndex, std::memory_order_relaxed);
        out.delayTargetSamples.store (t.delay, std::memory_order_relaxed);
        out.distanceGain.store (t.gain, std::memory_order_relaxed);
        for (size_t b = 0; b < t.bands.size(); ++b)
            out.bandGains[b].store (t.bands[b], std::memory_order_relaxed);
        step();
        if (newPath)
        {
            out.path.endReplacement();
            step();
        }
    }

    clusterCount.store (k, std::memory_order_release);
    activeSlotCount.store (n, std::memory_order_release);

    if (rematch)
        slotKeys = keys;

    builtMaterialsRevision = materialsSnapshot;
    builtRoomBoxRevision = roomBoxSnapshot;
    builtActivityRevision = activitySnapshot;
    lastBuildTimeNs = nowNs;
    return true;
}

bool EarlyReflectionEngine::bankMaps (int bank, const SlotClusters& clusters, int n, int k) const noexcept
{
    if (bankClusterCount[(size_t) bank].load (std::memory_order_relaxed) != k)
        return false;
    for (int s = 0; s < maxSlots; ++s)
        if (slotTargets[(size_t) s].cluster[(size_t) bank].load (std::memory_order_relaxed) != (s < n ? clusters[(size_t) s] : -1))
            return false;
    return true;
}

//==============================================================================
int EarlyReflectionEngine::renderedSourceCount() const noexcept
{
    const auto upper = bankClusterCount[1].load (std::memory_order_acquire);
    return upper > 0 ? maxClusters + upper : bankClusterCount[0].load (std::memory_order_acquire);
}

void EarlyReflectionEngine::renderPendingWhileIdle (int numSamples) noexcept
{
    // Silence through the pending set lets its warm-up and crossfade run on, so that it is not left waiting
    // (and blocking the next install) while the reflections are switched off; through the active set, it empties
    // the convolutions.
    clusterBuses.clear (0, numSamples);
    renderer.process (clusterBuses, renderedSourceCount(), rendered, 0, numSamples);
}

void EarlyReflectionEngine::process (const juce::AudioBuffer<float>& feeds, int numSpeakers, juce::AudioBuffer<float>& output,
                                     int startSample, int numSamples, float outputGain, int feedLagSamples) noexcept
{
    if (numSamples < 1 || numSamples > maxBlockSize || output.getNumChannels() < 2 || startSample < 0 ||
        startSample + numSamples > output.getNumSamples())
        return;

    const auto amountTarget = amount.load (std::memory_order_relaxed);
    const auto lowTarget = lowAmount.load (std::memory_order_relaxed);

    if (amountTarget <= 0.0f && lowTarget <= 0.0f && smoothedAmount <= silenceThreshold && smoothedLowAmount <= silenceThreshold)
    {
        // The renderer runs on silence until its convolutions have emptied, so that the reflections start again from
        // silence rather than with the end of what they played before.
        if (! idle)
            flushLeft = renderer.getActiveWarmUpSamples() + renderer.getMaxDelaySamples() + 2 + maxBlockSize;

        smoothedAmount = 0.0f;
        smoothedLowAmount = 0.0f;
        splitState.fill (0.0f);
        globalFill = 0;
        primed = false;
        idle = true;

        if ((renderer.hasPendingSet() || flushLeft > 0) && clusterCount.load (std::memory_order_relaxed) > 0)
            renderPendingWhileIdle (numSamples);
        flushLeft = std::max (0, flushLeft - numSamples);
        return;
    }

    if (idle)
    {
        globalFill = 0;
        smoothedAmount = 0.0f;
        smoothedLowAmount = 0.0f;
        splitState.fill (0.0f);
        // The paths' filters still hold where they stood when the engine went idle.
        for (auto& state : slotStates)
            state.lowPass.fill (0.0f);
        idle = false;
    }

    const auto slotCount = std::clamp (activeSlotCount.load (std::memory_order_acquire), 0, maxSlots);
    if (slotCount < 1 || ! renderer.hasActiveSet())
        return;

    clusterBuses.clear (0, numSamples);
    readBlockTargets (slotCount, (float) std::max (0, feedLagSamples));

    const auto gainsEnabledAtStart = speakerGainsEnabled.load (std::memory_order_relaxed);
    speakerSmoothing = speakerSmoothing || gainsEnabledAtStart;
    if (speakerSmoothing)
        for (int i = 0; i < maxSpeakers; ++i)
            blockSpeakerTargets[(size_t) i] = speakerGainTargets[(size_t) i].load (std::memory_order_relaxed);

    writeSpeakerLines (feeds, numSpeakers, slotCount, numSamples);
    mixSlotsIntoBuses (slotCount, numSamples);

    writePosition = (writePosition + numSamples) % delayLineLength;
    // The fills count on past the line's length until every path has opened fully.
    const auto fillLimit = delayLineLength + openingSamples;
    globalFill = std::min (globalFill + numSamples, fillLimit);
    for (int k = 0; k < slotCount; ++k)
        slotStates[(size_t) k].fill = std::min (slotStates[(size_t) k].fill + numSamples, fillLimit);

    if (speakerSmoothing && ! gainsEnabledAtStart)
        endSpeakerSmoothingOnceSettled (slotCount);

    renderer.process (clusterBuses, renderedSourceCount(), rendered, 0, numSamples);
    addSplitOutput (output, startSample, numSamples, amountTarget, lowTarget, outputGain);
    clearStateIfNonFinite (slotCount);
}

void EarlyReflectionEngine::readBlockTargets (int slotCount, float feedLag) noexcept
{
    for (int k = 0; k < slotCount; ++k)
    {
        auto& state = slotStates[(size_t) k];
        const auto& src = slotTargets[(size_t) k];
        auto& t = blockTargets[(size_t) k];

        for (int b = 0; b < numBanks; ++b)
            t.cluster[(size_t) b] = src.cluster[(size_t) b].load (std::memory_order_relaxed);

        const auto stamp = src.path.beginRead();
        BlockTargets path;
        path.speakerIndex = src.speakerIndex.load (std::memory_order_relaxed);
        path.delay = src.delayTargetSamples.load (std::memory_order_relaxed);
        path.gain = src.distanceGain.load (std::memory_order_relaxed);
        for (size_t b = 0; b < path.bands.size(); ++b)
            path.bands[b] = src.bandGains[b].load (std::memory_order_relaxed);

        if (! src.path.endRead (stamp))
        {
            // The rebuild is handing this slot a new path right now: this block goes on with the path it had (a slot
            // that has none yet stays silent), and a later block takes the new one whole.
            if (state.seenGeneration < 0)
                t.gain = 0.0f;
            continue;
        }

        const auto generation = (std::int64_t) stamp;
        t.speakerIndex = path.speakerIndex;
        t.gain = path.gain;
        t.bands = path.bands;
        // The delay-line read below relies on a finite delay inside the line. What the feeds already ran of the path
        // comes off it: whole samples, so the delay keeps its fraction (a path is metres long, far longer than the lag).
        const auto maxDelay = (float) maxDelaySamples;
        t.delay = std::isfinite (path.delay) ? std::clamp (std::clamp (path.delay, 0.0f, maxDelay) - feedLag, 0.0f, maxDelay) : 0.0f;

        if (generation != state.seenGeneration)
        {
            // A new path in this slot: it starts at its own delay and fades in from silence.
            state.delay = t.delay;
            state.gain = 0.0f;
            state.lowPass.fill (0.0f);
            state.bands = t.bands;
            state.fill = 0;
            state.seenGeneration = generation;
            primed = true;
        }
    }

    if (! primed)
    {
        for (int k = 0; k < slotCount; ++k)
        {
            auto& state = slotStates[(size_t) k];
            const auto& t = blockTargets[(size_t) k];
            state.delay = t.delay;
            state.gain = t.gain;
            state.bands = t.bands;
        }
        primed = true;
    }
}

void EarlyReflectionEngine::writeSpeakerLines (const juce::AudioBuffer<float>& feeds, int numSpeakers, int slotCount,
                                               int numSamples) noexcept
{
    const auto feedLimit = feeds.getNumSamples() >= numSamples ? std::min (feeds.getNumChannels(), numSpeakers) : 0;
    const auto length = delayLineLength;

    // Every loudspeaker with a feed keeps its history, so a path that starts reading it later finds what it played;
    // one without a feed is written (silence) only while some path reads it.
    std::array<bool, maxSpeakers> wanted {};
    for (int s = 0; s < std::min (feedLimit, (int) maxSpeakers); ++s)
        wanted[(size_t) s] = true;
    for (int k = 0; k < slotCount; ++k)
    {
        const auto s = blockTargets[(size_t) k].speakerIndex;
        if (s >= 0 && s < maxSpeakers)
            wanted[(size_t) s] = true;
    }

    for (int s = 0; s < maxSpeakers; ++s)
    {
        if (! wanted[(size_t) s])
            continue;

        const float* in = s < feedLimit ? feeds.getReadPointer (s) : nullptr;
        speakerLines.write (s, writePosition, in, numSamples);
        bool silent = true;
        for (int j = 0; in != nullptr && j < numSamples && silent; ++j)
            silent = in[j] == 0.0f;

        auto& quiet = speakerQuietSamples[(size_t) s];
        quiet = silent ? std::min (quiet + numSamples, length) : 0;
    }
}

bool EarlyReflectionEngine::readsStraight (int slot, int& opensAt, DelayReadPoint& from) const noexcept
{
    const auto& state = slotStates[(size_t) slot];
    const auto& t = blockTargets[(size_t) slot];
    const auto s = t.speakerIndex;
    const auto length = delayLineLength;
    const auto h = state.delay;

    if (s < 0 || s >= maxSpeakers || h + (t.delay - h) * smoothing != h)
        return false;

    // The fills only grow: once the path has opened fully, it hears every later sample as it is.
    opensAt = 0;
    while (opensAt < maxBlockSize && openingAt (state, h, opensAt) < 1.0f)
        ++opensAt;

    from = DelayLines::behind ((double) writePosition, (double) h, length);
    return true;
}

void EarlyReflectionEngine::readSlotInput (int slot, int start, int count, float* out) noexcept
{
    auto& state = slotStates[(size_t) slot];
    const auto& t = blockTargets[(size_t) slot];
    const auto c = smoothing;
    const auto length = delayLineLength;
    const auto s = t.speakerIndex;
    const float* line = s >= 0 && s < maxSpeakers ? speakerLines.getLine (s) : nullptr;

    const auto readAt = [&] (int j, float h)
    {
        const auto opening = openingAt (state, h, start + j);
        if (line == nullptr || opening <= 0.0f)
            return 0.0f;
        const auto w = (writePosition + start + j) % length;
        return opening * DelayLines::read (line, length, DelayLines::behind ((float) w, h, length));
    };

    if (state.delay + (t.delay - state.delay) * c == state.delay)
    {
        // A settled delay reads the same point between two samples all block long.
        const auto h = state.delay;
        int j = 0;
        for (; j < count && openingAt (state, h, start + j) < 1.0f; ++j)
            out[j] = readAt (j, h);

        if (line == nullptr)
        {
            std::fill (out + j, out + count, 0.0f);
            return;
        }

        const auto from = DelayLines::behind ((double) ((writePosition + start + j) % length), (double) h, length);
        DelayLines::readRun (line, length, from, out + j, count - j);
        return;
    }

    // A gliding delay, sample by sample.
    for (int j = 0; j < count; ++j)
    {
        state.delay += (t.delay - state.delay) * c;
        out[j] = readAt (j, state.delay);
    }
}

float EarlyReflectionEngine::openingAt (const SlotState& state, float delay, int j) const noexcept
{
    // A path hears only what its loudspeaker played since the path (or the engine) restarted, and fades that in over
    // 20 ms by its age: the first sample it hears is the feed wherever it stood, which a hard start would make a step.
    const auto heard = (float) std::min (state.fill + j, globalFill + j) - delay;
    return std::clamp (heard / (float) openingSamples, 0.0f, 1.0f);
}

void EarlyReflectionEngine::stepSpeakerGains (int slotCount, int start, int count) noexcept
{
    const auto c = smoothing;
    for (int j = 0; j < count; ++j)
        for (int k = 0; k < slotCount; ++k)
        {
            const auto si = blockTargets[(size_t) k].speakerIndex;
            const auto s = (size_t) (si >= 0 && si < maxSpeakers ? si : 0);
            smoothedSpeakerGains[s] += (blockSpeakerTargets[s] - smoothedSpeakerGains[s]) * c;
            speakerFactors[(size_t) k][(size_t) (start + j)] = smoothedSpeakerGains[s];
        }
}

/** One block of mixSlotsIntoBuses: the slots that can add something (the live ones), their groups of four, which of
    them each bus sums and where each reads its delayed feed from, with the block's steps in the order they run. The
    steps are inlined into mixSlotsIntoBuses, so the block's state stays local to it as one function's would. */
struct EarlyReflectionEngine::SlotMix
{
    // Four slots side by side; a group short of four fills the rest with silent lanes.
    struct Group
    {
        Float4 lowPass[3];
        Float4 bands[numBands], bandTargets[numBands];
        Float4 level, levelTarget, factor;
        Float4 weights[4];
        bool settled = true;
        int lanes = 0;
    };

    struct Read
    {
        bool straight = false;
        int opensAt = 0;
        DelayReadPoint from;
        FractionalDelay::Kernel kernel; // the read's kernel, when straight between two samples
    };

    static constexpr int numBuses = numBanks * maxClusters;

    explicit SlotMix (EarlyReflectionEngine& e) noexcept
        : engine (e)
        , c (e.smoothing)
        , length (e.delayLineLength)
        , a180 (Float4::broadcast (e.bandCoefficients[0].load (std::memory_order_relaxed)))
        , a710 (Float4::broadcast (e.bandCoefficients[1].load (std::memory_order_relaxed)))
        , a2800 (Float4::broadcast (e.bandCoefficients[2].load (std::memory_order_relaxed)))
        , step (Float4::broadcast (c))
    {
    }

    forcedinline bool settles (float value, float target) const noexcept { return value + (target - value) * c == value; }

    forcedinline size_t speakerOf (int k) const noexcept
    {
        const auto si = engine.blockTargets[(size_t) k].speakerIndex;
        return (size_t) (si >= 0 && si < maxSpeakers ? si : 0);
    }

    // Loudspeaker gains that no longer move give each slot one factor for the block; gliding ones are stepped
    // sample by sample, in slot order, as each use takes its own step.
    forcedinline void checkSpeakerGains (int slotCount) noexcept
    {
        for (int k = 0; k < slotCount && engine.speakerSmoothing && speakersSettled; ++k)
            speakersSettled = settles (engine.smoothedSpeakerGains[speakerOf (k)], engine.blockSpeakerTargets[speakerOf (k)]);
        perSampleFactor = engine.speakerSmoothing && ! speakersSettled;
    }

    // Slots that can add nothing this block cost nothing: a path faded out to a gain of 0, or one whose filters
    // are at rest and whose loudspeaker's line holds only silence. A faded path that comes back starts from rest.
    forcedinline void findLiveSlots (int slotCount, int numSamples) noexcept
    {
        for (int k = 0; k < slotCount; ++k)
        {
            auto& state = engine.slotStates[(size_t) k];
            const auto& t = engine.blockTargets[(size_t) k];
            const auto si = t.speakerIndex;
            const bool lineSilent = si < 0 || si >= maxSpeakers || engine.speakerQuietSamples[(size_t) si] >= length;
            const bool atRest = state.lowPass[0] == 0.0f && state.lowPass[1] == 0.0f && state.lowPass[2] == 0.0f;
            const bool fadedOut = state.gain == 0.0f && t.gain == 0.0f;

            if (! ((lineSilent && atRest) || fadedOut))
            {
                live[(size_t) liveCount++] = k;
                continue;
            }

            if (fadedOut)
                state.lowPass.fill (0.0f);
            // What the block would have done to its smoothers.
            for (int j = 0; j < numSamples; ++j)
            {
                state.delay += (t.delay - state.delay) * c;
                state.gain += (t.gain - state.gain) * c;
                for (size_t b = 0; b < t.bands.size(); ++b)
                    state.bands[b] += (t.bands[b] - state.bands[b]) * c;
            }
        }
    }

    // Which live slots (their rows, in slot order) each bus sums: members[busFirst[b] .. busFirst[b + 1]).
    forcedinline void assignBuses() noexcept
    {
        for (int ch = 0; ch < numBuses; ++ch)
            buses[(size_t) ch] = engine.clusterBuses.getWritePointer (ch);

        // Counted, then placed: each bus's members stay in slot order.
        std::array<int, numBuses> next {};
        const auto busOf = [this] (int i, int bank)
        {
            const auto cluster = engine.blockTargets[(size_t) live[(size_t) i]].cluster[(size_t) bank];
            return cluster >= 0 && cluster < maxClusters ? bank * maxClusters + cluster : -1;
        };
        for (int i = 0; i < liveCount; ++i)
            for (int bank = 0; bank < numBanks; ++bank)
                if (const auto bus = busOf (i, bank); bus >= 0)
                    ++next[(size_t) bus];
        int filled = 0;
        for (int bus = 0; bus < numBuses; ++bus)
        {
            busFirst[(size_t) bus] = filled;
            const auto count = next[(size_t) bus];
            next[(size_t) bus] = filled;
            filled += count;
        }
        busFirst[numBuses] = filled;
        for (int i = 0; i < liveCount; ++i)
            for (int bank = 0; bank < numBanks; ++bank)
                if (const auto bus = busOf (i, bank); bus >= 0)
                    members[(size_t) next[(size_t) bus]++] = i;
    }

    forcedinline void loadGroups() noexcept
    {
        groupCount = (liveCount + 3) / 4;
        for (int g = 0; g < groupCount; ++g)
        {
            auto& group = groups[(size_t) g];
            group.lanes = std::min (4, liveCount - 4 * g);
            float lanes[3 + 2 * numBands + 3][4] {};
            for (int l = 0; l < 4; ++l)
            {
                lanes[3 + 2 * numBands + 2][l] = 1.0f;
                if (l >= group.lanes)
                    continue;
                const auto k = live[(size_t) (4 * g + l)];
                const auto& state = engine.slotStates[(size_t) k];
                const auto& t = engine.blockTargets[(size_t) k];
                for (int p = 0; p < 3; ++p)
                    lanes[p][l] = state.lowPass[(size_t) p];
                for (int b = 0; b < numBands; ++b)
                {
                    lanes[3 + b][l] = state.bands[(size_t) b];
                    lanes[3 + numBands + b][l] = t.bands[(size_t) b];
                    group.settled = group.settled && settles (state.bands[(size_t) b], t.bands[(size_t) b]);
                }
                lanes[3 + 2 * numBands][l] = state.gain;
                lanes[3 + 2 * numBands + 1][l] = t.gain;
                group.settled = group.settled && settles (state.gain, t.gain);
                if (engine.speakerSmoothing && speakersSettled)
                    lanes[3 + 2 * numBands + 2][l] = engine.smoothedSpeakerGains[speakerOf (k)];
            }
            for (int p = 0; p < 3; ++p)
                group.lowPass[p] = Float4::load (lanes[p]);
            for (int b = 0; b < numBands; ++b)
            {
                group.bands[b] = Float4::load (lanes[3 + b]);
                group.bandTargets[b] = Float4::load (lanes[3 + numBands + b]);
            }
            group.level = Float4::load (lanes[3 + 2 * numBands]);
            group.levelTarget = Float4::load (lanes[3 + 2 * numBands + 1]);
            group.factor = Float4::load (lanes[3 + 2 * numBands + 2]);
        }
    }

    forcedinline void planReads() noexcept
    {
        // Through locals: the block's state stays unseen by the call, so the compiler keeps it in registers.
        for (int i = 0; i < liveCount; ++i)
        {
            Read read;
            read.straight = engine.readsStraight (live[(size_t) i], read.opensAt, read.from);
            if (read.straight && read.from.fraction != 0.0f)
                read.kernel = engine.slotStates[(size_t) live[(size_t) i]].kernel.at (read.from);
            reads[(size_t) i] = read;
        }
    }

    // The common case, every smoother at rest: the band gains, level and loudspeaker factor folded into one weight
    // per low-pass (the same sum, rounded once less).
    forcedinline void foldSettledWeights() noexcept
    {
        for (int g = 0; g < groupCount; ++g)
        {
            auto& group = groups[(size_t) g];
            const auto scale = group.level * group.factor;
            group.weights[0] = (group.bands[0] - group.bands[1]) * scale;
            group.weights[1] = (group.bands[1] - group.bands[2]) * scale;
            group.weights[2] = (group.bands[2] - group.bands[3]) * scale;
            group.weights[3] = group.bands[3] * scale;
        }
    }

    /** One step of a group whose smoothers (or loudspeaker factors) still move. */
    forcedinline Float4 shapeGliding (Group& group, int g, Float4 y, int j) noexcept
    {
        if (! group.settled)
            group.level += (group.levelTarget - group.level) * step;
        auto& [lp0, lp1, lp2] = group.lowPass;
        lp0 += (y - lp0) * a180;
        lp1 += (y - lp1) * a710;
        lp2 += (y - lp2) * a2800;
        auto* b = group.bands;
        if (! group.settled)
            for (int i = 0; i < numBands; ++i)
                b[i] += (group.bandTargets[i] - b[i]) * step;
        Float4 u = group.factor;
        if (perSampleFactor)
        {
            float v[4] { 1, 1, 1, 1 };
            for (int l = 0; l < group.lanes; ++l)
                v[l] = engine.speakerFactors[(size_t) live[(size_t) (4 * g + l)]][(size_t) j];
            u = Float4::load (v);
        }
        return (b[0] * lp0 + b[1] * (lp1 - lp0) + b[2] * (lp2 - lp1) + b[3] * (y - lp2)) * group.level * u;
    }

    /** Steps of a group at rest, its state in registers. */
    forcedinline void shapeSettled (Group& group, Float4* y, int steps) const noexcept
    {
        auto lp0 = group.lowPass[0], lp1 = group.lowPass[1], lp2 = group.lowPass[2];
        const auto w0 = group.weights[0], w1 = group.weights[1], w2 = group.weights[2], w3 = group.weights[3];
        for (int q = 0; q < steps; ++q)
        {
            const auto x = y[q];
            lp0 += (x - lp0) * a180;
            lp1 += (x - lp1) * a710;
            lp2 += (x - lp2) * a2800;
            y[q] = w0 * lp0 + w1 * lp1 + w2 * lp2 + w3 * x;
        }
        group.lowPass[0] = lp0;
        group.lowPass[1] = lp1;
        group.lowPass[2] = lp2;
    }

    // Where each live slot's delayed feed comes from: its loudspeaker's line itself when its delay is at rest on a
    // whole sample and it hears the whole chunk; read through the kernel into its row when at rest between two
    // samples; else worked out sample by sample into its row.
    forcedinline void readChunk (int start, int count) noexcept
    {
        for (int i = 0; i < liveCount; ++i)
        {
            const auto k = live[(size_t) i];
            auto& row = engine.slotSignals[(size_t) i];
            const auto& read = reads[(size_t) i];
            if (read.straight && start >= read.opensAt)
            {
                const auto* line = engine.speakerLines.getLine (engine.blockTargets[(size_t) k].speakerIndex);
                auto from = read.from;
                from.index = (from.index + start) % length;
                if (from.fraction == 0.0f)
                {
                    // The line's guard covers the chunk beyond its end.
                    sources[(size_t) i] = line + from.index;
                    continue;
                }
                // Most chunks lie inside the line, whole groups of eight: straight to the eight-lane kernel.
                const auto first = from.index + read.kernel.first;
                if (engine.eightLanes && read.kernel.count == 8 && count % 8 == 0 && first >= 0 && first + count + 7 <= length)
                    readThroughKernelEightLanes (line + first, read.kernel.taps, row.data(), count);
                else
                    DelayLines::readRun (line, length, from, read.kernel, row.data(), count);
                sources[(size_t) i] = row.data();
                continue;
            }
            engine.readSlotInput (k, start, count, row.data());
            sources[(size_t) i] = row.data();
        }
        for (int i = liveCount; i < groupCount * 4; ++i)
        {
            std::fill (engine.slotSignals[(size_t) i].begin(), engine.slotSignals[(size_t) i].end(), 0.0f);
            sources[(size_t) i] = engine.slotSignals[(size_t) i].data();
        }
    }

    // Pairs of groups at rest run eight paths side by side where the processor can (a multiple of eight samples;
    // the four-lane groups take the rest).
    forcedinline void shapeOctets (int count) noexcept
    {
        inOctet = {};
        eightLaneCount = 0;
        if (! (engine.eightLanes && ! perSampleFactor && count >= 8))
            return;

        std::array<ReflectionPathOctet, maxSlots / 8> octets;
        std::array<int, maxSlots / 8> octetGroup {};
        int numOctets = 0;
        for (int g = 0; g + 1 < groupCount; g += 2)
        {
            if (! (groups[(size_t) g].settled && groups[(size_t) g + 1].settled))
                continue;
            auto& octet = octets[(size_t) numOctets];
            octetGroup[(size_t) numOctets++] = g;
            for (int h = 0; h < 2; ++h)
            {
                const auto& group = groups[(size_t) (g + h)];
                for (int p = 0; p < 3; ++p)
                    group.lowPass[p].store (octet.lowPass[p] + 4 * h);
                for (int w = 0; w < 4; ++w)
                    group.weights[w].store (octet.weights[w] + 4 * h);
            }
            for (int l = 0; l < 8; ++l)
            {
                octet.sources[l] = sources[(size_t) (4 * g + l)];
                octet.outputs[l] = engine.slotSignals[(size_t) (4 * g + l)].data();
            }
            inOctet[(size_t) g] = inOctet[(size_t) g + 1] = true;
        }

        eightLaneCount = count / 8 * 8;
        const float coefficients[3] { engine.bandCoefficients[0].load (std::memory_order_relaxed),
                                      engine.bandCoefficients[1].load (std::memory_order_relaxed),
                                      engine.bandCoefficients[2].load (std::memory_order_relaxed) };
        shapeReflectionPathsEightLanes (octets.data(), numOctets, eightLaneCount, coefficients);

        for (int o = 0; o < numOctets; ++o)
            for (int h = 0; h < 2; ++h)
                for (int p = 0; p < 3; ++p)
                    groups[(size_t) (octetGroup[(size_t) o] + h)].lowPass[p] = Float4::load (octets[(size_t) o].lowPass[p] + 4 * h);
    }

    forcedinline bool shapedAlready (int g, int j) const noexcept { return inOctet[(size_t) g] && j < eightLaneCount; }

    forcedinline Float4 rowAt (int i, int j) const noexcept { return Float4::load (sources[(size_t) i] + j); }

    // Every group advances four samples before the next four, so the groups' filters do not wait for one another.
    forcedinline void shapeChunk (int count) noexcept
    {
        int j = 0;
        for (; j + 4 <= count; j += 4)
            for (int g = 0; g < groupCount; ++g)
            {
                if (shapedAlready (g, j))
                    continue;
                Float4 y[4] { rowAt (4 * g, j), rowAt (4 * g + 1, j), rowAt (4 * g + 2, j), rowAt (4 * g + 3, j) };
                Float4::transpose (y[0], y[1], y[2], y[3]);
                auto& group = groups[(size_t) g];
                if (group.settled && ! perSampleFactor)
                    shapeSettled (group, y, 4);
                else
                    for (int q = 0; q < 4; ++q)
                        y[q] = shapeGliding (group, g, y[q], j + q);
                Float4::transpose (y[0], y[1], y[2], y[3]);
                for (int l = 0; l < 4; ++l)
                    y[l].store (engine.slotSignals[(size_t) (4 * g + l)].data() + j);
            }
        for (; j < count; ++j)
            for (int g = 0; g < groupCount; ++g)
            {
                if (shapedAlready (g, j))
                    continue;
                float x[4];
                for (int l = 0; l < 4; ++l)
                    x[l] = sources[(size_t) (4 * g + l)][j];
                float v[4];
                auto& group = groups[(size_t) g];
                auto y = Float4::load (x);
                if (group.settled && ! perSampleFactor)
                    shapeSettled (group, &y, 1);
                else
                    y = shapeGliding (group, g, y, j);
                y.store (v);
                for (int l = 0; l < 4; ++l)
                    engine.slotSignals[(size_t) (4 * g + l)][(size_t) j] = v[l];
            }
    }

    // Into the clusters, each bus summing its slots in slot order as it always did, in registers.
    forcedinline void sumIntoBuses (int start, int count) const noexcept
    {
        for (int bus = 0; bus < numBuses; ++bus)
        {
            const auto first = busFirst[(size_t) bus], end = busFirst[(size_t) (bus + 1)];
            if (first == end)
                continue;
            auto* out = buses[(size_t) bus] + start;
            int n = 0;
            for (; n + 8 <= count; n += 8)
            {
                auto a = Float4::load (out + n), b = Float4::load (out + n + 4);
                for (int m = first; m < end; ++m)
                {
                    const auto* row = engine.slotSignals[(size_t) members[(size_t) m]].data() + n;
                    a += Float4::load (row);
                    b += Float4::load (row + 4);
                }
                a.store (out + n);
                b.store (out + n + 4);
            }
            for (; n < count; ++n)
                for (int m = first; m < end; ++m)
                    out[n] += engine.slotSignals[(size_t) members[(size_t) m]][(size_t) n];
        }
    }

    forcedinline void storeGroups() noexcept
    {
        for (int g = 0; g < groupCount; ++g)
        {
            const auto& group = groups[(size_t) g];
            float lanes[3 + numBands + 1][4];
            for (int p = 0; p < 3; ++p)
                group.lowPass[p].store (lanes[p]);
            for (int b = 0; b < numBands; ++b)
                group.bands[b].store (lanes[3 + b]);
            group.level.store (lanes[3 + numBands]);
            for (int l = 0; l < group.lanes; ++l)
            {
                auto& state = engine.slotStates[(size_t) live[(size_t) (4 * g + l)]];
                for (int p = 0; p < 3; ++p)
                    state.lowPass[(size_t) p] = lanes[p][l];
                for (int b = 0; b < numBands; ++b)
                    state.bands[(size_t) b] = lanes[3 + b][l];
                state.gain = lanes[3 + numBands][l];
            }
        }
    }

    EarlyReflectionEngine& engine;
    const float c;
    const int length;
    const Float4 a180, a710, a2800, step;

    bool speakersSettled = true;
    bool perSampleFactor = false;
    std::array<int, maxSlots> live {};
    int liveCount = 0;
    std::array<float*, numBuses> buses {};
    std::array<int, numBuses + 1> busFirst {};
    std::array<int, numBanks * maxSlots> members {};
    std::array<Group, maxSlots / 4> groups;
    int groupCount = 0;
    std::array<Read, maxSlots> reads;

    // The chunk's reads and which groups the eight-lane kernel shaped.
    std::array<const float*, maxSlots> sources {};
    std::array<bool, maxSlots / 4> inOctet {};
    int eightLaneCount = 0;
};

void EarlyReflectionEngine::mixSlotsIntoBuses (int slotCount, int numSamples) noexcept
{
    SlotMix mix (*this);
    mix.checkSpeakerGains (slotCount);
    mix.findLiveSlots (slotCount, numSamples);
    mix.assignBuses();
    mix.loadGroups();
    mix.planReads();
    mix.foldSettledWeights();

    for (int start = 0; start < numSamples; start += mixChunk)
    {
        const auto count = std::min (mixChunk, numSamples - start);
        if (mix.perSampleFactor)
            stepSpeakerGains (slotCount, 0, count);
        mix.readChunk (start, count);
        mix.shapeOctets (count);
        mix.shapeChunk (count);
        mix.sumIntoBuses (start, count);
    }

    mix.storeGroups();
}

void EarlyReflectionEngine::endSpeakerSmoothingOnceSettled (int slotCount) noexcept
{
    bool settled = true;
    for (int k = 0; k < slotCount && settled; ++k)
    {
        const auto si = blockTargets[(size_t) k].speakerIndex;
        const auto s = (size_t) (si >= 0 && si < maxSpeakers ? si : 0);
        settled = std::abs (smoothedSpeakerGains[s] - 1.0f) <= 0.0001f;
    }
    if (settled)
        speakerSmoothing = false;
}

void EarlyReflectionEngine::addSplitOutput (juce::AudioBuffer<float>& output, int startSample, int numSamples, float amountTarget,
                                            float lowTarget, float outputGain) noexcept
{
    const auto c = smoothing;
    const auto a320 = splitCoefficient.load (std::memory_order_relaxed);
    const auto level = outputLevel * outputGain;

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto* r = rendered.getReadPointer (ch);
        auto* out = output.getWritePointer (ch, startSample);
        auto s = splitState[(size_t) ch];
        auto A = smoothedAmount;
        auto B = smoothedLowAmount;

        for (int i = 0; i < numSamples; ++i)
        {
            A += (amountTarget - A) * c;
            B += (lowTarget - B) * c;
            s += (r[i] - s) * a320;
            out[i] += (r[i] - s) * A * level + B * level * s;
        }

        splitState[(size_t) ch] = s;
        if (ch == 1)
        {
            smoothedAmount = A;
            smoothedLowAmount = B;
        }
    }
}

void EarlyReflectionEngine::clearStateIfNonFinite (int slotCount) noexcept
{
    // One non-finite feed sample would otherwise stay in the path low-passes and the output split for good, and
    // come round again from the delay lines. The rare clear costs one pass over the lines.
    bool finite = areFinite (splitState[0], splitState[1]);
    for (int k = 0; k < slotCount && finite; ++k)
    {
        const auto& state = slotStates[(size_t) k];
        finite = areFinite (state.lowPass[0], state.lowPass[1], state.lowPass[2], state.delay, state.gain);
    }
    if (finite)
        return;

    speakerLines.clear();
    speakerQuietSamples.fill (0);
    for (auto& state : slotStates)
        state.lowPass.fill (0.0f);
    splitState.fill (0.0f);
}
} // namespace arv

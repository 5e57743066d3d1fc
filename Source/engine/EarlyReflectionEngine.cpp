#include "EarlyReflectionEngine.h"

#include "DspConstants.h"
#include "FiniteSignal.h"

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
constexpr int activityHoldBlocks = 32;
constexpr int clusterNormalisationCount = 32; // the same level however many clusters the room yields
constexpr float clusterDistanceM = 2.0f;
constexpr float outputLevel = 0.7f;

constexpr ReflectionParams reflectionParams (int maxPaths) noexcept { return { 2, maxPaths, -48.0f, speedOfSoundMetresPerSecond }; }

std::int64_t steadyNowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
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

    delayLineLength = std::max ((int) std::ceil (maxDelaySeconds * fs) + 2, 2);
    delayLines.prepare (maxSlots, delayLineLength);
    clusterBuses.setSize (numBanks * maxClusters, maxBlockSize);
    rendered.setSize (2, maxBlockSize);

    smoothing = (float) timeConstantCoefficient (smoothingSeconds, fs);
    splitCoefficient.store ((float) onePoleCoefficient (outputSplitHz, fs), std::memory_order_relaxed);
    for (size_t i = 0; i < bandEdgesHz.size(); ++i)
        bandCoefficients[i].store ((float) onePoleCoefficient (bandEdgesHz[i], fs), std::memory_order_relaxed);

    renderer.prepare (fs, maxBlockSize);
    reset();
}

void EarlyReflectionEngine::reset()
{
    renderer.reset();
    clusterBuses.clear();
    rendered.clear();
    delayLines.clear();

    for (auto& s : slotStates)
        s = SlotState {}; // delay, gain, bands and filters 0; generation -1 so every slot restarts; fill 0

    for (auto& g : speakerGainTargets)
        g.store (1.0f, std::memory_order_relaxed);
    smoothedSpeakerGains.fill (1.0f);
    speakerGainsEnabled.store (false, std::memory_order_relaxed);
    holdCounters.fill (0);
    activeSpeakerMask.store (0, std::memory_order_relaxed);

    writePosition = 0;
    globalFill = 0;
    smoothedAmount = amount.load (std::memory_order_relaxed);
    smoothedLowAmount = lowAmount.load (std::memory_order_relaxed);
    splitState.fill (0.0f);
    primed = false;
    speakerSmoothing = false;
    idle = smoothedAmount <= silenceThreshold;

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

        if (i < heardLimit && length > 0 && feeds.getMagnitude (i, 0, length) > silenceThreshold)
        {
            hold = activityHoldBlocks;
            mask |= bit;
        }
        else if (hold > 0)
        {
            if (--hold > 0)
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
    info.generation = t.generation.load (std::memory_order_acquire);
    if ((size_t) slot < slotKeys.size())
        info.key = slotKeys[(size_t) slot];
    return info;
}

//==============================================================================
void EarlyReflectionEngine::fillSlotTargets (const std::vector<ReflectionPathKey>& keys, int n, const std::vector<ReflectionPath>& paths,
                                             const RoomPreset& materials, const SpeakerLayout& speakers,
                                             std::array<BlockTargets, maxSlots>& targets, SlotDirections& directions,
                                             SlotWeights& weights) const
{
    const auto fs = getSampleRate();
    const auto maxDelay = (float) (delayLineLength - 2);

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

    const auto nowNs = steadyNowNs();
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

    for (int i = 0; i < n; ++i)
    {
        const auto& t = targets[(size_t) i];
        auto& out = slotTargets[(size_t) i];
        out.speakerIndex.store (t.speakerIndex, std::memory_order_relaxed);
        out.delayTargetSamples.store (t.delay, std::memory_order_relaxed);
        out.distanceGain.store (t.gain, std::memory_order_relaxed);
        for (size_t b = 0; b < t.bands.size(); ++b)
            out.bandGains[b].store (t.bands[b], std::memory_order_relaxed);
    }

    clusterCount.store (k, std::memory_order_release);
    activeSlotCount.store (n, std::memory_order_release);

    if (rematch)
    {
        slotKeys = keys;
        for (int i = 0; i < n; ++i)
            if (isNew[(size_t) i])
                slotTargets[(size_t) i].generation.fetch_add (1, std::memory_order_acq_rel);
    }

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
    // (and blocking the next install) while the reflections are switched off.
    clusterBuses.clear (0, numSamples);
    renderer.process (clusterBuses, renderedSourceCount(), rendered, 0, numSamples);
}

void EarlyReflectionEngine::process (const juce::AudioBuffer<float>& feeds, int numSpeakers, juce::AudioBuffer<float>& output,
                                     int startSample, int numSamples, float outputGain) noexcept
{
    if (numSamples < 1 || numSamples > maxBlockSize || output.getNumChannels() < 2 || startSample < 0 ||
        startSample + numSamples > output.getNumSamples())
        return;

    const auto amountTarget = amount.load (std::memory_order_relaxed);
    const auto lowTarget = lowAmount.load (std::memory_order_relaxed);

    if (amountTarget <= 0.0f && lowTarget <= 0.0f && smoothedAmount <= silenceThreshold && smoothedLowAmount <= silenceThreshold)
    {
        smoothedAmount = 0.0f;
        smoothedLowAmount = 0.0f;
        splitState.fill (0.0f);
        globalFill = 0;
        primed = false;
        idle = true;

        if (renderer.hasPendingSet() && clusterCount.load (std::memory_order_relaxed) > 0)
            renderPendingWhileIdle (numSamples);
        return;
    }

    if (idle)
    {
        globalFill = 0;
        smoothedAmount = 0.0f;
        smoothedLowAmount = 0.0f;
        splitState.fill (0.0f);
        idle = false;
    }

    const auto slotCount = std::clamp (activeSlotCount.load (std::memory_order_acquire), 0, maxSlots);
    if (slotCount < 1 || ! renderer.hasActiveSet())
        return;

    clusterBuses.clear (0, numSamples);
    readBlockTargets (slotCount);

    const auto gainsEnabledAtStart = speakerGainsEnabled.load (std::memory_order_relaxed);
    speakerSmoothing = speakerSmoothing || gainsEnabledAtStart;
    if (speakerSmoothing)
        for (int i = 0; i < maxSpeakers; ++i)
            blockSpeakerTargets[(size_t) i] = speakerGainTargets[(size_t) i].load (std::memory_order_relaxed);

    mixSlotsIntoBuses (feeds, numSpeakers, slotCount, numSamples);

    if (speakerSmoothing && ! gainsEnabledAtStart)
        endSpeakerSmoothingOnceSettled (slotCount);

    renderer.process (clusterBuses, renderedSourceCount(), rendered, 0, numSamples);
    addSplitOutput (output, startSample, numSamples, amountTarget, lowTarget, outputGain);
    clearStateIfNonFinite (slotCount);
}

void EarlyReflectionEngine::readBlockTargets (int slotCount) noexcept
{
    for (int k = 0; k < slotCount; ++k)
    {
        auto& state = slotStates[(size_t) k];
        const auto& src = slotTargets[(size_t) k];
        auto& t = blockTargets[(size_t) k];

        const auto generation = (std::int64_t) src.generation.load (std::memory_order_acquire);
        t.speakerIndex = src.speakerIndex.load (std::memory_order_relaxed);
        for (int b = 0; b < numBanks; ++b)
            t.cluster[(size_t) b] = src.cluster[(size_t) b].load (std::memory_order_relaxed);
        t.delay = src.delayTargetSamples.load (std::memory_order_relaxed);
        t.gain = src.distanceGain.load (std::memory_order_relaxed);
        for (size_t b = 0; b < t.bands.size(); ++b)
            t.bands[b] = src.bandGains[b].load (std::memory_order_relaxed);

        // The delay-line read below relies on a finite delay inside the line.
        const auto maxDelay = (float) (delayLineLength - 2);
        t.delay = std::isfinite (t.delay) ? std::clamp (t.delay, 0.0f, maxDelay) : 0.0f;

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

void EarlyReflectionEngine::mixSlotsIntoBuses (const juce::AudioBuffer<float>& feeds, int numSpeakers, int slotCount,
                                               int numSamples) noexcept
{
    const auto feedLimit = std::min (feeds.getNumChannels(), numSpeakers);
    const auto feedsLongEnough = feeds.getNumSamples() >= numSamples;
    const auto c = smoothing;
    const auto a180 = bandCoefficients[0].load (std::memory_order_relaxed);
    const auto a710 = bandCoefficients[1].load (std::memory_order_relaxed);
    const auto a2800 = bandCoefficients[2].load (std::memory_order_relaxed);
    const auto length = delayLineLength;

    std::array<float*, numBanks * maxClusters> buses {};
    for (int ch = 0; ch < numBanks * maxClusters; ++ch)
        buses[(size_t) ch] = clusterBuses.getWritePointer (ch);

    for (int j = 0; j < numSamples; ++j)
    {
        for (int k = 0; k < slotCount; ++k)
        {
            auto& state = slotStates[(size_t) k];
            const auto& t = blockTargets[(size_t) k];
            auto* line = delayLines.getLine (k);

            const auto x =
                (feedsLongEnough && t.speakerIndex >= 0 && t.speakerIndex < feedLimit) ? feeds.getReadPointer (t.speakerIndex)[j] : 0.0f;
            line[writePosition] = x;

            state.delay += (t.delay - state.delay) * c;
            const auto h = state.delay;

            float y = 0.0f;
            if (h <= (float) std::min (state.fill, globalFill) + 1.0f) // in float, like the slot delays
                y = DelayLines::read (line, length, DelayLines::wrap ((float) writePosition - h, length));

            state.gain += (t.gain - state.gain) * c;

            auto& lp = state.lowPass;
            lp[0] += (y - lp[0]) * a180;
            lp[1] += (y - lp[1]) * a710;
            lp[2] += (y - lp[2]) * a2800;

            auto& b = state.bands;
            for (size_t band = 0; band < b.size(); ++band)
                b[band] += (t.bands[band] - b[band]) * c;

            float u = 1.0f;
            if (speakerSmoothing)
            {
                const auto s = (size_t) (t.speakerIndex >= 0 && t.speakerIndex < maxSpeakers ? t.speakerIndex : 0);
                smoothedSpeakerGains[s] += (blockSpeakerTargets[s] - smoothedSpeakerGains[s]) * c;
                u = smoothedSpeakerGains[s];
            }

            const auto v = (b[0] * lp[0] + b[1] * (lp[1] - lp[0]) + b[2] * (lp[2] - lp[1]) + b[3] * (y - lp[2])) * state.gain * u;

            for (int bank = 0; bank < numBanks; ++bank)
            {
                const auto cluster = t.cluster[(size_t) bank];
                if (cluster >= 0 && cluster < maxClusters)
                    buses[(size_t) (bank * maxClusters + cluster)][j] += v;
            }
        }

        writePosition = writePosition + 1 < length ? writePosition + 1 : 0;
        globalFill = std::min (globalFill + 1, length);
        for (int k = 0; k < slotCount; ++k)
            slotStates[(size_t) k].fill = std::min (slotStates[(size_t) k].fill + 1, length);
    }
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

    delayLines.clear();
    for (auto& state : slotStates)
        state.lowPass.fill (0.0f);
    splitState.fill (0.0f);
}
} // namespace arv

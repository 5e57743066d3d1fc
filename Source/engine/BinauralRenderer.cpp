#include "BinauralRenderer.h"

#include "DspConstants.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
constexpr int loaderQueueEntries = 8192;

// Long enough to hide the switch between two HRIR sets, short enough to follow a head turn.
constexpr float crossfadeSeconds = 0.01f;
// Room for 50 ms of travel (about 17 m at 343 m/s).
constexpr double maxPropagationSeconds = 0.05;
// Changing delays glide with this time constant: heard as a brief pitch bend, never as a click.
constexpr double delayGlideSeconds = 0.02;

bool isFinite (const std::vector<float>& v) noexcept
{
    return std::all_of (v.begin(), v.end(), [] (float x) { return std::isfinite (x); });
}

// A longer onset delay is no head-related delay but a corrupt data set; it would also make the impulse huge.
bool isUsableOnsetDelay (float seconds) noexcept { return std::isfinite (seconds) && seconds <= (float) HrtfDataset::maxOnsetDelaySeconds; }

/** Whole samples of the longest onset delay any interpolated direction can have: the blend weights are never negative
    and sum to one, so no direction's delay exceeds the longest measured one. */
int longestOnsetSamples (const HrtfDataset& dataset, double sampleRate) noexcept
{
    float longest = 0.0f;
    for (const auto& m : dataset.measurements)
        for (float d : { m.delayLeft, m.delayRight })
            if (isUsableOnsetDelay (d))
                longest = std::max (longest, d);
    return static_cast<int> (std::ceil (static_cast<double> (longest) * sampleRate));
}

/** Past long windows a set keeps so that it covers historySamples of input, in long partitions of `partition`. */
int historyPartitions (int historySamples, int partition) noexcept
{
    return std::max (0, (historySamples + partition - 1) / partition - 1);
}
} // namespace

BinauralRenderer::BinauralRenderer()
    : ownedQueue (std::make_unique<juce::dsp::ConvolutionMessageQueue> (loaderQueueEntries))
    , queue (ownedQueue.get())
{
    for (auto& t : targetDelaySamples)
        t.store (0.0f, std::memory_order_relaxed);
}

BinauralRenderer::BinauralRenderer (juce::dsp::ConvolutionMessageQueue& sharedQueue)
    : queue (&sharedQueue)
{
    for (auto& t : targetDelaySamples)
        t.store (0.0f, std::memory_order_relaxed);
}

BinauralRenderer::~BinauralRenderer()
{
    delayLines.release();
    delayedFeeds.setSize (0, 0);

    // Every convolution must go before the queue it was created on; the owned queue's destructor then waits for
    // its loader thread to finish.
    for (auto& set : sets)
        set.reset();
    ownedQueue.reset();
}

void BinauralRenderer::prepare (double newSampleRate, int newMaxBlockSize)
{
    const double rate = std::isfinite (newSampleRate) && newSampleRate > 0.0 ? newSampleRate : sampleRate;
    const int blockSize = std::max (1, newMaxBlockSize);

    // Filters interpolated and resampled for this rate stay valid: a host that prepares again at the same rate (a
    // re-activation, a new block size) hears them from its first block instead of silence until a new install.
    const bool keepSets = maxBlockSize > 0 && rate == sampleRate;

    // The newest set installed is kept: one still waiting to be taken, queued or crossfading in is newer than the
    // active one, and with every history cleared below there is nothing to fade from, so it takes over at once.
    int kept = keepSets ? handOff.take() : -1;
    for (const auto* index : { &queuedSet, &pendingSet, &activeSet })
        if (keepSets && kept < 0)
            kept = index->load (std::memory_order_acquire);
    if (kept >= 0 && sets[kept] == nullptr)
        kept = -1;

    for (int i = 0; i < slotCount; ++i)
        if (i != kept)
            sets[i].reset();

    activeSet.store (kept, std::memory_order_release);
    pendingSet.store (-1, std::memory_order_release);
    queuedSet.store (-1, std::memory_order_release);
    heardSerial.store (kept >= 0 ? sets[kept]->serial : 0, std::memory_order_release);
    handOff.reset (kept);

    sampleRate = rate;
    maxBlockSize = blockSize;
    // The partitions follow the announced block only up to a bound: a host that announces a large block and passes
    // small ones pays for what it passes, and a block longer than the long partition is rendered as several.
    const auto partitioning = PartitionedConvolutionEngine::choosePartitioning (maxBlockSize, sampleRate);
    const bool newPartitions = ! engine.isPrepared() || engine.getPartitioning() != partitioning;
    engine.prepare (partitioning, maxSources);
    const int piece = partitioning.longPartition; // the longest piece the sets and the lines ever take at once

    // A kept set built for other partitions is cut again from the impulses it was built from.
    if (kept >= 0 && newPartitions)
    {
        auto& set = *sets[kept];
        set.filters.build (engine, set.sources, historyPartitions (set.historySamples, piece));
        set.output.setSize (2, piece);
    }

    crossfadeSamples = std::max (1, static_cast<int> (std::nearbyint (sampleRate * static_cast<double> (crossfadeSeconds))));
    maxDelaySamples = std::max (0, static_cast<int> (std::ceil (sampleRate * maxPropagationSeconds)));
    // A piece goes into a line whole before any of it is read, so the line holds the longest delay behind the piece's
    // first sample, the reach of the read's kernel before that, and the piece itself: shorter, a long piece would
    // overwrite what it is about to read.
    delayLength = maxDelaySamples + FractionalDelay::reach + 1 + piece;
    delayLines.prepare (maxSources, delayLength);
    delayedFeeds.setSize (maxSources, piece);
    delaySmoothing = static_cast<float> (timeConstantCoefficient (delayGlideSeconds, sampleRate));

    reset();
}

void BinauralRenderer::reset() noexcept
{
    for (auto& set : sets)
        if (set != nullptr)
            set->reset();

    engine.reset();
    crossfadeSet = -1;
    crossfadePosition = 0;
    pendingSamplesProcessed = 0;

    delayLines.clear();
    delayedFeeds.clear();
    currentDelaySamples.fill (0.0f);
    delayWritePosition = 0;
    delaysPrimed = false;
}

void BinauralRenderer::setNearFieldAmount (float amount) noexcept
{
    nearFieldAmount.store (std::isfinite (amount) ? std::clamp (amount, 0.0f, 1.0f) : 0.0f, std::memory_order_relaxed);
}

int BinauralRenderer::getActiveWarmUpSamples() const noexcept
{
    const int active = activeSet.load (std::memory_order_acquire);
    return active >= 0 && sets[active] != nullptr ? sets[active]->warmUpSamples : 0;
}

float BinauralRenderer::getTargetDelaySamples (int source) const noexcept
{
    return source >= 0 && source < maxSources ? targetDelaySamples[(size_t) source].load (std::memory_order_relaxed) : 0.0f;
}

bool BinauralRenderer::installFilterSet (const HrtfDataset& dataset, const SpeakerLayout& sources, bool applyDistance,
                                         int normalisationCount)
{
    if (maxBlockSize < 1 || dataset.measurements.empty() || sources.speakers.empty())
        return false;

    // A set without taps would be silence that looks like success.
    if (dataset.irLength < 1)
        return false;

    // Impulses resampled for another rate would play at the wrong pitch and with the wrong delays: a data set
    // loaded for an earlier preparation waits for the reload at this rate.
    if (! (std::abs (dataset.sampleRate - sampleRate) <= 0.5))
        return false;

    const double fs = sampleRate;
    const int piece = engine.getLongPartition();
    // Only the first 64 feeds are ever rendered; filters for sources beyond them would never run.
    const int numSources = std::min (static_cast<int> (sources.speakers.size()), maxSources);

    for (int i = 0; i < numSources; ++i)
    {
        const auto& s = sources.speakers[(size_t) i];
        if (! std::isfinite (s.azimuthRad) || ! std::isfinite (s.elevationRad) || ! std::isfinite (s.distanceM) || ! std::isfinite (s.gain))
            return false;
    }

    auto set = std::make_unique<HrirFilterSet>();
    set->warmUpSamples = 1;
    set->outputGain = 1.0f / std::sqrt (static_cast<float> (std::max (1, normalisationCount)));
    set->nearField.reserve ((size_t) numSources);

    std::vector<juce::AudioBuffer<float>> impulses;
    impulses.reserve (2 * (size_t) numSources);
    std::vector<PartitionedFilterSet::SourceImpulses> filterSources;
    filterSources.reserve ((size_t) numSources);
    int longestResponse = 0;

    for (int i = 0; i < numSources; ++i)
    {
        const auto& source = sources.speakers[(size_t) i];

        auto pair = interpolateHrir (dataset, source.azimuthRad, source.elevationRad);
        if (pair.left.empty() || pair.right.empty() || ! isFinite (pair.left) || ! isFinite (pair.right) ||
            ! isUsableOnsetDelay (pair.delayLeft) || ! isUsableOnsetDelay (pair.delayRight))
            return false;

        float gain = applyDistance ? std::clamp (2.0f / std::max (0.1f, source.distanceM), 0.25f, 4.0f) : 1.0f;
        gain = source.enabled ? gain * source.gain : 0.0f;

        set->nearField.push_back (nearFieldEarWeights (source));

        // The low-cut may lengthen a short pair; the warm-up covers what is then convolved.
        pair.highPassInterauralDifference (fs);

        longestResponse = std::max ({ longestResponse, (int) pair.left.size(), (int) pair.right.size() });
        impulses.push_back (makeDelayedImpulse (pair.left, pair.delayLeft, fs));
        impulses.push_back (makeDelayedImpulse (pair.right, pair.delayRight, fs));
        const auto& left = impulses[impulses.size() - 2];
        const auto& right = impulses.back();
        set->warmUpSamples = std::max ({ set->warmUpSamples, left.getNumSamples(), right.getNumSamples() });

        PartitionedFilterSet::SourceImpulses filter;
        filter.left = left.getReadPointer (0);
        filter.leftLength = left.getNumSamples();
        filter.right = right.getReadPointer (0);
        filter.rightLength = right.getNumSamples();
        // Below this the source is silent: far under the 24-bit floor.
        filter.scale = std::abs (gain) > 1.0e-12f ? gain * set->outputGain : 0.0f;
        filterSources.push_back (filter);
    }

    // Every set of this data set keeps as much history as the longest response any direction of it can have (behind
    // the longest onset, lengthened by the kernel of a fractional onset), so that the next set, for another head pose,
    // can take that history over and be heard without a warm-up.
    set->historySamples = longestResponse + longestOnsetSamples (dataset, fs) + FractionalDelay::buildReach;
    set->filters.build (engine, filterSources, historyPartitions (set->historySamples, piece));
    set->impulses = std::move (impulses); // moving the vector keeps every buffer, so the sources' pointers stay valid
    set->sources = std::move (filterSources);
    set->earWeights.assign (2 * (size_t) numSources, 1.0f);
    set->output.setSize (2, piece);
    set->output.clear();

    const int slot = handOff.acquire();
    if (slot < 0)
        return false; // cannot happen: see slotCount

    // Sets the audio thread has given back are the builder's to free, here rather than on the audio thread.
    for (int i = 0; i < slotCount; ++i)
        if (i != slot && handOff.isBuilders (i))
            sets[i].reset();

    const auto serial = installedSerial.load (std::memory_order_relaxed) + 1;
    set->serial = serial;
    sets[slot] = std::move (set);

    const auto maxDelay = static_cast<float> (maxDelaySamples);
    for (int i = 0; i < maxSources; ++i)
    {
        float target = 0.0f;
        if (applyDistance && i < numSources)
            target = std::clamp (static_cast<float> (fs * std::max (0.0, (double) sources.speakers[(size_t) i].distanceM) /
                                                     (double) speedOfSoundMetresPerSecond),
                                 0.0f, maxDelay);
        targetDelaySamples[(size_t) i].store (target, std::memory_order_relaxed);
    }

    // The slot is complete before its index is published. Only the builder makes the first set active (the audio
    // thread renders nothing while none is), and only prepare takes it away again.
    installedSerial.store (serial, std::memory_order_release);
    if (activeSet.load (std::memory_order_acquire) < 0)
    {
        activeSet.store (slot, std::memory_order_release);
        heardSerial.store (serial, std::memory_order_release);
    }
    else
    {
        handOff.publish (slot);
    }

    return true;
}

void BinauralRenderer::process (const juce::AudioBuffer<float>& feeds, int numSources, juce::AudioBuffer<float>& output, int startSample,
                                int numSamples, int feedLagSamples) noexcept
{
    if (output.getNumChannels() < 2 || numSamples < 1 || startSample < 0)
        return;

    numSamples = std::min (numSamples, output.getNumSamples() - startSample);
    if (numSamples < 1)
        return;

    if (maxBlockSize < 1)
    {
        output.clear (0, startSample, numSamples);
        output.clear (1, startSample, numSamples);
        return;
    }

    for (int done = 0; done < numSamples;)
    {
        // A piece never crosses a partition of the convolution, so odd host block sizes render exactly; a block longer
        // than the long partition is rendered as several.
        const int piece = engine.getPieceLimit (numSamples - done);
        processPiece (feeds, done, numSources, output, startSample + done, piece, (float) std::max (0, feedLagSamples));
        done += piece;
    }
}

void BinauralRenderer::processPiece (const juce::AudioBuffer<float>& feeds, int feedOffset, int numSources,
                                     juce::AudioBuffer<float>& output, int outputStart, int numSamples, float feedLag) noexcept
{
    takeNewestSet();

    const int active = activeSet.load (std::memory_order_acquire);
    auto* activeFilters = active >= 0 ? sets[active].get() : nullptr;
    // Taken once for the piece: only takeNewestSet, above, makes a set pending.
    const int pending = pendingSet.load (std::memory_order_acquire);
    auto* pendingFilters = pending >= 0 ? sets[pending].get() : nullptr;

    const int numDelayed = std::clamp (std::min (feeds.getNumChannels(), numSources), 0, maxSources);

    // A source that no set in play convolves (a silent placeholder, say) is delayed but never transformed.
    std::array<bool, maxSources> heard {};
    for (int i = 0; i < numDelayed; ++i)
        heard[(size_t) i] = (activeFilters != nullptr && activeFilters->filters.isSourceAudible (i)) ||
                            (pendingFilters != nullptr && pendingFilters->filters.isSourceAudible (i));

    // The lines fill even before the first set arrives, so that it hears its sources at their travel times at once.
    std::array<const float*, maxSources> inputs {};
    if (numDelayed > 0 && delayLength > 1)
        runDelays (feeds, feedOffset, numDelayed, numSamples, feedLag, heard.data(), inputs.data(), activeFilters != nullptr);

    if (activeFilters == nullptr)
    {
        output.clear (0, outputStart, numSamples);
        output.clear (1, outputStart, numSamples);
        return;
    }

    engine.analyse (inputs.data(), numDelayed, numSamples);

    const float nearField = nearFieldAmount.load (std::memory_order_relaxed);
    const auto& a = activeFilters->process (engine, nearField);

    if (pendingFilters == nullptr)
    {
        output.copyFrom (0, outputStart, a, 0, 0, numSamples);
        output.copyFrom (1, outputStart, a, 1, 0, numSamples);
    }
    else
    {
        const auto& p = pendingFilters->process (engine, nearField);
        const int warm = std::clamp (pendingWarmUpSamples - pendingSamplesProcessed, 0, numSamples);
        const float fadeScale = 1.0f / static_cast<float> (crossfadeSamples);

        for (int c = 0; c < 2; ++c)
        {
            const auto* ac = a.getReadPointer (c);
            const auto* pc = p.getReadPointer (c);
            auto* out = output.getWritePointer (c, outputStart);

            for (int i = 0; i < numSamples; ++i)
            {
                const float f = i < warm ? 0.0f : std::clamp (static_cast<float> (crossfadePosition + i - warm) * fadeScale, 0.0f, 1.0f);
                out[i] = ac[i] + (pc[i] - ac[i]) * f;
            }
        }

        pendingSamplesProcessed += numSamples;
        crossfadePosition += numSamples - warm;
    }

    engine.advance();

    bool finite = true;
    for (int c = 0; c < 2; ++c)
    {
        const auto* out = output.getReadPointer (c, outputStart);
        for (int i = 0; i < numSamples; ++i)
            finite = finite && std::isfinite (out[i]);
    }
    if (! finite)
    {
        output.clear (0, outputStart, numSamples);
        output.clear (1, outputStart, numSamples);
        clearAfterNonFiniteOutput();
    }

    if (pendingFilters != nullptr && crossfadePosition >= crossfadeSamples)
    {
        crossfadePosition = 0;
        pendingSamplesProcessed = 0;
        crossfadeSet = -1;
        heardSerial.store (pendingFilters->serial, std::memory_order_release);
        activeSet.store (pending, std::memory_order_release);
        pendingSet.store (-1, std::memory_order_release);
        // Last: the builder may free the old set as soon as it has it back, so this follows the piece's final read.
        handOff.giveBack (active);
    }
}

void BinauralRenderer::takeNewestSet() noexcept
{
    int queued = queuedSet.load (std::memory_order_relaxed);
    const int newest = handOff.take();
    if (newest >= 0)
    {
        // Newest wins: a set superseded before it was heard is never heard.
        if (queued >= 0)
            handOff.giveBack (queued);
        queued = newest;
        queuedSet.store (queued, std::memory_order_release);
    }

    const int active = activeSet.load (std::memory_order_relaxed);
    int pending = pendingSet.load (std::memory_order_relaxed);

    if (pending >= 0 && pending != crossfadeSet)
    {
        // A pending set whose history a reset cleared starts its warm-up again.
        crossfadeSet = pending;
        crossfadePosition = 0;
        pendingSamplesProcessed = 0;
        pendingWarmUpSamples = sets[pending] != nullptr ? sets[pending]->warmUpSamples : 0;
    }

    if (queued < 0 || active < 0 || sets[active] == nullptr || sets[queued] == nullptr)
        return;

    // A set that has begun to fade in plays its fade to the end (cutting it off would step); the queued set follows.
    if (pending >= 0 && crossfadePosition > 0)
        return;

    auto& next = *sets[queued];
    auto& heard = sets[active]->filters;
    const bool historyTaken = next.filters.canTakeHistoryFrom (heard, engine);
    const int warmUp = historyTaken ? 0 : next.warmUpSamples;

    // A set still warming up is replaced unless the queued one would take longer to be heard: the newest is heard as
    // soon as possible, and a stream of sets that each need a full warm-up cannot keep every one of them unheard.
    if (pending >= 0 && warmUp > std::max (0, pendingWarmUpSamples - pendingSamplesProcessed))
        return;

    if (historyTaken)
        next.filters.takeHistoryFrom (heard, engine);

    if (pending >= 0)
        handOff.giveBack (pending); // not one of its samples was heard
    pending = queued;
    pendingSet.store (pending, std::memory_order_release);
    queuedSet.store (-1, std::memory_order_release);
    crossfadeSet = pending;
    crossfadePosition = 0;
    pendingSamplesProcessed = 0;
    pendingWarmUpSamples = warmUp;
}

void BinauralRenderer::clearAfterNonFiniteOutput() noexcept
{
    // A NaN or infinity that reached the delay lines or the convolution's history would repeat in every later block;
    // the sets themselves (the filters) stay, only their history goes.
    engine.reset();
    for (int slot : { activeSet.load (std::memory_order_acquire), pendingSet.load (std::memory_order_acquire),
                      queuedSet.load (std::memory_order_acquire) })
        if (slot >= 0 && sets[slot] != nullptr)
            sets[slot]->reset();
    delayLines.clear();
}

void BinauralRenderer::runDelays (const juce::AudioBuffer<float>& feeds, int feedOffset, int numDelayed, int numSamples, float feedLag,
                                  const bool* heard, const float** delayed, bool setInstalled) noexcept
{
    const auto maxDelay = static_cast<float> (maxDelaySamples);

    // What the feeds already ran of their travel comes off the line's delay. The lag is whole samples, so each delay
    // keeps its fraction and a travel time of hundreds of samples is still read far enough behind the newest sample
    // for the whole kernel.
    std::array<float, maxSources> targets {};
    for (int i = 0; i < numDelayed; ++i)
    {
        const float t = targetDelaySamples[(size_t) i].load (std::memory_order_relaxed);
        targets[(size_t) i] = std::isfinite (t) ? std::clamp (std::clamp (t, 0.0f, maxDelay) - feedLag, 0.0f, maxDelay) : 0.0f;
    }

    // The delays start at their targets, with no glide from zero: on the first block after a reset, or, when the lines
    // ran without a set (the caller's fallback), on the first block that has one, whose install set the targets.
    if (! delaysPrimed && setInstalled)
    {
        for (int i = 0; i < numDelayed; ++i)
            currentDelaySamples[(size_t) i] = targets[(size_t) i];
        delaysPrimed = true;
    }

    const int available = std::clamp (feeds.getNumSamples() - feedOffset, 0, numSamples);

    for (int i = 0; i < numDelayed; ++i)
    {
        const float* in = feeds.getReadPointer (i) + (available > 0 ? feedOffset : 0);
        float* line = delayLines.getLine (i);
        float* out = delayedFeeds.getWritePointer (i);
        float current = currentDelaySamples[(size_t) i];
        const float target = targets[(size_t) i];

        // The block goes into the line first: every read below lies at or before the sample just written.
        for (int done = 0; done < numSamples;)
        {
            const int at = (delayWritePosition + done) % delayLength;
            const int count = std::min (numSamples - done, delayLength - at);
            const int fromFeed = std::clamp (available - done, 0, count);
            std::copy (in + done, in + done + fromFeed, line + at);
            std::fill (line + at + fromFeed, line + at + count, 0.0f);
            done += count;
        }

        if (current + (target - current) * delaySmoothing == current)
        {
            // A delay that has come to rest: one read point for the whole block (in double, as below); none at all
            // is the feed itself.
            if (! heard[i])
                continue;
            if (current == 0.0f && available == numSamples)
            {
                delayed[i] = in;
                continue;
            }
            const auto from = DelayLines::behind ((double) delayWritePosition, (double) current, delayLength);
            DelayLines::readRun (line, delayLength, from, restingKernels[(size_t) i].at (from), out, numSamples);
            delayed[i] = out;
            continue;
        }

        int write = delayWritePosition;
        for (int j = 0; j < numSamples; ++j)
        {
            current += (target - current) * delaySmoothing;

            // In double: a tiny delay at write position 0 gives exactly the line length, which must read index 0.
            const auto point = DelayLines::behind ((double) write, (double) current, delayLength);
            out[j] = DelayLines::read (line, delayLength, point);

            if (++write >= delayLength)
                write = 0;
        }

        currentDelaySamples[(size_t) i] = current;
        delayed[i] = heard[i] ? out : nullptr;
    }

    delayWritePosition = (delayWritePosition + numSamples) % delayLength;
}
} // namespace arv

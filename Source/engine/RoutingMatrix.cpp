/*
 * Routes up to maxInputs inputs to up to maxSpeakers loudspeaker feeds, each route with its own
 * gain, polarity and delay, plus per-speaker solo, mute and alignment delay. Setters on any thread
 * store the settings in atomics and then bump a revision through markChanged. On the audio thread,
 * process writes each block into per-input circular delay lines. It then lets updateTargets turn
 * changed settings into per-route glides and per-speaker lists of audible inputs, and sums those
 * routes into the speaker feeds. prepare must run before process. toValueTree and fromValueTree
 * save and restore the settings.
 */
#include "RoutingMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace arv
{
namespace
{
// Counts the constructor starts with. Its default routing sends input 0 to speaker 0 and input 1
// to speaker 1.
constexpr int defaultInputCount = 16;
constexpr int defaultSpeakerCount = 2;

// Route delay plus alignment delay: the longest read-back a line must hold. Kept in single
// precision so the line length matches the stored float settings it serves.
constexpr float maxTotalDelaySeconds = 0.56f;

// Below this the gain is treated as silence and the line is not even read.
constexpr float silentGain = 1.0e-8f;

// Used for speaker counts as well as input counts, so both are bounded by maxInputs.
int clampCount (int count) noexcept { return std::clamp (count, 0, RoutingMatrix::maxInputs); }

/** A number from a state property: false when it is absent, not a number or not finite. */
bool readFiniteNumber (const juce::var& value, double& result)
{
    // Absent properties fail here, so a caller can tell them apart from a stored zero.
    if (value.isVoid() || value.isUndefined())
        return false;

    double number = 0.0;
    // Text must be a number and nothing else after trimming: "-3" gives -3, while "-3dB" or ""
    // fails.
    if (value.isString())
    {
        const auto text = value.toString().trim();
        if (text.isEmpty())
            return false;
        const auto utf8 = text.toStdString();
        char* end = nullptr;
        number = std::strtod (utf8.c_str(), &end);
        if (end == utf8.c_str() || *end != '\0')
            return false;
    }
    else if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
    {
        // A bool reads as 0 or 1.
        number = (double) value;
    }
    else
    {
        return false;
    }

    // strtod accepts text such as "inf" or "nan", and those values fail here too.
    if (! std::isfinite (number))
        return false;
    result = number;
    return true;
}

/** An index property, or -1 when it is absent or not a number in 0..63. */
int readIndex (const juce::ValueTree& child, const juce::Identifier& name)
{
    double number = -1.0;
    if (! readFiniteNumber (child.getProperty (name), number))
        return -1;
    // Truncation happens after this bound: -0.5 passes and becomes index 0, while -1 and maxInputs
    // itself give -1.
    if (number <= -1.0 || number >= (double) RoutingMatrix::maxInputs)
        return -1;
    return (int) number; // truncates as the host's own int conversion would
}

namespace ids
{
// Type and property names of the saved state. Renaming any of them stops existing saved states
// from loading into it.
const juce::Identifier routingMatrix { "ROUTING_MATRIX" };
const juce::Identifier speakerState { "SPEAKER_STATE" };
const juce::Identifier route { "ROUTE" };
const juce::Identifier inputs { "inputs" };
const juce::Identifier speakers { "speakers" };
const juce::Identifier speaker { "speaker" };
const juce::Identifier input { "input" };
const juce::Identifier solo { "solo" };
const juce::Identifier mute { "mute" };
const juce::Identifier gainDb { "gainDb" };
const juce::Identifier polarity { "polarity" };
const juce::Identifier delay { "delay" };
} // namespace ids
} // namespace

RoutingMatrix::RoutingMatrix()
    : channelCounts (packCounts (defaultInputCount, defaultSpeakerCount))
{
    // Solo, mute and alignment start cleared before the default routing is stored.
    for (auto& f : speakerFlags)
        f.store (0, std::memory_order_relaxed);
    for (auto& a : alignmentDelaySeconds)
        a.store (0.0f, std::memory_order_relaxed);

    applyDefaultRouting (defaultInputCount, defaultSpeakerCount, true);
}

// The input count goes in the upper 16 bits and the speaker count in the lower 16, so one atomic
// load yields a matching pair. 16 inputs and 2 speakers pack to 0x00100002.
std::uint32_t RoutingMatrix::packCounts (int inputs, int speakers) noexcept
{
    return ((std::uint32_t) clampCount (inputs) << 16) | (std::uint32_t) clampCount (speakers);
}

void RoutingMatrix::setChannelCounts (int inputs, int speakers) noexcept
{
    // The release store pairs with the acquire loads in the getters and in process.
    channelCounts.store (packCounts (inputs, speakers), std::memory_order_release);
}

void RoutingMatrix::setInputCount (int inputs) noexcept
{
    // Replaces only the input half. If another thread changes the counts in between, the exchange
    // fails, reloads expected and keeps that newer speaker count.
    auto expected = channelCounts.load (std::memory_order_relaxed);
    while (! channelCounts.compare_exchange_weak (expected, packCounts (inputs, (int) (expected & 0xffffu)), std::memory_order_release,
                                                  std::memory_order_relaxed))
    {
    }
}

int RoutingMatrix::getInputCount() const noexcept { return (int) (channelCounts.load (std::memory_order_acquire) >> 16); }

int RoutingMatrix::getSpeakerCount() const noexcept { return (int) (channelCounts.load (std::memory_order_acquire) & 0xffffu); }

bool RoutingMatrix::isValidRoute (int input, int speaker) noexcept
{
    // Checks against capacity, not against the current input and speaker counts.
    return input >= 0 && input < maxInputs && speaker >= 0 && speaker < maxSpeakers;
}

float RoutingMatrix::targetGainOf (float gainDb, std::uint8_t flags) noexcept
{
    // An inactive route, or one at -100 dB or below, is exact silence. Otherwise the gain is
    // 10^(dB/20): -6 dB gives about 0.501, and -0.501 when the polarity is inverted.
    if ((flags & routeActive) == 0 || gainDb <= -100.0f)
        return 0.0f;
    const auto magnitude = std::pow (10.0f, gainDb * 0.05f);
    return (flags & routeInverted) != 0 ? -magnitude : magnitude;
}

//==============================================================================
void RoutingMatrix::prepare (double newSampleRate, int newMaxBlockSize)
{
    // A non-positive rate falls back to 48000 Hz, so the ramp and line lengths below stay
    // positive.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    maxBlockSize = std::max (1, newMaxBlockSize);
    rampLength = std::max (1, (int) std::lround (rampSeconds * sampleRate));
    // The longest delay with the feeds' lag, and the reach of the read's kernel before it.
    delayLength = std::max (2, (int) std::ceil (sampleRate * maxTotalDelaySeconds) + feedLagSamples + FractionalDelay::reach + 1);

    // One extra block of room lets process write the whole block before any route reads from it.
    lineLength = delayLength + maxBlockSize;
    delayLines.prepare (maxInputs, lineLength);
    speakerFeeds.setSize (maxSpeakers, maxBlockSize, false, false, false);
    speakerFeeds.clear();
    feedsWritten = 0;
    writePosition = 0;
    // Forces the first block's updateTargets to rebuild every target and live list.
    targetsCurrent = false;

    // Start from the stored settings without a glide. Solo is left to the first block's ramp.
    for (int s = 0; s < maxSpeakers; ++s)
    {
        const bool muted = (speakerFlags[(size_t) s].load (std::memory_order_relaxed) & speakerMute) != 0;
        const auto alignment = alignmentDelaySeconds[(size_t) s].load (std::memory_order_relaxed);

        // Every route up to capacity is initialised, not just those within the current counts.
        // Routes added later then start from a settled state.
        for (int i = 0; i < maxInputs; ++i)
        {
            const auto idx = (size_t) routeIndex (i, s);
            const auto& route = routes[idx];
            auto& ramp = ramps[idx];

            const auto flags = route.flags.load (std::memory_order_acquire);
            const auto gain = muted ? 0.0f : targetGainOf (route.gainDb.load (std::memory_order_relaxed), flags);
            const auto delay = (float) (sampleRate * (double) (alignment + route.delaySeconds.load (std::memory_order_relaxed)));

            // Current equals target with no steps left, so nothing glides until a setting changes.
            ramp.currentGain = ramp.targetGain = gain;
            ramp.gainStep = 0.0f;
            ramp.gainStepsLeft = 0;
            ramp.currentDelaySamples = ramp.targetDelaySamples = delay;
            ramp.delayStep = 0.0f;
            ramp.delayStepsLeft = 0;
        }
    }
}

void RoutingMatrix::reset()
{
    // Clears the audio but keeps gains, delays and glides where they are.
    delayLines.clear();
    speakerFeeds.clear();
    feedsWritten = 0;
    writePosition = 0;
}

void RoutingMatrix::markChanged() noexcept
{
    // After the settings' own stores: a block that sees the new revision reads the new settings.
    settingsRevision.fetch_add (1, std::memory_order_acq_rel);
}

void RoutingMatrix::updateTargets (int numInputs, int numSpeakers) noexcept
{
    // Settings, counts and ramps as they were for the last block: every target and live list stands, and a block of a
    // few samples does not pay for looking at every route again.
    const auto revision = settingsRevision.load (std::memory_order_acquire);
    // Rebuilding is skipped only if no setter ran, the counts are unchanged and every glide has
    // finished. A glide in progress forces a rebuild on every block so its route stays in the live
    // list.
    if (targetsCurrent && revision == appliedRevision && numInputs == appliedInputs && numSpeakers == appliedSpeakers && ! rampsInFlight)
        return;
    targetsCurrent = true;
    appliedRevision = revision;
    appliedInputs = numInputs;
    appliedSpeakers = numSpeakers;
    rampsInFlight = false;

    bool anySolo = false;
    // Solo is looked for only among speakers in use, so a soloed speaker beyond the current count
    // mutes nothing.
    for (int s = 0; s < numSpeakers; ++s)
        anySolo = anySolo || (speakerFlags[(size_t) s].load (std::memory_order_relaxed) & speakerSolo) != 0;

    for (int s = 0; s < numSpeakers; ++s)
    {
        const auto speaker = speakerFlags[(size_t) s].load (std::memory_order_relaxed);
        // A speaker is audible when it is unmuted and either nothing is soloed or it is soloed
        // itself.
        const bool audible = (speaker & speakerMute) == 0 && (! anySolo || (speaker & speakerSolo) != 0);
        const auto alignment =
            std::clamp (alignmentDelaySeconds[(size_t) s].load (std::memory_order_relaxed), 0.0f, maxAlignmentDelaySeconds);

        auto& live = liveInputs[(size_t) s];
        int numLive = 0;

        for (int i = 0; i < numInputs; ++i)
        {
            const auto idx = (size_t) routeIndex (i, s);
            const auto& route = routes[idx];
            auto& ramp = ramps[idx];

            const auto flags = route.flags.load (std::memory_order_acquire);
            const auto g = audible ? targetGainOf (route.gainDb.load (std::memory_order_relaxed), flags) : 0.0f;
            const auto routeDelay = std::clamp (route.delaySeconds.load (std::memory_order_relaxed), 0.0f, maxRouteDelaySeconds);
            const auto d = (float) ((double) (alignment + routeDelay) * sampleRate);

            // The step is measured from the current gain, so a change during a glide continues
            // from where that glide has reached. Going from 0 to 1 over a rampLength of 480 gives
            // steps of 1/480.
            if (std::abs (g - ramp.targetGain) > 1.0e-7f)
            {
                ramp.targetGain = g;
                ramp.gainStepsLeft = rampLength;
                ramp.gainStep = (g - ramp.currentGain) / (float) rampLength;
            }

            if (std::abs (d - ramp.targetDelaySamples) > 1.0e-4f)
            {
                ramp.targetDelaySamples = d;
                ramp.delayStepsLeft = rampLength;
                ramp.delayStep = (d - ramp.currentDelaySamples) / (float) rampLength;
            }

            // A route that is silent and not gliding neither sounds nor changes during this block.
            const bool gliding = ramp.gainStepsLeft > 0 || ramp.delayStepsLeft > 0;
            rampsInFlight = rampsInFlight || gliding;
            // A route gliding to silence stays live until its glide ends, so it fades out rather
            // than cutting off.
            if (gliding || std::abs (ramp.currentGain) > silentGain)
                live[(size_t) numLive++] = (std::uint8_t) i;
        }

        // Only the first numLive entries are valid, and they are in ascending input order.
        numLiveInputs[(size_t) s] = numLive;
    }
}

void RoutingMatrix::process (const float* const* inputs, int numInputs, int numSamples, float inputGain) noexcept
{
    // Samples beyond maxBlockSize are neither written to the lines nor produced in the feeds.
    numSamples = std::clamp (numSamples, 0, maxBlockSize);

    // One snapshot of the counts for the whole block.
    const auto counts = channelCounts.load (std::memory_order_acquire);
    const auto numActiveInputs = std::clamp (numInputs, 0, (int) (counts >> 16));
    const auto numSpeakers = (int) (counts & 0xffffu);

    // Only the speakers' feeds are written: those of speakers that fell out of use are cleared once, whole.
    for (int s = numSpeakers; s < feedsWritten; ++s)
        speakerFeeds.clear (s, 0, maxBlockSize);
    for (int s = 0; s < numSpeakers && numSamples > 0; ++s)
        speakerFeeds.clear (s, 0, numSamples);
    feedsWritten = numSpeakers;

    // Even this early return leaves the feeds of speakers in use silent, because they were cleared
    // above.
    if (numSamples == 0 || delayLength == 0 || inputs == nullptr)
        return;

    updateTargets (numActiveInputs, numSpeakers);

    // The whole block is written first and then read route by route. The lines are one block
    // longer than the longest delay, so writing ahead never overwrites a sample still to be read.
    const auto length = lineLength;

    // Inputs beyond the active count are not written, so their lines keep whatever they last held.
    for (int i = 0; i < numActiveInputs; ++i)
    {
        auto* line = delayLines.getLine (i);
        const auto* in = inputs[i];
        // The block is split where the line wraps. With length 1000, writePosition 990 and 32
        // samples, 10 samples go to 990..999 and 22 go to 0..21.
        const auto firstRun = std::min (numSamples, length - writePosition);
        for (int j = 0; j < numSamples; ++j)
        {
            const auto position = j < firstRun ? writePosition + j : writePosition + j - length;
            // A non-finite sample would be read again on every pass of the line: it enters as silence.
            const auto v = (in != nullptr ? in[j] : 0.0f) * inputGain;
            line[position] = std::isfinite (v) ? v : 0.0f;
        }
    }

    for (int s = 0; s < numSpeakers; ++s)
    {
        auto* const feed = speakerFeeds.getWritePointer (s);
        const auto& live = liveInputs[(size_t) s];
        const auto numLive = numLiveInputs[(size_t) s];

        // Inputs in ascending order, each adding its route to the feed.
        for (int k = 0; k < numLive; ++k)
        {
            const int i = live[(size_t) k];
            auto& ramp = ramps[(size_t) routeIndex (i, s)];
            const auto* line = delayLines.getLine (i);

            // Routes with nothing gliding take the cheaper path that reads consecutive samples.
            if (ramp.gainStepsLeft == 0 && ramp.delayStepsLeft == 0)
                addSteadyRoute (ramp, line, feed, numSamples);
            else
                addGlidingRoute (ramp, line, feed, numSamples);
        }
    }

    writePosition += numSamples;
    // The write position is advanced only after every route has read this block relative to its
    // old value.
    if (writePosition >= length)
        writePosition -= length;
}

DelayReadPoint RoutingMatrix::readPoint (int newest, float delaySamples) const noexcept
{
    // In double, where the lag does not round a tiny delay's fraction away.
    return DelayLines::behind ((double) newest, (double) delaySamples + (double) feedLagSamples, lineLength);
}

void RoutingMatrix::addSteadyRoute (const RouteRamp& ramp, const float* line, float* feed, int numSamples) const noexcept
{
    const auto gain = ramp.currentGain;
    // Silent steady routes can remain in the live list only through a glide that just ended, and
    // they are skipped here.
    if (std::abs (gain) <= silentGain)
        return;

    // A fixed delay: the fraction stays put and the index walks one sample at a time.
    DelayLines::addRun (line, lineLength, readPoint (writePosition, ramp.currentDelaySamples), gain, feed, numSamples);
}

// Advances both glides one step per sample. The last step lands exactly on the target, so rounding
// from repeated adds never leaves the ramp slightly off.
void RoutingMatrix::addGlidingRoute (RouteRamp& ramp, const float* line, float* feed, int numSamples) const noexcept
{
    // The ramp is worked on in locals: feed stores could otherwise alias it and force reloads.
    auto gain = ramp.currentGain;
    auto gainStepsLeft = ramp.gainStepsLeft;
    const auto gainStep = ramp.gainStep;
    const auto targetGain = ramp.targetGain;

    if (ramp.delayStepsLeft == 0)
    {
        // Only the gain glides (the usual edit): the read position walks as for a steady route.
        auto point = readPoint (writePosition, ramp.currentDelaySamples);

        // The gain keeps stepping on silent samples too, so the glide takes the same number of
        // samples whether or not anything is heard.
        for (int j = 0; j < numSamples; ++j)
        {
            if (gainStepsLeft > 0)
                gain = --gainStepsLeft == 0 ? targetGain : gain + gainStep;

            if (std::abs (gain) > silentGain)
                feed[j] += DelayLines::read (line, lineLength, point) * gain;
            point.index = DelayLines::nextIndex (point.index, lineLength);
        }
    }
    else
    {
        auto delay = ramp.currentDelaySamples;
        auto delayStepsLeft = ramp.delayStepsLeft;
        const auto delayStep = ramp.delayStep;
        const auto targetDelay = ramp.targetDelaySamples;

        for (int j = 0; j < numSamples; ++j)
        {
            if (gainStepsLeft > 0)
                gain = --gainStepsLeft == 0 ? targetGain : gain + gainStep;
            if (delayStepsLeft > 0)
                delay = --delayStepsLeft == 0 ? targetDelay : delay + delayStep;

            if (std::abs (gain) <= silentGain)
                continue;

            // The delay can change on every sample, so the read position is found afresh each time
            // instead of stepped.
            const auto point = readPoint (writePosition + j, delay);
            feed[j] += DelayLines::read (line, lineLength, point) * gain;
        }

        // The glide's progress is stored back so the next block continues from this sample.
        ramp.currentDelaySamples = delay;
        ramp.delayStepsLeft = delayStepsLeft;
    }

    ramp.currentGain = gain;
    ramp.gainStepsLeft = gainStepsLeft;
}

//==============================================================================
RouteInfo RoutingMatrix::getRoute (int input, int speaker) const noexcept
{
    if (! isValidRoute (input, speaker))
        return {};

    const auto& route = routes[(size_t) routeIndex (input, speaker)];
    const auto flags = route.flags.load (std::memory_order_acquire);

    RouteInfo info;
    info.active = (flags & routeActive) != 0;
    info.polarityInverted = (flags & routeInverted) != 0;
    info.gainDb = route.gainDb.load (std::memory_order_relaxed);
    info.delaySeconds = route.delaySeconds.load (std::memory_order_relaxed);
    info.linearGain = targetGainOf (info.gainDb, flags);
    return info;
}

void RoutingMatrix::setRoute (int input, int speaker, const RouteInfo& info) noexcept
{
    if (! isValidRoute (input, speaker))
        return;

    auto& route = routes[(size_t) routeIndex (input, speaker)];
    // A non-finite gain or delay leaves the stored value in place. The flags are replaced whatever
    // the input.
    if (std::isfinite (info.gainDb))
        route.gainDb.store (std::clamp (info.gainDb, minGainDb, maxGainDb), std::memory_order_relaxed);
    if (std::isfinite (info.delaySeconds))
        route.delaySeconds.store (std::clamp (info.delaySeconds, 0.0f, maxRouteDelaySeconds), std::memory_order_relaxed);

    const auto flags = (std::uint8_t) ((info.active ? routeActive : 0) | (info.polarityInverted ? routeInverted : 0));
    // Released after the gain and delay stores, so a reader whose acquire load sees these flags
    // also sees those values.
    route.flags.store (flags, std::memory_order_release);
    markChanged();
}

// Each route becomes inactive at 0 dB with no delay. One revision bump covers all of them.
void RoutingMatrix::clearRoutes() noexcept
{
    for (auto& route : routes)
    {
        route.flags.store (0, std::memory_order_release);
        route.gainDb.store (0.0f, std::memory_order_relaxed);
        route.delaySeconds.store (0.0f, std::memory_order_relaxed);
    }
    markChanged();
}

// Stores the counts, clears every route and connects input i to speaker i at unity. With 16 inputs
// and 2 speakers that is 0 to 0 and 1 to 1.
void RoutingMatrix::applyDefaultRouting (int inputCount, int speakerCount, bool clearSoloAndMute) noexcept
{
    inputCount = clampCount (inputCount);
    speakerCount = clampCount (speakerCount);
    setChannelCounts (inputCount, speakerCount);

    clearRoutes();
    if (clearSoloAndMute)
        clearSoloMute();

    RouteInfo unity;
    unity.active = true;
    for (int i = 0; i < std::min (inputCount, speakerCount); ++i)
        setRoute (i, i, unity);
}

SpeakerSoloMute RoutingMatrix::getSpeakerState (int speaker) const noexcept
{
    if (speaker < 0 || speaker >= maxSpeakers)
        return {};
    const auto flags = speakerFlags[(size_t) speaker].load (std::memory_order_relaxed);
    return { (flags & speakerSolo) != 0, (flags & speakerMute) != 0 };
}

void RoutingMatrix::setSpeakerSolo (int speaker, bool solo) noexcept
{
    if (speaker < 0 || speaker >= maxSpeakers)
        return;
    auto& flags = speakerFlags[(size_t) speaker];
    // fetch_or and fetch_and change only the solo bit, so a concurrent mute change is kept.
    if (solo)
        flags.fetch_or (speakerSolo, std::memory_order_relaxed);
    else
        flags.fetch_and ((std::uint8_t) ~speakerSolo, std::memory_order_relaxed);
    markChanged();
}

void RoutingMatrix::setSpeakerMute (int speaker, bool mute) noexcept
{
    if (speaker < 0 || speaker >= maxSpeakers)
        return;
    auto& flags = speakerFlags[(size_t) speaker];
    if (mute)
        flags.fetch_or (speakerMute, std::memory_order_relaxed);
    else
        flags.fetch_and ((std::uint8_t) ~speakerMute, std::memory_order_relaxed);
    markChanged();
}

void RoutingMatrix::clearSoloMute() noexcept
{
    for (auto& flags : speakerFlags)
        flags.store (0, std::memory_order_relaxed);
    markChanged();
}

// A non-finite value is ignored. Any other value is clamped to 0..maxAlignmentDelaySeconds.
void RoutingMatrix::setAlignmentDelay (int speaker, float seconds) noexcept
{
    if (speaker < 0 || speaker >= maxSpeakers || ! std::isfinite (seconds))
        return;
    alignmentDelaySeconds[(size_t) speaker].store (std::clamp (seconds, 0.0f, maxAlignmentDelaySeconds), std::memory_order_relaxed);
    markChanged();
}

float RoutingMatrix::getAlignmentDelay (int speaker) const noexcept
{
    if (speaker < 0 || speaker >= maxSpeakers)
        return 0.0f;
    return alignmentDelaySeconds[(size_t) speaker].load (std::memory_order_relaxed);
}

//==============================================================================
juce::ValueTree RoutingMatrix::toValueTree() const
{
    juce::ValueTree tree (ids::routingMatrix);
    tree.setProperty (ids::inputs, getInputCount(), nullptr);
    tree.setProperty (ids::speakers, getSpeakerCount(), nullptr);

    for (int s = 0; s < maxSpeakers; ++s)
    {
        const auto state = getSpeakerState (s);
        if (state.solo || state.mute)
        {
            juce::ValueTree child (ids::speakerState);
            child.setProperty (ids::speaker, s, nullptr);
            child.setProperty (ids::solo, state.solo, nullptr);
            child.setProperty (ids::mute, state.mute, nullptr);
            tree.appendChild (child, nullptr);
        }

        for (int i = 0; i < maxInputs; ++i)
        {
            const auto route = getRoute (i, s);
            if (! route.active)
                continue;

            juce::ValueTree child (ids::route);
            child.setProperty (ids::input, i, nullptr);
            child.setProperty (ids::speaker, s, nullptr);
            child.setProperty (ids::gainDb, (double) route.gainDb, nullptr);
            child.setProperty (ids::polarity, route.polarityInverted, nullptr);
            child.setProperty (ids::delay, (double) route.delaySeconds, nullptr);
            tree.appendChild (child, nullptr);
        }
    }

    return tree;
}

void RoutingMatrix::fromValueTree (const juce::ValueTree& tree)
{
    // A tree of any other type changes nothing. The counts stored under inputs and speakers are
    // not read back here.
    if (! tree.isValid() || ! tree.hasType (ids::routingMatrix))
        return;

    // A "nan" in a preset must never reach the audio: such a field keeps what the route held.
    std::vector<float> previousGainDb ((size_t) numRoutes), previousDelay ((size_t) numRoutes);
    for (size_t r = 0; r < (size_t) numRoutes; ++r)
    {
        previousGainDb[r] = routes[r].gainDb.load (std::memory_order_relaxed);
        previousDelay[r] = routes[r].delaySeconds.load (std::memory_order_relaxed);
    }

    clearRoutes();
    clearSoloMute();

    // If two ROUTE children name the same pair, the later one wins. Both fall back on the values
    // held before loading.
    for (const auto& child : tree)
    {
        if (child.hasType (ids::route))
        {
            const auto input = readIndex (child, ids::input);
            const auto speaker = readIndex (child, ids::speaker);
            if (! isValidRoute (input, speaker))
                continue;

            const auto r = (size_t) routeIndex (input, speaker);
            RouteInfo info;
            info.active = true;
            info.polarityInverted = (bool) child.getProperty (ids::polarity, false);

            double number = 0.0;
            // A missing gain means 0 dB. A present but unreadable one, such as "nan", keeps the
            // previous gain. Readable values are clamped to minGainDb..maxGainDb.
            if (! child.hasProperty (ids::gainDb))
                info.gainDb = 0.0f;
            else if (readFiniteNumber (child.getProperty (ids::gainDb), number))
                info.gainDb = (float) std::clamp (number, (double) minGainDb, (double) maxGainDb);
            else
                info.gainDb = previousGainDb[r];

            // Delay follows the same rule: absent gives 0, unreadable keeps the old value, and
            // readable values are clamped.
            if (! child.hasProperty (ids::delay))
                info.delaySeconds = 0.0f;
            else if (readFiniteNumber (child.getProperty (ids::delay), number))
                info.delaySeconds = (float) std::clamp (number, 0.0, (double) maxRouteDelaySeconds);
            else
                info.delaySeconds = previousDelay[r];

            setRoute (input, speaker, info);
        }
        else if (child.hasType (ids::speakerState))
        {
            // The speaker index accepts 0..maxInputs-1, and setSpeakerSolo and setSpeakerMute then
            // apply their own maxSpeakers bound.
            const auto speaker = readIndex (child, ids::speaker);
            if (speaker < 0)
                continue;
            setSpeakerSolo (speaker, (bool) child.getProperty (ids::solo, false));
            setSpeakerMute (speaker, (bool) child.getProperty (ids::mute, false));
        }
    }
}
} // namespace arv

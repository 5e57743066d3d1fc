#pragma once

#include "DelayLines.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace arv
{
/** A route as the editor and the processor read and write it. */
struct RouteInfo
{
    bool active = false;
    float gainDb = 0.0f;
    float linearGain = 0.0f; // derived on reading; ignored when written
    bool polarityInverted = false;
    float delaySeconds = 0.0f;
};

struct SpeakerSoloMute
{
    bool solo = false;
    bool mute = false;
};

/**
    Routes up to 64 host inputs to up to 64 loudspeaker feeds. Every (input, speaker) pair has its
    own gain, polarity and delay; every speaker can be soloed or muted and has an alignment delay.

    The message thread edits the settings without a lock while the audio thread renders: every
    setting is its own atomic value, read once per block, and the audio thread glides to it over
    20 ms so that an edit never clicks (a delay change is heard as a short pitch glide).

    Every feed runs feedLagSamples behind its routes' delays. A delay between two samples is read
    through the band-limited kernel, which reaches FractionalDelay::reach samples past its read
    point: read closer than that to the newest sample, it would have to make do with fewer taps
    and lose treble (a loudspeaker aligned half a sample later would sound duller than its neighbours).
    The lag is a whole number of samples, so a delay of whole samples still copies its input
    exactly; whoever takes the feeds takes the lag off the next delay on their way to the listener.
*/
class RoutingMatrix
{
public:
    static constexpr int maxInputs = 64;
    static constexpr int maxSpeakers = 64;
    static constexpr int numRoutes = maxInputs * maxSpeakers;
    static constexpr float minGainDb = -60.0f;
    static constexpr float maxGainDb = 12.0f;
    static constexpr float maxRouteDelaySeconds = 0.5f;
    static constexpr float maxAlignmentDelaySeconds = 0.06f;
    static constexpr float rampSeconds = 0.02f;
    /** How far every feed runs behind its routes' delays: with it, a read between two samples lies more than
        reach - 1 samples behind the newest, so the kernel finds all the samples it reaches. */
    static constexpr int feedLagSamples = FractionalDelay::reach - 1;

    /** Routes input 0 to speaker 0 and input 1 to speaker 1; 16 inputs, 2 speakers, not prepared. */
    RoutingMatrix();

    /** Audio set-up (never while process runs): sizes the delay lines and the feed buffer. */
    void prepare (double sampleRate, int maxBlockSize);

    /** Audio set-up: clears the delay lines and the feeds; routes and ramps are kept. */
    void reset();

    /**
        Audio thread. inputs[i] may be null (a silent input). Afterwards channels
        0..speakerCount-1 of getSpeakerFeeds() hold the feeds of samples 0..numSamples-1
        (at most the prepared block size), feedLagSamples behind their routes' delays; the
        other channels are zero.
    */
    void process (const float* const* inputs, int numInputs, int numSamples, float inputGain) noexcept;

    /** Audio thread, after process: channel s is the feed of speaker s. */
    const juce::AudioBuffer<float>& getSpeakerFeeds() const noexcept { return speakerFeeds; }

    /** Any thread: both counts clamped to 0..64 and replaced together; routes untouched. */
    void setChannelCounts (int inputs, int speakers) noexcept;

    /**
        Any thread (the audio callback, when the host's input count changes): replaces only the
        input count, so a speaker count written at the same moment by the message thread survives.
    */
    void setInputCount (int inputs) noexcept;

    int getInputCount() const noexcept;
    int getSpeakerCount() const noexcept;

    static bool isValidRoute (int input, int speaker) noexcept;

    /** Message thread. All fields zero/false when either index is outside 0..63. */
    RouteInfo getRoute (int input, int speaker) const noexcept;

    /**
        Message thread. Ignored outside 0..63; gain clamped to -60..12 dB, delay to 0..0.5 s. A
        non-finite gain or delay keeps that field's previous value.
    */
    void setRoute (int input, int speaker, const RouteInfo& route) noexcept;

    /** Message thread: every route inactive, 0 dB, 0 s, normal polarity. */
    void clearRoutes() noexcept;

    /** Message thread: counts stored (clamped), routes cleared, then input n feeds speaker n. */
    void applyDefaultRouting (int inputCount, int speakerCount, bool clearSoloMute) noexcept;

    SpeakerSoloMute getSpeakerState (int speaker) const noexcept;
    /** Message thread; ignored outside 0..63. */
    void setSpeakerSolo (int speaker, bool solo) noexcept;
    /** Message thread; ignored outside 0..63. */
    void setSpeakerMute (int speaker, bool mute) noexcept;
    /** Message thread. */
    void clearSoloMute() noexcept;

    /** Message thread; ignored outside 0..63 or when not finite; clamped to 0..0.06 s. */
    void setAlignmentDelay (int speaker, float seconds) noexcept;
    float getAlignmentDelay (int speaker) const noexcept;

    /** Message thread: the "ROUTING_MATRIX" tree of the plug-in state. */
    juce::ValueTree toValueTree() const;

    /**
        Message thread: replaces routes, solo and mute from a "ROUTING_MATRIX" tree; any other
        tree changes nothing. Malformed children are skipped; a non-finite gain or delay keeps the
        value the route had before the call.
    */
    void fromValueTree (const juce::ValueTree& tree);

    double getSampleRate() const noexcept { return sampleRate; }
    int getRampLength() const noexcept { return rampLength; }
    /** Samples a delay line holds: the longest delay and the feeds' lag plus one block (0 until prepared). */
    int getDelayLineLength() const noexcept { return lineLength; }

private:
    enum RouteFlags : std::uint8_t
    {
        routeActive = 1,
        routeInverted = 2
    };

    enum SpeakerFlags : std::uint8_t
    {
        speakerSolo = 1,
        speakerMute = 2
    };

    struct Route
    {
        std::atomic<float> gainDb { 0.0f };
        std::atomic<float> delaySeconds { 0.0f };
        std::atomic<std::uint8_t> flags { 0 };
    };

    /** Audio-thread glide state of one route. */
    struct RouteRamp
    {
        float currentGain = 0.0f, targetGain = 0.0f, gainStep = 0.0f;
        int gainStepsLeft = 0;
        float currentDelaySamples = 0.0f, targetDelaySamples = 0.0f, delayStep = 0.0f;
        int delayStepsLeft = 0;
    };

    static constexpr int routeIndex (int input, int speaker) noexcept { return input + maxInputs * speaker; }
    static std::uint32_t packCounts (int inputs, int speakers) noexcept;
    static float targetGainOf (float gainDb, std::uint8_t flags) noexcept;

    void markChanged() noexcept;
    void updateTargets (int numInputs, int numSpeakers) noexcept;
    /** Where a route reads `delaySamples` behind the sample written at `newest`, with the feeds' lag. */
    DelayReadPoint readPoint (int newest, float delaySamples) const noexcept;
    void addSteadyRoute (const RouteRamp& ramp, const float* line, float* feed, int numSamples) const noexcept;
    void addGlidingRoute (RouteRamp& ramp, const float* line, float* feed, int numSamples) const noexcept;

    std::array<Route, numRoutes> routes;
    std::array<RouteRamp, numRoutes> ramps;
    std::array<std::atomic<std::uint8_t>, maxSpeakers> speakerFlags;
    std::array<std::atomic<float>, maxSpeakers> alignmentDelaySeconds;

    // Input count in the high half, speaker count in the low half: one indivisible value, so
    // two writers on different threads can never leave a mixed pair behind.
    std::atomic<std::uint32_t> channelCounts;

    // Bumped by every setter after its stores: the audio thread looks at the routes again only when
    // it moved, the counts changed or a ramp was still on its way.
    std::atomic<std::uint32_t> settingsRevision { 0 };
    std::uint32_t appliedRevision = 0;
    int appliedInputs = -1, appliedSpeakers = -1;
    bool targetsCurrent = false;
    bool rampsInFlight = false;
    int feedsWritten = 0; // speaker feeds that may hold samples

    DelayLines delayLines;
    juce::AudioBuffer<float> speakerFeeds;
    double sampleRate = 48000.0;
    int maxBlockSize = 0;
    int delayLength = 0; // the longest delay the lines must serve, lag included, in samples
    int lineLength = 0;  // delayLength plus one block, so a whole block can be written before it is read
    int writePosition = 0;
    int rampLength = 1;

    // Per block: the inputs of each speaker whose route can make sound or is still gliding.
    std::array<std::array<std::uint8_t, maxInputs>, maxSpeakers> liveInputs {};
    std::array<int, maxSpeakers> numLiveInputs {};

    static_assert (std::atomic<float>::is_always_lock_free);
    static_assert (std::atomic<std::uint8_t>::is_always_lock_free);
    static_assert (std::atomic<std::uint32_t>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE (RoutingMatrix)
};
} // namespace arv

#pragma once

#include "engine/HeadPoseAngles.h"

#include <array>

namespace arv
{
/** Tuning of the conditioner; fixed for the tracker's life. */
struct HeadPoseConditionerSettings
{
    float angleMinCutoffHz = 5.0f;            // One-Euro minimum cutoff, angle channels
    float angleBeta = 0.5f;                   // One-Euro speed coefficient, angle channels
    float derivativeCutoffHz = 3.0f;          // derivative filter, all channels
    float angularSpeedThreshold = 12.5664f;   // rad/s: a jump must also be faster than this
    float angularJumpThreshold = 0.2094f;     // rad: a jump must be larger than this
    float candidateAngleTolerance = 0.1047f;  // rad: how close a confirming frame must be
    float positionMinCutoffHz = 4.0f;         // One-Euro minimum cutoff, offset channels
    float positionBeta = 2.0f;                // One-Euro speed coefficient, offset channels
    float positionDeadZone = 0.003f;          // metres, smooth dead zone per offset axis
    float positionSpeedThreshold = 2.0f;      // m/s: a positional jump must also be faster than this
    float positionJumpThreshold = 0.08f;      // metres: a positional jump must be larger than this
    float candidatePositionTolerance = 0.04f; // metres: how close a confirming frame must be
    double holdSeconds = 0.25;                // last output held this long after the last accepted pose
    double decayToCentreSeconds = 0.75;       // then it glides to the centre with time constant / 4
};

/** One One-Euro filter channel. */
struct OneEuroState
{
    float value = 0.0f;
    float derivative = 0.0f;
    bool initialised = false;
};

/**
    Turns raw solver poses into the pose the tracker publishes: relative to a recentre
    reference, with a smooth dead zone on the head offset, single-frame jumps rejected until a
    second frame confirms them, One-Euro filtering of all six channels, and a short hold then
    a decay toward the centre while no valid pose arrives.

    Not thread-safe: the tracking thread owns it; the message thread may call reset() only while
    the tracking thread is stopped.
*/
class HeadPoseConditioner
{
public:
    explicit HeadPoseConditioner (const HeadPoseConditionerSettings& settings = {}) noexcept;

    /** Tracking thread, or the message thread while tracking is stopped. Forgets everything but the settings. */
    void reset() noexcept;

    /** Tracking thread. Makes this raw pose the centre and restarts the filters from it. */
    void setReference (const HeadPoseAngles& raw) noexcept;

    /** Tracking thread, once per frame that produced a raw pose. */
    HeadPoseAngles process (const HeadPoseAngles& raw) noexcept;

    /** Tracking thread, for a frame without a usable pose: holds, then decays toward the centre. */
    HeadPoseAngles holdOrDecayPose (double nowSeconds) noexcept;

    const HeadPoseConditionerSettings& getSettings() const noexcept { return settings; }

    /** 0 within d of zero, v from 2d on, and a smooth (smoothstep-shaped) ramp between. */
    static float smoothDeadZone (float v, float d) noexcept;

    /** Smoothing factor of a one-pole low-pass with this cutoff over dt seconds; 1 for dt <= 0. */
    static float oneEuroAlpha (float cutoffHz, double dt) noexcept;

    /** An angle brought into -pi..pi. */
    static float wrap (float radians) noexcept;

    /** One filter step of an offset channel. */
    float oneEuroStep (OneEuroState& state, float x, double dt) const noexcept;

    /** One filter step of an angle channel: steps the short way round, returns a wrapped angle. */
    float oneEuroAngleStep (OneEuroState& state, float angle, double dt) const noexcept;

private:
    enum Channel
    {
        yawChannel,
        pitchChannel,
        rollChannel,
        xChannel,
        yChannel,
        zChannel,
        numChannels
    };

    void clearFilters (int first, int last) noexcept;

    HeadPoseConditionerSettings settings;
    std::array<OneEuroState, numChannels> filters {};
    HeadPoseAngles reference, lastAccepted, lastOutput, candidate;
    bool hasReference = false;
    bool hasTranslationReference = false;
    bool hasAccepted = false;
    bool candidatePending = false;
};
} // namespace arv

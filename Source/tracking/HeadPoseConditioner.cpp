/*
 * Turns raw head poses into published poses in three stages. The first valid pose after a reset
 * becomes the reference, and later poses are made relative to it. A frame whose step from the last
 * accepted pose is both large and fast is held back as a candidate, and only a following frame
 * close to it lets it through. Accepted poses go through six One-Euro filter channels. Frames with
 * no usable pose keep the last output for holdSeconds, then shrink it toward zero. The reference,
 * lastAccepted, lastOutput and candidate persist between calls, so a reset() or setReference()
 * starts all of that over.
 */
#include "HeadPoseConditioner.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// 2π as a float; wrap() takes the remainder against it, giving results in -π..π.
constexpr float fullTurn = 6.2831855f;

// Frame gaps beyond this are a new start rather than a jump: no jump test.
constexpr double maxJumpTestGapSeconds = 0.5;

// Filter time steps are kept to the range of plausible camera frame rates (240 down to 10 fps).
constexpr double minFilterStepSeconds = 0.004166666666666667;
constexpr double maxFilterStepSeconds = 0.1;

// Each held frame lowers the reported confidence by this factor.
constexpr float holdConfidenceFactor = 0.92f;

// Each difference is wrapped first, so crossing ±π counts the short way. Yaw 3.1 against -3.1 is a
// step of about 0.083 rad, not 6.2.
float largestAngleStep (const HeadPoseAngles& a, float yaw, float pitch, float roll) noexcept
{
    return std::max ({ std::abs (HeadPoseConditioner::wrap (yaw - a.yaw)), std::abs (HeadPoseConditioner::wrap (pitch - a.pitch)),
                       std::abs (HeadPoseConditioner::wrap (roll - a.roll)) });
}

// Offsets are linear, so no wrapping is needed.
float largestOffsetStep (const HeadPoseAngles& a, float x, float y, float z) noexcept
{
    return std::max ({ std::abs (x - a.x), std::abs (y - a.y), std::abs (z - a.z) });
}
} // namespace

HeadPoseConditioner::HeadPoseConditioner (const HeadPoseConditionerSettings& s) noexcept
    : settings (s)
{
}

void HeadPoseConditioner::reset() noexcept
{
    // Resetting the filters clears their initialised flags, so the next process() seeds them from
    // its input.
    filters = {};
    reference = lastAccepted = lastOutput = candidate = {};
    hasReference = hasTranslationReference = hasAccepted = candidatePending = false;
}

void HeadPoseConditioner::clearFilters (int first, int last) noexcept
{
    for (int i = first; i <= last; ++i)
        filters[(size_t) i] = {};
}

void HeadPoseConditioner::setReference (const HeadPoseAngles& raw) noexcept
{
    reference = raw;
    reference.valid = true;
    hasReference = true;
    hasTranslationReference = raw.hasTranslation;
    // With every channel uninitialised and hasAccepted false, the next accepted pose seeds all six
    // filters with dt = 0. It is also not jump-tested against a pose taken before the recentre.
    clearFilters (yawChannel, zChannel);

    lastOutput = {};
    lastOutput.timestamp = raw.timestamp;
    lastOutput.confidence = raw.confidence;
    lastOutput.valid = true;

    hasAccepted = false;
    candidate = {};
    candidatePending = false;
}

HeadPoseAngles HeadPoseConditioner::process (const HeadPoseAngles& raw) noexcept
{
    // An invalid raw pose leaves the reference, filters and candidate untouched.
    if (! raw.valid)
        return holdOrDecayPose (raw.timestamp);

    // The first valid pose becomes the centre, so its own output angles are zero.
    if (! hasReference)
        setReference (raw);

    HeadPoseAngles relative;
    relative.yaw = wrap (raw.yaw - reference.yaw);
    relative.pitch = wrap (raw.pitch - reference.pitch);
    relative.roll = wrap (raw.roll - reference.roll);
    relative.timestamp = raw.timestamp;
    relative.confidence = raw.confidence;
    relative.valid = raw.valid;

    if (raw.hasTranslation)
    {
        // The offset reference is taken separately: the first poses may come without one.
        if (! hasTranslationReference)
        {
            reference.x = raw.x;
            reference.y = raw.y;
            reference.z = raw.z;
            hasTranslationReference = true;
            // Only the offset channels restart, seeded from the first offset measured against this
            // reference.
            clearFilters (xChannel, zChannel);
        }

        relative.x = raw.x - reference.x;
        relative.y = raw.y - reference.y;
        relative.z = raw.z - reference.z;
        relative.hasTranslation = true;
    }
    else
    {
        // Without a measured offset the head is taken to stay where it was last seen.
        if (hasAccepted)
        {
            // lastAccepted already holds dead-zoned relative offsets, so they pass through
            // unchanged.
            relative.x = lastAccepted.x;
            relative.y = lastAccepted.y;
            relative.z = lastAccepted.z;
        }
        relative.hasTranslation = hasTranslationReference;
    }

    relative.x = smoothDeadZone (relative.x, settings.positionDeadZone);
    relative.y = smoothDeadZone (relative.y, settings.positionDeadZone);
    relative.z = smoothDeadZone (relative.z, settings.positionDeadZone);

    // Only meaningful when hasAccepted is true, which the jump test checks before using it.
    const auto gap = raw.timestamp - lastAccepted.timestamp;

    if (hasAccepted && gap > 0.0 && gap < maxJumpTestGapSeconds)
    {
        const auto a = largestAngleStep (lastAccepted, relative.yaw, relative.pitch, relative.roll);
        const auto d = largestOffsetStep (lastAccepted, relative.x, relative.y, relative.z);
        const auto g = (float) gap;

        // A step must beat both size and speed. With the defaults, 0.3 rad in 1/30 s is 9 rad/s
        // and passes as motion; 0.5 rad in 1/30 s is 15 rad/s and counts as a jump.
        const auto jump = (a > settings.angularJumpThreshold && a / g > settings.angularSpeedThreshold) ||
                          (d > settings.positionJumpThreshold && d / g > settings.positionSpeedThreshold);

        if (jump)
        {
            // A real fast move shows up again in the next frame; a detector glitch does not.
            const auto confirmed =
                candidatePending &&
                largestAngleStep (candidate, relative.yaw, relative.pitch, relative.roll) <= settings.candidateAngleTolerance &&
                largestOffsetStep (candidate, relative.x, relative.y, relative.z) <= settings.candidatePositionTolerance;

            if (! confirmed)
            {
                // lastAccepted is not moved. The next frame is still measured from the old pose,
                // over a growing gap, and after 0.5 s the jump test is skipped altogether.
                candidate = relative;
                candidatePending = true;
                return holdOrDecayPose (raw.timestamp);
            }
        }
    }

    // Any accepted frame discards the candidate, so it cannot confirm a later jump.
    candidatePending = false;

    // The first pose after a (re)start seeds the filters with dt = 0.
    const auto dt = hasAccepted ? std::clamp (gap, minFilterStepSeconds, maxFilterStepSeconds) : 0.0;

    HeadPoseAngles out;
    out.yaw = oneEuroAngleStep (filters[yawChannel], relative.yaw, dt);
    out.pitch = oneEuroAngleStep (filters[pitchChannel], relative.pitch, dt);
    out.roll = oneEuroAngleStep (filters[rollChannel], relative.roll, dt);
    out.x = oneEuroStep (filters[xChannel], relative.x, dt);
    out.y = oneEuroStep (filters[yChannel], relative.y, dt);
    out.z = oneEuroStep (filters[zChannel], relative.z, dt);
    out.timestamp = raw.timestamp;
    out.confidence = raw.confidence;
    out.valid = true;
    out.hasTranslation = relative.hasTranslation;

    // The unfiltered relative pose is kept, so jump tests compare measurements and not smoothed
    // output.
    lastAccepted = relative;
    lastOutput = out;
    hasAccepted = true;
    return lastOutput;
}

HeadPoseAngles HeadPoseConditioner::holdOrDecayPose (double nowSeconds) noexcept
{
    auto out = lastOutput;
    out.timestamp = nowSeconds;

    // With the default 0.25 s, a face missing for up to 7 frames at 30 fps keeps its last pose.
    if (hasAccepted && nowSeconds - lastAccepted.timestamp <= settings.holdSeconds)
    {
        // A face lost for a few frames (a blink of the detector) keeps its pose.
        out.valid = true;
        // The drop compounds per held frame: 0.9, 0.828, 0.762...
        out.confidence = lastOutput.confidence * holdConfidenceFactor;
    }
    else
    {
        // lastOutput.timestamp moves on every call, so the decay compounds frame by frame.
        const auto dt = std::clamp (nowSeconds - lastOutput.timestamp, 0.0, maxFilterStepSeconds);
        // At 30 fps with 0.75 s, each frame scales by exp(-4/22.5) ≈ 0.837, down to about 0.018
        // after 0.75 s. A non-positive setting snaps to zero at once.
        const auto factor = settings.decayToCentreSeconds > 0.0 ? (float) std::exp (-4.0 * dt / settings.decayToCentreSeconds) : 0.0f;

        out.yaw *= factor;
        out.pitch *= factor;
        out.roll *= factor;
        out.x *= factor;
        out.y *= factor;
        out.z *= factor;
        out.confidence = 0.0f;
        out.valid = false;
    }

    lastOutput = out;
    return out;
}

// Continuous at both edges: t = 0 at |v| = d gives 0, and t = 1 at 2d gives v. With d = 0.003, v =
// 0.0045 gives t = 0.5 and returns 0.00225.
float HeadPoseConditioner::smoothDeadZone (float v, float d) noexcept
{
    const auto magnitude = std::abs (v);
    if (d <= 0.0f || magnitude >= 2.0f * d)
        return v;
    if (magnitude <= d)
        return 0.0f;

    const auto t = (magnitude - d) / d;
    return v * t * t * (3.0f - 2.0f * t);
}

float HeadPoseConditioner::oneEuroAlpha (float cutoffHz, double dt) noexcept
{
    if (dt <= 0.0)
        return 1.0f;

    // tau = 1/(2π fc), with the cutoff floored at 0.001 Hz. For fc = 5 Hz and dt = 1/30 s, tau/dt
    // ≈ 0.955, so alpha ≈ 0.51.
    const auto tau = 1.0 / (6.283185307179586 * std::max ((double) cutoffHz, 0.001));
    return (float) (1.0 / (1.0 + tau / dt));
}

// remainder rounds the quotient to the nearest integer: 4 rad becomes about -2.283.
float HeadPoseConditioner::wrap (float radians) noexcept { return std::remainder (radians, fullTurn); }

float HeadPoseConditioner::oneEuroStep (OneEuroState& state, float x, double dt) const noexcept
{
    // A dt of 0 marks a (re)start: the state takes the input as is, with no derivative.
    if (! state.initialised || dt <= 0.0)
    {
        state = { x, 0.0f, true };
        return x;
    }

    const auto delta = x - state.value;
    const auto dx = (float) (delta / dt);
    state.derivative += (dx - state.derivative) * oneEuroAlpha (settings.derivativeCutoffHz, dt);

    // Faster motion raises the cutoff and so lags less: a derivative of 0.5 m/s gives 0.5 × 2 + 4
    // = 5 Hz with the defaults.
    const auto cutoff = std::abs (state.derivative) * settings.positionBeta + settings.positionMinCutoffHz;
    state.value += delta * oneEuroAlpha (cutoff, dt);
    return state.value;
}

float HeadPoseConditioner::oneEuroAngleStep (OneEuroState& state, float angle, double dt) const noexcept
{
    if (! state.initialised || dt <= 0.0)
    {
        state = { angle, 0.0f, true };
        return angle;
    }

    // Step the short way round; the stored value may leave -pi..pi, the output never does.
    const auto delta = (state.value + wrap (angle - state.value)) - state.value;
    const auto dx = (float) (delta / dt);
    state.derivative += (dx - state.derivative) * oneEuroAlpha (settings.derivativeCutoffHz, dt);

    const auto cutoff = std::abs (state.derivative) * settings.angleBeta + settings.angleMinCutoffHz;
    state.value += delta * oneEuroAlpha (cutoff, dt);
    return wrap (state.value);
}
} // namespace arv

/*
 * Places the listener in a room box, scales a layout about the listener until the speaker nearest
 * a wall along its own direction touches that wall, pulls a stray speaker back inside, and derives
 * each speaker's level and arrival-aligning delay from its distance. Each function reads only its
 * arguments; fitSpeakersToRoom and setAlignmentDelays rewrite the vector they are given in place.
 */
#include "SpeakerPlacement.h"

#include "DspConstants.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace arv
{
Vec3 listenerPositionForRoom (const RoomBox& box) noexcept
{
    Vec3 listener;
    listener.x = 0.5f * (box.minX + box.maxX);
    // Example: a box 4 m wide and 6 m long puts the listener at minY + 0.62 * 6 = minY + 3.72; a
    // square or wider box puts them at mid-length.
    listener.y = (box.maxY - box.minY) > (box.maxX - box.minX) ? box.minY + listenerLengthFraction * (box.maxY - box.minY)
                                                               : 0.5f * (box.minY + box.maxY);
    listener.z = box.maxZ < listenerEarHeightM ? box.maxZ : (box.minZ > listenerEarHeightM ? box.minZ : listenerEarHeightM);
    return listener;
}

void fitSpeakersToRoom (std::vector<VirtualSpeaker>& speakers, const Vec3& L, const RoomBox& box) noexcept
{
    auto s = FLT_MAX;

    for (const auto& speaker : speakers)
    {
        const auto d = speaker.position - L;
        const auto lengthSquared = d.dot (d);
        if (! (lengthSquared > 1.0e-8f))
            continue;

        const auto t = rayLengthToRoomBox (L, d, box, FLT_MAX);
        const float dv[3] = { d.x, d.y, d.z };
        const float lv[3] = { L.x, L.y, L.z };
        const float lo[3] = { box.minX, box.minY, box.minZ };
        const float hi[3] = { box.maxX, box.maxY, box.maxZ };

        // In double precision t = FLT_MAX stays finite, so a ray that meets no face ends clamped on the box.
        float P[3];
        for (int axis = 0; axis < 3; ++axis)
            P[axis] = (float) std::clamp ((double) lv[axis] + (double) dv[axis] * (double) t, (double) lo[axis], (double) hi[axis]);
        const Vec3 onBox { P[0], P[1], P[2] };
        // f is the multiple of this speaker's offset at which its ray reaches the box: 0.5 means
        // the wall is halfway out, 2 means twice as far; the smallest f over all speakers becomes
        // the common scale.
        const auto f = std::max (0.0f, (onBox - L).dot (d) / lengthSquared);
        s = std::min (s, f);
    }

    // s stays FLT_MAX when every speaker was skipped, and is 0 when the listener stands on or
    // outside a face; either way the layout is left as it was.
    if (std::isfinite (s) && s > 0.0f && s != FLT_MAX)
        for (auto& speaker : speakers)
            speaker.position = L + (speaker.position - L) * s;
}

Vec3 pullSpeakerIntoRoom (const Vec3& position, const Vec3& listener, const RoomBox& box) noexcept
{
    return isInsideRoomBox (position, box) ? position : clampAlongRayToRoomBox (listener, position - listener, 1.0f, box);
}

DistanceLevel levelForDistance (float distanceM) noexcept
{
    const auto d = std::max (distanceM, 0.1f);
    // Example: at 1 m the renderer's 2 / d gain is 2, so the level is 0.5; at 10 m, 2 / d = 0.2
    // clamps to 0.25, giving 4.
    return { d, 1.0f / std::clamp (2.0f / d, 0.25f, 4.0f) };
}

void setAlignmentDelays (std::vector<VirtualSpeaker>& speakers) noexcept
{
    float farthest = 0.0f;
    for (const auto& s : speakers)
        farthest = std::max (farthest, std::max (s.distanceM, 0.0f));

    for (auto& s : speakers)
        s.alignmentDelaySeconds = std::max (farthest - std::max (s.distanceM, 0.0f), 0.0f) / speedOfSoundMetresPerSecond;
}
} // namespace arv

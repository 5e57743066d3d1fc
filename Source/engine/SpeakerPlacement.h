#pragma once

#include "Geometry.h"
#include "SpeakerLayout.h"

#include <vector>

/**
    Where the listener and the loudspeakers stand in a room, and how each speaker's level and delay follow
    from where it stands. Pure functions of the values they are given; the processor calls them on the
    message thread whenever the room, the layout or a speaker changes.
*/
namespace arv
{
/** The listener's ears: this far above the floor unless the room is lower (or its floor higher). */
constexpr float listenerEarHeightM = 1.2f;

/** In a room longer than wide the listener sits this fraction of the length from the rear wall, away from the
    half-length point where the first length mode has its pressure minimum. */
constexpr float listenerLengthFraction = 0.62f;

/** Any thread: the listener position for a room box (centred across; see the constants above along and up). */
Vec3 listenerPositionForRoom (const RoomBox& box) noexcept;

/**
    Any thread: scales the speakers about the listener by one factor, so that the speaker whose direction meets a
    wall soonest stands on that wall; the layout keeps its angles and proportions. A layout smaller than the room
    grows; one larger shrinks. Speakers at the listener's position do not count; with none left, nothing moves.
*/
void fitSpeakersToRoom (std::vector<VirtualSpeaker>& speakers, const Vec3& listener, const RoomBox& box) noexcept;

/** Any thread: a position inside the room as it is; one outside moves toward the listener onto the first wall met. */
Vec3 pullSpeakerIntoRoom (const Vec3& position, const Vec3& listener, const RoomBox& box) noexcept;

/** The level that cancels the renderer's 2 / d distance gain (limited to 0.25..4), with the distance it is for. */
struct DistanceLevel
{
    float calibrationDistanceM = 2.0f;
    float gain = 1.0f;
};

/** Any thread: the level for a speaker distanceM from the listener (distances below 10 cm count as 10 cm). */
DistanceLevel levelForDistance (float distanceM) noexcept;

/** Any thread: each speaker's alignment delay so that its sound arrives with the farthest speaker's (negative
    distances count as 0). */
void setAlignmentDelays (std::vector<VirtualSpeaker>& speakers) noexcept;
} // namespace arv

#pragma once

#include "Geometry.h"
#include "RoomMaterials.h"
#include "SpeakerLayout.h"

#include <array>
#include <vector>

namespace arv
{
/**
    Walls are numbered like the room box faces and the RoomPreset materials:
    0 left (min x), 1 right (max x), 2 front (min y), 3 back (max y), 4 floor (min z), 5 ceiling (max z).
*/
constexpr int numRoomWalls = numRoomSurfaces;

struct ReflectionParams
{
    int maxOrder = 2;                                 // used clamped to 1..2
    int maxPaths = 64;                                // nothing is found unless > 0
    float minLevelDb = -48.0f;                        // quieter paths are dropped
    float speedOfSound = speedOfSoundMetresPerSecond; // m/s, must be finite and > 0
};

/** One specular reflection path from a loudspeaker to the listener. */
struct ReflectionPath
{
    int speakerIndex = 0;
    int order = 1;
    int wallA = 0;         // the wall met first on the way from the loudspeaker
    int wallB = 0;         // order 2: the wall met just before the listener; 0 for order 1
    Vec3 hitA;             // reflection point on wallA
    Vec3 hitB;             // reflection point on wallB (order 2), else zero
    Vec3 imageSource;      // the loudspeaker mirrored in wallA (and then wallB)
    Vec3 arrivalDirection; // unit vector from the listener towards the last reflection point, room coordinates
    float lengthM = 0.0f;
    float delaySeconds = 0.0f;
    float reflectionFactor = 1.0f; // product of sqrt(1 - absorption) over the path's walls
    float amplitude = 0.0f;        // |speaker gain| * reflectionFactor / max(0.1, lengthM)
};

/**
    What identifies a path from one computation to the next: speaker, order and first wall, plus the
    second wall for a second-order path. The early-reflection engine keeps its slots by this key.
*/
struct ReflectionPathKey
{
    int speakerIndex = -1;
    int order = 0;
    int wallA = 0;
    int wallB = 0;

    static ReflectionPathKey of (const ReflectionPath& path) noexcept
    {
        return { path.speakerIndex, path.order, path.wallA, path.order == 2 ? path.wallB : 0 };
    }

    bool matches (const ReflectionPath& path) const noexcept { return *this == of (path); }

    bool operator== (const ReflectionPathKey& o) const noexcept
    {
        return speakerIndex == o.speakerIndex && order == o.order && wallA == o.wallA && (order != 2 || wallB == o.wallB);
    }
    bool operator!= (const ReflectionPathKey& o) const noexcept { return ! (*this == o); }
};

struct ReflectionSet
{
    std::vector<ReflectionPath> paths; // sorted by delaySeconds, ascending
};

/**
    First- and second-order image-source reflections of every usable loudspeaker (enabled, not LFE,
    inside the room) for a listener inside the room, dropped below params.minLevelDb and picked by
    priority (front speakers' first order, other first order, then at most 20 second-order paths)
    into at most params.maxPaths paths sorted by arrival time.

    Pure function; allocates its result. Called from the pose-update, room-model and message threads,
    never from the audio thread.
*/
ReflectionSet computeEarlyReflections (const RoomBox& box, const std::array<float, numRoomWalls>& wallAbsorptions,
                                       const SpeakerLayout& speakers, const Vec3& listener, const ReflectionParams& params);

/** The point mirrored in the plane of a wall; a wall index outside 0..5 returns the point. */
Vec3 mirrorAcrossWall (const Vec3& point, const RoomBox& box, int wall) noexcept;

/**
    Where the segment from -> to crosses the wall's plane strictly between its ends and inside the wall's
    rectangle (with 0.1 mm tolerance). False when it does not, or for a wall index outside 0..5.
*/
bool intersectWall (const Vec3& from, const Vec3& to, const RoomBox& box, int wall, Vec3& hit) noexcept;
} // namespace arv

#pragma once

#include "HeadPoseAngles.h"

#include "DspConstants.h"

#include <cstring>

namespace arv
{
/** Room coordinates: x right, y front, z up, metres; floor at z = 0, room centred on x and y. */
struct Vec3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    Vec3 operator+ (const Vec3& o) const noexcept { return { x + o.x, y + o.y, z + o.z }; }
    Vec3 operator- (const Vec3& o) const noexcept { return { x - o.x, y - o.y, z - o.z }; }
    Vec3 operator* (float s) const noexcept { return { x * s, y * s, z * s }; }
    Vec3 operator/ (float s) const noexcept { return { x / s, y / s, z / s }; }

    float dot (const Vec3& o) const noexcept { return x * o.x + y * o.y + z * o.z; }
    float length() const noexcept;

    /** v / |v|, or (0, 0, 0) for a vector too short to have a direction. */
    Vec3 normalised() const noexcept;

    /** The same bits: whether a shown position changed at all, where a tolerance would hide a small edit. */
    bool sameBits (const Vec3& o) const noexcept { return std::memcmp (this, &o, sizeof (Vec3)) == 0; }
};

/** Rotation as w, x, y, z; identity (1, 0, 0, 0). */
struct Quaternion
{
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    /** Hamilton product a * b. */
    static Quaternion multiply (const Quaternion& a, const Quaternion& b) noexcept;
    static Quaternion fromAxisAngle (const Vec3& axis, float angle) noexcept;

    Quaternion normalised() const noexcept;
    Quaternion conjugate() const noexcept { return { w, -x, -y, -z }; }

    /** Rotates v by this rotation (normalised first). */
    Vec3 rotate (const Vec3& v) const noexcept;
};

/** The listener's head state in room coordinates; orientation maps head to room. */
struct ListenerPose
{
    Vec3 position { 0.0f, 0.9f, 1.2f };
    Quaternion orientation;
    double timestampSeconds = 0.0;
    float confidence = 1.0f;
    bool valid = true;
};

/** Axis-aligned room: min x, min y, min z, max x, max y, max z in metres. */
struct RoomBox
{
    float minX = 0.0f, minY = 0.0f, minZ = 0.0f;
    float maxX = 0.0f, maxY = 0.0f, maxZ = 0.0f;
};

/** The room that stands in for a missing or broken one, centred like every box of makeRoomBox. */
constexpr RoomBox fallbackRoomBox { -0.5f * fallbackRoomWidthM, -0.5f * fallbackRoomLengthM, 0.0f,
                                    0.5f * fallbackRoomWidthM,  0.5f * fallbackRoomLengthM,  fallbackRoomHeightM };

/** Turns a tracked head pose into a listener pose around the default listener position. */
ListenerPose listenerPoseFromHeadPose (const HeadPoseAngles& pose) noexcept;

/** Dimensions clamped to 2..10 m; a non-finite one falls back to 5.3 x 7.5 x 3.5 m. */
RoomBox makeRoomBox (float width, float length, float height) noexcept;

bool isValidRoomBox (const RoomBox& box) noexcept;

/** Bounds inclusive. */
bool isInsideRoomBox (const Vec3& point, const RoomBox& box) noexcept;

/** Each coordinate clamped into the box on its own. */
Vec3 clampIntoRoomBox (const Vec3& point, const RoomBox& box) noexcept;

/** How many direction lengths a ray from the point goes before it meets a face of the box (faces behind it and
    axes it runs along do not count); limit when that is further or no face is met. */
float rayLengthToRoomBox (const Vec3& point, const Vec3& direction, const RoomBox& box, float limit) noexcept;

/** Moves a point along a direction by at most maxDistance, stopping at the first face met, then clamps into the box. */
Vec3 clampAlongRayToRoomBox (const Vec3& point, const Vec3& direction, float maxDistance, const RoomBox& box) noexcept;
} // namespace arv

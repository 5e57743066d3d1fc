/*
 * Vector and rotation arithmetic for the listener and an axis-aligned room. A tracked head pose
 * becomes a listener pose: its offset moves the default position, the result is clamped into the
 * fallback room, and yaw, pitch and roll quaternions are composed into the head's orientation.
 * Room boxes are built from clamped dimensions and checked. They then limit points, either one
 * axis at a time or along a ray, whose length rayLengthToRoomBox finds before
 * clampAlongRayToRoomBox applies it.
 */
#include "Geometry.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Below this length a vector or quaternion counts as zero: normalising it gives the zero vector or
// the identity, and an axis this short gives no turn.
constexpr float tinyLength = 1.0e-8f;
} // namespace

float Vec3::length() const noexcept { return std::sqrt (x * x + y * y + z * z); }

Vec3 Vec3::normalised() const noexcept
{
    const auto len = length();
    // For example (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
    return len > tinyLength ? *this / len : Vec3 {};
}

Quaternion Quaternion::multiply (const Quaternion& a, const Quaternion& b) noexcept
{
    return { a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
             a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w };
}

Quaternion Quaternion::fromAxisAngle (const Vec3& axis, float angle) noexcept
{
    const auto half = angle * 0.5f;
    const auto len = axis.length();
    // With a degenerate axis only w is set, and rotate's normalisation turns the result into the
    // identity.
    Quaternion q { std::cos (half), 0.0f, 0.0f, 0.0f };

    if (len > tinyLength)
    {
        // Dividing by len normalises the axis in the same step, so callers may pass an axis of any
        // length.
        const auto s = std::sin (half) / len;
        q.x = axis.x * s;
        q.y = axis.y * s;
        q.z = axis.z * s;
    }

    return q;
}

Quaternion Quaternion::normalised() const noexcept
{
    const auto len = std::sqrt (w * w + x * x + y * y + z * z);
    // The negated test also catches a NaN length, which then yields the identity.
    if (! (len > tinyLength))
        return {};
    return { w / len, x / len, y / len, z / len };
}

Vec3 Quaternion::rotate (const Vec3& v) const noexcept
{
    const auto n = normalised();
    // v is treated as a pure quaternion and rotated as n v n*; the w of the result is dropped.
    const auto r = multiply (multiply (n, { 0.0f, v.x, v.y, v.z }), n.conjugate());
    return { r.x, r.y, r.z };
}

ListenerPose listenerPoseFromHeadPose (const HeadPoseAngles& pose) noexcept
{
    // Limited to the fallback room; the caller clamps again into the current one.
    ListenerPose listener;
    listener.position = { std::clamp (listener.position.x + pose.x, fallbackRoomBox.minX, fallbackRoomBox.maxX),
                          std::clamp (listener.position.y + pose.y, fallbackRoomBox.minY, fallbackRoomBox.maxY),
                          std::clamp (listener.position.z + pose.z, fallbackRoomBox.minZ, fallbackRoomBox.maxZ) };

    // Yaw is positive to the right, which is a negative turn about +z in a right-handed frame.
    const auto yaw = Quaternion::fromAxisAngle ({ 0.0f, 0.0f, 1.0f }, -pose.yaw);
    const auto pitch = Quaternion::fromAxisAngle ({ 1.0f, 0.0f, 0.0f }, pose.pitch);
    const auto roll = Quaternion::fromAxisAngle ({ 0.0f, 1.0f, 0.0f }, pose.roll);
    // As a product applied to vectors, roll acts first, then pitch, then yaw about the room's
    // vertical.
    listener.orientation = Quaternion::multiply (Quaternion::multiply (yaw, pitch), roll).normalised();

    listener.timestampSeconds = pose.timestamp;
    listener.confidence = pose.confidence;
    listener.valid = pose.valid;
    return listener;
}

RoomBox makeRoomBox (float width, float length, float height) noexcept
{
    // For example a width of 12 becomes 10, 1 becomes 2, and NaN takes the fallback.
    const auto pick = [] (float value, float fallback) { return std::isfinite (value) ? std::clamp (value, 2.0f, 10.0f) : fallback; };

    const auto w = pick (width, fallbackRoomWidthM);
    const auto l = pick (length, fallbackRoomLengthM);
    const auto h = pick (height, fallbackRoomHeightM);
    // Centred on x and y with the floor at z = 0: a width of 4 m spans -2 to 2.
    return { -w * 0.5f, -l * 0.5f, 0.0f, w * 0.5f, l * 0.5f, h };
}

bool isValidRoomBox (const RoomBox& b) noexcept
{
    // Finiteness is checked first because infinite bounds would otherwise pass the extent tests,
    // since inf - (-inf) > 0.
    for (auto v : { b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ })
        if (! std::isfinite (v))
            return false;

    return b.maxX - b.minX > 0.0f && b.maxY - b.minY > 0.0f && b.maxZ - b.minZ > 0.0f;
}

bool isInsideRoomBox (const Vec3& p, const RoomBox& b) noexcept
{
    return p.x >= b.minX && p.x <= b.maxX && p.y >= b.minY && p.y <= b.maxY && p.z >= b.minZ && p.z <= b.maxZ;
}

Vec3 clampIntoRoomBox (const Vec3& p, const RoomBox& b) noexcept
{
    return { std::clamp (p.x, b.minX, b.maxX), std::clamp (p.y, b.minY, b.maxY), std::clamp (p.z, b.minZ, b.maxZ) };
}

float rayLengthToRoomBox (const Vec3& point, const Vec3& direction, const RoomBox& box, float limit) noexcept
{
    auto t = limit;

    const float p[3] = { point.x, point.y, point.z };
    const float d[3] = { direction.x, direction.y, direction.z };
    const float lo[3] = { box.minX, box.minY, box.minZ };
    const float hi[3] = { box.maxX, box.maxY, box.maxZ };

    for (int axis = 0; axis < 3; ++axis)
    {
        // An axis the ray barely moves along never reaches its face, and dividing by so small a
        // component would blow up.
        if (std::abs (d[axis]) <= 1.0e-7f)
            continue;

        // h is the ray parameter at the face the ray heads toward; a point outside the box can
        // give a negative h, which is ignored.
        const auto h = ((d[axis] > 0.0f ? hi[axis] : lo[axis]) - p[axis]) / d[axis];
        if (h >= 0.0f && h < t)
            t = h;
    }

    return t;
}

Vec3 clampAlongRayToRoomBox (const Vec3& point, const Vec3& direction, float maxDistance, const RoomBox& box) noexcept
{
    // A negative maxDistance becomes 0, so the point is only clamped.
    const auto t = rayLengthToRoomBox (point, direction, box, std::max (maxDistance, 0.0f));

    const float p[3] = { point.x, point.y, point.z };
    const float d[3] = { direction.x, direction.y, direction.z };
    const float lo[3] = { box.minX, box.minY, box.minZ };
    const float hi[3] = { box.maxX, box.maxY, box.maxZ };

    float r[3];
    for (int axis = 0; axis < 3; ++axis)
    {
        r[axis] = p[axis] + d[axis] * t;
        // The clamp catches a start point outside the box and rounding that carries it just past a
        // face.
        if (r[axis] > hi[axis])
            r[axis] = hi[axis];
        else if (r[axis] < lo[axis])
            r[axis] = lo[axis];
    }

    return { r[0], r[1], r[2] };
}
} // namespace arv

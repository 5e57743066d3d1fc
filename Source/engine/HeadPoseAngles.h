#pragma once

#include <functional>

// Shared by the engine (listener placement) and head tracking (solver, record, pose updates): it
// includes nothing of ours so that the engine never depends on the tracking folder.

namespace arv
{
/** One head pose: orientation in radians, offset in metres (x right, y front, z up). */
struct HeadPoseAngles
{
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    double timestamp = 0.0; // seconds on the high-resolution millisecond counter
    float confidence = 0.0f;
    bool valid = false;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool hasTranslation = false;
};

/** Returns true when the pose was applied; false asks the caller to offer a newer pose later. */
using HeadPoseCallback = std::function<bool (const HeadPoseAngles&)>;
} // namespace arv

#pragma once

#include "CameraList.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace arv::v4l2
{
/** What the capability query of one /dev/videoN node answered. */
struct DeviceCapabilities
{
    juce::String card;              // the driver's name for the device
    std::uint32_t capabilities = 0; // of the whole physical device
    std::uint32_t deviceCaps = 0;   // of this node, valid when capabilities has the device-caps bit
};

/** Highest device number looked at, plus one. */
constexpr int maxDeviceNumbers = 64;

/** Builds the camera list from a query per device number (no answer: no such node or not queryable).
    Keeps the nodes that capture video, in device-number order, each with its device number as index. */
std::vector<CameraDeviceInfo> collectCaptureDevices (const std::function<std::optional<DeviceCapabilities> (int deviceNumber)>& query);
} // namespace arv::v4l2

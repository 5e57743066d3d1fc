/*
 * Checks how the V4L2 camera list is built from a probe function standing in for opening each
 * device node, so that node numbering, filtering by capability and the scan's upper bound can be
 * tested without real devices.
 */
#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "tracking/CameraListV4l2.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <map>

using namespace arv;

TEST (CameraList, KeepsCaptureNodesInDeviceOrderWithTheirNumbers)
{
    // A UVC camera (capture node 0 and its metadata node 1), a gap, an old driver that reports no
    // per-node capabilities (3), an output-only node (4) and a capture node without a card name (6).
    std::map<int, v4l2::DeviceCapabilities> nodes;
    // Each entry gives the card name, the driver's capabilities and the node's own capabilities;
    // with the device-caps flag set, the node's own value decides whether it counts as a capture
    // node, which keeps node 0 and drops its metadata node 1.
    nodes[0] = { "Front Camera", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_CAPTURE };
    nodes[1] = { "Front Camera", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_META_CAPTURE };
    // Without the device-caps flag the third value is zero, and the driver-wide capabilities must
    // be used instead, or this grabber would be lost.
    nodes[3] = { "Old Grabber", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, 0 };
    nodes[4] = { "Loopback", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_OUTPUT };
    nodes[6] = { "", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_CAPTURE };
    // Node 63 is the last number the scan asks about; node 64 is never probed.
    nodes[63] = { "Last", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_CAPTURE };
    nodes[64] = { "Beyond", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_CAPTURE };

    std::vector<int> asked;
    const auto cameras = v4l2::collectCaptureDevices (
        [&] (int n) -> std::optional<v4l2::DeviceCapabilities>
        {
            asked.push_back (n);
            const auto it = nodes.find (n);
            return it == nodes.end() ? std::nullopt : std::optional (it->second);
        });

    // Only nodes 0, 3, 6 and 63 qualify; each keeps its own node number rather than its position
    // in the list.
    ASSERT_EQ (cameras.size(), 4u);
    EXPECT_EQ (cameras[0].index, 0);
    EXPECT_EQ (cameras[0].name, juce::String ("Front Camera"));
    EXPECT_EQ (cameras[1].index, 3);
    EXPECT_EQ (cameras[1].name, juce::String ("Old Grabber"));
    EXPECT_EQ (cameras[2].index, 6);
    EXPECT_TRUE (cameras[2].name.isEmpty());
    EXPECT_EQ (cameras[3].index, 63);
    // Sixty-four probes, for nodes 0 to 63, show that gaps in the numbering do not end the scan
    // early.
    EXPECT_EQ (asked.size(), 64u);
}

TEST (CameraList, NoDevicesGiveAnEmptyList)
{
    EXPECT_TRUE (v4l2::collectCaptureDevices ([] (int) { return std::optional<v4l2::DeviceCapabilities>(); }).empty());
}

#endif

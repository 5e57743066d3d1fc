#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../CameraListV4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace arv
{
namespace v4l2
{
std::vector<CameraDeviceInfo> collectCaptureDevices (const std::function<std::optional<DeviceCapabilities> (int)>& query)
{
    std::vector<CameraDeviceInfo> cameras;

    for (int n = 0; n < maxDeviceNumbers; ++n)
    {
        const auto caps = query (n);

        if (! caps.has_value())
            continue;

        // UVC cameras add metadata nodes; only the node's own capabilities tell them apart.
        const auto nodeCaps = (caps->capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps->deviceCaps : caps->capabilities;

        if ((nodeCaps & V4L2_CAP_VIDEO_CAPTURE) == 0)
            continue;

        cameras.push_back ({ n, caps->card });
    }

    return cameras;
}
} // namespace v4l2

namespace
{
std::optional<v4l2::DeviceCapabilities> queryDevice (int deviceNumber)
{
    const auto path = "/dev/video" + std::to_string (deviceNumber);
    // Non-blocking so that a busy or sleeping device cannot hold up the window's construction.
    const int fd = ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    v4l2_capability cap;
    std::memset (&cap, 0, sizeof (cap));
    int result;

    do
        result = ::ioctl (fd, VIDIOC_QUERYCAP, &cap);
    while (result < 0 && errno == EINTR);

    ::close (fd);

    if (result < 0)
        return std::nullopt;

    v4l2::DeviceCapabilities caps;
    // card is a fixed array that need not end in a NUL.
    caps.card = juce::String::fromUTF8 (reinterpret_cast<const char*> (cap.card),
                                        (int) strnlen (reinterpret_cast<const char*> (cap.card), sizeof (cap.card)));
    caps.capabilities = cap.capabilities;
    caps.deviceCaps = cap.device_caps;
    return caps;
}
} // namespace

std::vector<CameraDeviceInfo> listCameras() { return v4l2::collectCaptureDevices (queryDevice); }
} // namespace arv

#endif

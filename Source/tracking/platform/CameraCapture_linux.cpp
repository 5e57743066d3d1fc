/*
 * On Linux, chooses Video4Linux2 as OpenCV's camera capture backend.
 */
#include <juce_core/juce_core.h>

#if JUCE_LINUX

#include "../CameraCapture.h"

namespace arv::platform
{
int preferredCameraApi() { return cv::CAP_V4L2; }
} // namespace arv::platform

#endif

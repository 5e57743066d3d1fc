/*
 * On Windows, chooses Media Foundation as OpenCV's camera capture backend.
 */
#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../CameraCapture.h"

namespace arv::platform
{
int preferredCameraApi() { return cv::CAP_MSMF; }
} // namespace arv::platform

#endif

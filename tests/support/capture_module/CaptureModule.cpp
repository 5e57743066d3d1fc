// The camera capture built into a module of its own, which the tracking tests load and unload the way a
// host loads and unloads the plug-in.

#include "tracking/CameraCapture.h"

#define ARV_CAPTURE_MODULE_EXPORT extern "C" __attribute__ ((visibility ("default")))

/** Starts a capture thread on the camera; null when it cannot. */
ARV_CAPTURE_MODULE_EXPORT void* arvCaptureModuleStart (const std::shared_ptr<cv::VideoCapture>* camera)
{
    auto capture = std::make_unique<arv::CameraCapture>();

    if (camera == nullptr || ! capture->start (*camera, std::make_shared<arv::CaptureOutputs>()))
        return nullptr;

    return capture.release();
}

/** Stops the capture started by arvCaptureModuleStart, waiting up to timeoutMs, and deletes it; false when the
    capture thread was given up on. */
ARV_CAPTURE_MODULE_EXPORT bool arvCaptureModuleStop (void* capture, int timeoutMs)
{
    const std::unique_ptr<arv::CameraCapture> owned (static_cast<arv::CameraCapture*> (capture));
    return owned == nullptr || owned->stop (timeoutMs);
}

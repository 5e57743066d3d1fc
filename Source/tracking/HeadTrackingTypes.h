#pragma once

#include "engine/HeadPoseAngles.h"

#include <juce_core/juce_core.h>

#include <cstdint>

// What head tracking shows to the rest of the plug-in (the processor, the window and its views):
// plain values with no OpenCV behind them.

namespace arv
{
/** Face box and markers of the latest frame with landmarks, in normalised image coordinates
    (0..1, origin top left, x right, y down). */
struct FaceOverlay
{
    float faceCentreX = 0.5f, faceCentreY = 0.5f;
    float faceWidth = 0.0f, faceHeight = 0.0f;
    float rightEyeX = 0.5f, rightEyeY = 0.5f;
    float leftEyeX = 0.5f, leftEyeY = 0.5f;
    float noseX = 0.5f, noseY = 0.5f;
    float mouthX = 0.5f, mouthY = 0.5f;
    bool faceVisible = false;
};

/** What the window reads from head tracking in one call. */
struct HeadTrackingSnapshot
{
    HeadPoseAngles pose;
    FaceOverlay overlay;
    std::int64_t poseSequence = 0;
    std::int64_t capturedFrames = 0;
    std::int64_t droppedFrames = 0;
    std::int64_t missedFrames = 0;
    float visionFps = 0.0f;
    float processingMs = 0.0f;
    bool trackingEnabled = false;
    bool cameraRunning = false;
};

/** One video capture device: the index that opens it and the name to show. */
struct CameraDeviceInfo
{
    int index = 0;
    juce::String name;
};
} // namespace arv

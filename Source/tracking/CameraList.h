#pragma once

#include "HeadTrackingTypes.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace arv
{
/** Message thread. The video capture devices in the order the platform enumerates them; an empty list
    stands for every failure. Entry i's index is what the tracking engine passes to open that device. */
std::vector<CameraDeviceInfo> listCameras();
} // namespace arv

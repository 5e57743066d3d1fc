#pragma once

#include <cstdint>

namespace arv
{
/**
    Counts the tracking code's own objects that hold OpenCV objects (a tracking run's frames and
    camera capture, the capture thread's hand-off with the camera) as they are made and as they go:
    each such type has one as its first member, so it is counted before its OpenCV members are made
    and after they are gone.

    On Windows OpenCV is one library file, delay-loaded: the tracking thread loads it by its full
    path, and only then makes these objects. Any OpenCV code that ran earlier (a constructor, a
    destructor, a static object) would have the system look for the library on its standard search
    path instead, and stop the host where it is not found. The counts let a test show that a
    plug-in which never tracks makes and releases none of them.
*/
class VisionObjectTally
{
public:
    VisionObjectTally() noexcept;
    VisionObjectTally (const VisionObjectTally&) noexcept;
    VisionObjectTally& operator= (const VisionObjectTally&) noexcept { return *this; }
    ~VisionObjectTally();

    /** Any thread. How many such objects this process has made, and released, so far. */
    static std::int64_t made() noexcept;
    static std::int64_t released() noexcept;
};
} // namespace arv

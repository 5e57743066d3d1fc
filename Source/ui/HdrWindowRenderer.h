#pragma once

#include "ui/HdrPaint.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace arv
{
/** What a window renderer knows about the window it presents. */
struct HdrPresentationState
{
    bool extendedRangeActive = false; // the swap chain presents in linear extended range (scRGB)
    bool hdrDisplayDetected = false;  // and the window lies on an HDR10 display
};

/**
    The part of a window's renderer that decides whether accents may shine brighter than white.
    Only a renderer that converts the reserved alpha bytes into a brightness gain (see
    convertColourForHdrRenderer) may raise the paint flags; every other one reports both false,
    so the painting code keeps its normal alphas and looks the same as on any SDR screen.
*/
class HdrWindowRenderer
{
public:
    virtual ~HdrWindowRenderer() = default;

    /** Message thread: the top-level window this renderer presents; nullptr before it goes away. */
    virtual void attachTo (juce::Component* window) = 0;

    /** Paint thread, at the start of a window paint: the state for this paint (display re-checked
        at most every 250 ms). */
    virtual HdrPresentationState beginPaint (double nowMs) = 0;

    /** Any thread: true only where the renderer turns reserved alphas into brightness. */
    virtual bool convertsReservedAlphas() const noexcept = 0;

    /** Any thread: a short description for the window's diagnostics. */
    virtual juce::String describe() const = 0;

    /** Message thread: the renderer this platform and JUCE build offer. */
    static std::unique_ptr<HdrWindowRenderer> createForThisPlatform();
};

/**
    Raises the paint flags for one window paint from the renderer's state, and clears them after,
    also when the paint throws. A renderer that does not convert reserved alphas never raises them.
*/
class ScopedHdrWindowPaint
{
public:
    /** Paint thread. */
    ScopedHdrWindowPaint (HdrWindowRenderer& renderer, double nowMs);

    ScopedHdrWindowPaint (const ScopedHdrWindowPaint&) = delete;
    ScopedHdrWindowPaint& operator= (const ScopedHdrWindowPaint&) = delete;

private:
    static HdrPresentationState flagsFor (HdrWindowRenderer& renderer, double nowMs);

    HdrPresentationState state;
    ScopedHdrPaintFlags flags;
};
} // namespace arv

#pragma once

#include "tracking/HeadTrackingTypes.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    The head tracker's latest preview frame, letterboxed under a small title, with a stylised face
    (oval, eyes, nose, mouth) drawn over the detected face. It holds no reference to the tracker:
    the editor hands it the image, the overlay and the tracking flag.

    Everything runs on the message thread.
*/
class CameraPreviewComponent : public juce::Component
{
public:
    CameraPreviewComponent();
    ~CameraPreviewComponent() override;

    /** Any thread. The black area under the title where the image goes. */
    static juce::Rectangle<float> imageAreaFor (float width, float height) noexcept;

    /** Any thread. The image scaled to fit the area with its aspect kept, centred; empty for an empty image or area. */
    static juce::Rectangle<float> letterbox (juce::Rectangle<float> area, int imageWidth, int imageHeight) noexcept;

    /** Any thread. Size of the eye, nose and mouth markers for a face box of the given pixel size: 4..11. */
    static float markerSize (float faceBoxWidth, float faceBoxHeight) noexcept;

    /**
        Message thread, from the editor's refresh. Keeps the frame (the previous one is released
        after the swap), the overlay and the tracking flag. Repaints only when the image is a new
        frame or the overlay or flag changed: the editor calls this every 16 ms and the window is
        drawn in software. Returns whether it repainted.
    */
    bool setFrame (juce::Image image, const FaceOverlay& overlay, bool trackingOn);

    /** Message thread. */
    const juce::Image& getImage() const noexcept { return image; }
    bool isTrackingOn() const noexcept { return trackingOn; }

    void paint (juce::Graphics&) override;

private:
    static bool sameOverlay (const FaceOverlay& a, const FaceOverlay& b) noexcept;
    void paintOverlay (juce::Graphics&, juce::Rectangle<float> drawn) const;

    juce::Image image;
    FaceOverlay overlay;
    bool trackingOn = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CameraPreviewComponent)
};
} // namespace arv

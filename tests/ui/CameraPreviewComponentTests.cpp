#include "ViewTestSupport.h"
#include "ui/CameraPreviewComponent.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::test;

namespace
{
juce::Image solidImage (int width, int height, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, width, height, false);
    image.clear (image.getBounds(), colour);
    return image;
}

bool isRed (juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 40 && c.getBlue() < 40; }

FaceOverlay centredFace()
{
    FaceOverlay overlay;
    overlay.faceVisible = true;
    overlay.faceCentreX = 0.5f;
    overlay.faceCentreY = 0.5f;
    overlay.faceWidth = 0.4f;
    overlay.faceHeight = 0.5f;
    overlay.rightEyeX = 0.42f;
    overlay.leftEyeX = 0.58f;
    overlay.rightEyeY = overlay.leftEyeY = 0.42f;
    overlay.noseY = 0.52f;
    overlay.mouthY = 0.62f;
    return overlay;
}

/** Pixels of the accent orange, which only the face overlay uses. */
int overlayPixels (const juce::Image& image)
{
    return countPixels (image, image.getBounds(),
                        [] (juce::Colour c) { return c.getRed() > 200 && c.getBlue() < 120 && c.getGreen() > 110; });
}
} // namespace

TEST (CameraPreview, ImageLandsInTheLetterboxedRectangle)
{
    // 640 x 480 in 400 x 330: the area is (10, 30, 380, 290) and the image is drawn at (10, 32.5, 380, 285).
    EXPECT_EQ (CameraPreviewComponent::imageAreaFor (400.0f, 330.0f), juce::Rectangle<float> (10.0f, 30.0f, 380.0f, 290.0f));
    EXPECT_EQ (CameraPreviewComponent::letterbox ({ 10.0f, 30.0f, 380.0f, 290.0f }, 640, 480),
               juce::Rectangle<float> (10.0f, 32.5f, 380.0f, 285.0f));

    CameraPreviewComponent preview;
    preview.setSize (400, 330);
    preview.setFrame (solidImage (640, 480, juce::Colours::red), {}, true);
    const auto image = snapshotOf (preview);

    // Inside the drawn rectangle: the image; the bands above and below it inside the area: black.
    EXPECT_EQ (countPixels (image, { 11, 34, 378, 282 }, [] (juce::Colour c) { return ! isRed (c); }), 0);
    EXPECT_EQ (countPixels (image, { 10, 30, 380, 2 }, isRed), 0);
    EXPECT_EQ (countPixels (image, { 10, 318, 380, 2 }, isRed), 0);
    EXPECT_EQ (countPixels (image, { 0, 0, 400, 30 }, isRed), 0);

    // A tall image is letterboxed sideways instead.
    EXPECT_EQ (CameraPreviewComponent::letterbox ({ 10.0f, 30.0f, 380.0f, 290.0f }, 290, 580),
               juce::Rectangle<float> (127.5f, 30.0f, 145.0f, 290.0f));
    EXPECT_TRUE (CameraPreviewComponent::letterbox ({ 10.0f, 30.0f, 380.0f, 0.0f }, 640, 480).isEmpty());
}

TEST (CameraPreview, NothingOfTheImageWhileTrackingIsOff)
{
    CameraPreviewComponent preview;
    preview.setSize (400, 330);
    preview.setFrame (solidImage (640, 480, juce::Colours::red), centredFace(), false);

    const auto image = snapshotOf (preview);
    EXPECT_EQ (countPixels (image, image.getBounds(), isRed), 0);
    EXPECT_EQ (overlayPixels (image), 0);
    // The old frame is still held, for when tracking comes back.
    EXPECT_TRUE (preview.getImage().isValid());
}

TEST (CameraPreview, OverlayOnlyWhenAFaceIsVisible)
{
    CameraPreviewComponent preview;
    preview.setSize (400, 330);
    const auto frame = solidImage (640, 480, juce::Colours::grey);

    auto overlay = centredFace();
    preview.setFrame (frame, overlay, true);
    EXPECT_GT (overlayPixels (snapshotOf (preview)), 100);

    overlay.faceVisible = false;
    preview.setFrame (frame, overlay, true);
    EXPECT_EQ (overlayPixels (snapshotOf (preview)), 0);

    // Waiting for the first frame: no image, so no overlay even with a face reported.
    CameraPreviewComponent waiting;
    waiting.setSize (400, 330);
    waiting.setFrame ({}, centredFace(), true);
    EXPECT_EQ (overlayPixels (snapshotOf (waiting)), 0);
}

TEST (CameraPreview, MarkerSizeStaysBetweenFourAndElevenPixels)
{
    EXPECT_FLOAT_EQ (CameraPreviewComponent::markerSize (100.0f, 60.0f), 4.0f);
    EXPECT_FLOAT_EQ (CameraPreviewComponent::markerSize (200.0f, 180.0f), 8.1f);
    EXPECT_FLOAT_EQ (CameraPreviewComponent::markerSize (300.0f, 300.0f), 11.0f);
}

TEST (CameraPreview, RepaintsOnlyForANewFrameOrOverlay)
{
    CameraPreviewComponent preview;
    auto frame = solidImage (64, 48, juce::Colours::grey);
    auto overlay = centredFace();

    EXPECT_TRUE (preview.setFrame (frame, overlay, true));
    EXPECT_FALSE (preview.setFrame (frame, overlay, true)); // the tracker still holds the same frame
    const juce::Image sameFrame = frame;                    // another reference to the same pixels
    EXPECT_FALSE (preview.setFrame (sameFrame, overlay, true));

    EXPECT_TRUE (preview.setFrame (solidImage (64, 48, juce::Colours::grey), overlay, true)); // a new frame, even if alike
    overlay.noseX += 0.01f;
    EXPECT_TRUE (preview.setFrame (preview.getImage(), overlay, true));
    EXPECT_TRUE (preview.setFrame (preview.getImage(), overlay, false));
    EXPECT_FALSE (preview.setFrame (preview.getImage(), overlay, false)); // tracking off: idle ticks draw nothing
}

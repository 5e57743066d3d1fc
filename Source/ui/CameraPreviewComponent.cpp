/*
 * Paints the tracker's latest frame letterboxed in a black area under a title, or a status line
 * when tracking is off or no frame has come, and draws a stylised face over the image. setFrame
 * stores the image, overlay and flag that paint reads, and asks for a repaint only when one of
 * them differs. paint computes the image area, letterboxes the frame into it, and hands the drawn
 * rectangle to paintOverlay. paintOverlay treats the overlay's coordinates as fractions of that
 * rectangle. The geometry lives in static helpers, so it can be computed without a component.
 */
#include "CameraPreviewComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"
#include "HdrPaint.h"

namespace arv
{
CameraPreviewComponent::CameraPreviewComponent() = default;
CameraPreviewComponent::~CameraPreviewComponent() = default;

// Leaves a 10-unit margin on every side, then takes up to 20 units for the title. For example, 300
// x 200 gives innerHeight 180 and title 20, so the area is (10, 30, 280, 160). Below 20 high, the
// area is empty.
juce::Rectangle<float> CameraPreviewComponent::imageAreaFor (float width, float height) noexcept
{
    const auto innerHeight = juce::jmax (height - 20.0f, 0.0f);
    const auto title = juce::jmin (innerHeight, 20.0f);
    return { 10.0f, 10.0f + title, juce::jmax (width - 20.0f, 0.0f), innerHeight - title };
}

// Takes the smaller axis scale so the whole image fits. For example, a 640 x 480 image in a 400 x
// 400 area gives scale 0.625 and a 400 x 300 result, moved down 50 to centre it.
juce::Rectangle<float> CameraPreviewComponent::letterbox (juce::Rectangle<float> area, int imageWidth, int imageHeight) noexcept
{
    if (imageWidth <= 0 || imageHeight <= 0 || area.isEmpty())
        return {};

    const auto scale = juce::jmin (area.getHeight() / (float) imageHeight, area.getWidth() / (float) imageWidth);
    const auto w = scale * (float) imageWidth;
    const auto h = scale * (float) imageHeight;
    return { area.getWidth() * 0.5f + area.getX() - w * 0.5f, area.getHeight() * 0.5f + area.getY() - h * 0.5f, w, h };
}

// Takes 4.5% of the smaller box side, kept within 4..11. A 120 x 160 box gives 5.4, and a 60-wide
// box gives 2.7, which is raised to 4.
float CameraPreviewComponent::markerSize (float faceBoxWidth, float faceBoxHeight) noexcept
{
    return juce::jlimit (4.0f, 11.0f, juce::jmin (faceBoxWidth, faceBoxHeight) * 0.045f);
}

// Compares the flag and each listed coordinate exactly, so even the smallest landmark movement
// counts as a change and causes a repaint.
bool CameraPreviewComponent::sameOverlay (const FaceOverlay& a, const FaceOverlay& b) noexcept
{
    return a.faceVisible == b.faceVisible && a.faceCentreX == b.faceCentreX && a.faceCentreY == b.faceCentreY &&
           a.faceWidth == b.faceWidth && a.faceHeight == b.faceHeight && a.rightEyeX == b.rightEyeX && a.rightEyeY == b.rightEyeY &&
           a.leftEyeX == b.leftEyeX && a.leftEyeY == b.leftEyeY && a.noseX == b.noseX && a.noseY == b.noseY && a.mouthX == b.mouthX &&
           a.mouthY == b.mouthY;
}

// The change test runs before the swap, because afterwards image and newImage hold each other's
// data; its result decides the repaint and is returned.
bool CameraPreviewComponent::setFrame (juce::Image newImage, const FaceOverlay& newOverlay, bool newTrackingOn)
{
    // The capture thread makes a new image for every frame, so a new frame is new pixel data; the
    // same pixel data is the frame already shown.
    const auto changed =
        newImage.getPixelData() != image.getPixelData() || newTrackingOn != trackingOn || ! sameOverlay (newOverlay, overlay);

    std::swap (image, newImage);
    overlay = newOverlay;
    trackingOn = newTrackingOn;
    newImage = {}; // the previous frame goes here, after the swap

    if (changed)
        repaint();
    return changed;
}

// Draws in layers: the panel and its outline, the black area, then the frame or a status text,
// then the title, and last the overlay on top.
void CameraPreviewComponent::paint (juce::Graphics& g)
{
    const auto width = (float) getWidth();
    const auto height = (float) getHeight();

    g.setColour (palette::colour (11));
    g.fillRoundedRectangle ({ 0.0f, 0.0f, width, height }, 7.0f);
    g.setColour (palette::colour (2));
    // The half-unit inset puts the 1-unit stroke inside the component's edges.
    g.drawRoundedRectangle ({ 0.5f, 0.5f, juce::jmax (width - 1.0f, 0.0f), juce::jmax (height - 1.0f, 0.0f) }, 7.0f, 1.0f);

    const auto area = imageAreaFor (width, height);
    g.setColour (juce::Colours::black);
    g.fillRect (area);

    juce::Rectangle<float> drawn;
    // drawn stays empty unless a frame is drawn, and that empty rectangle later keeps the overlay
    // from being painted.
    if (trackingOn && image.isValid())
    {
        drawn = letterbox (area, image.getWidth(), image.getHeight());
        juce::Graphics::ScopedSaveState state (g);
        // The saved state limits this clip to the block, keeping the stretched image within the
        // black area.
        g.reduceClipRegion (area.toNearestInt());
        g.drawImage (image, drawn, juce::RectanglePlacement::stretchToFit);
    }
    else
    {
        g.setColour (palette::colour (4));
        g.setFont (fonts::plain (14.0f));
        g.drawText (trackingOn ? "Waiting for camera frame..." : "Tracking is off", area, juce::Justification::centred, true);
    }

    g.setColour (palette::colour (1));
    g.setFont (fonts::bold (12.0f));
    // The title strip is at most 24 high and inset 8 at each side, drawn over the top margin and
    // the title space that imageAreaFor leaves.
    g.drawText ("Camera Preview",
                juce::Rectangle<int> (8, 0, juce::jmax (getWidth() - 16, 0), juce::jmax (juce::jmin (getHeight(), 24), 0)),
                juce::Justification::centredLeft, true);

    if (trackingOn && overlay.faceVisible && drawn.getWidth() > 0.0f && drawn.getHeight() > 0.0f)
        paintOverlay (g, drawn);
}

// Builds one path for the oval, eyes, nose and mouth, and strokes it four times from widest to
// thinnest. The order is dark shadow, faint accent, accent line, then a brighter core, each pass
// drawn over the last.
void CameraPreviewComponent::paintOverlay (juce::Graphics& g, juce::Rectangle<float> drawn) const
{
    // u and v are fractions of the drawn image, so (0.5, 0.5) lands at its centre.
    const auto map = [drawn] (float u, float v)
    { return juce::Point<float> (drawn.getX() + u * drawn.getWidth(), drawn.getY() + v * drawn.getHeight()); };

    const auto faceCentre = map (overlay.faceCentreX, overlay.faceCentreY);
    const auto boxWidth = drawn.getWidth() * overlay.faceWidth;
    const auto boxHeight = drawn.getHeight() * overlay.faceHeight;
    // Markers scale with the face box as shown on screen, so they follow the preview's size within
    // 4..11.
    const auto m = markerSize (boxWidth, boxHeight);

    const auto rightEye = map (overlay.rightEyeX, overlay.rightEyeY);
    const auto leftEye = map (overlay.leftEyeX, overlay.leftEyeY);
    const auto nose = map (overlay.noseX, overlay.noseY);
    const auto mouth = map (overlay.mouthX, overlay.mouthY);

    juce::Path path;
    path.addEllipse (juce::Rectangle<float> (boxWidth, boxHeight).withCentre (faceCentre));
    // Each eye is an oval 1.8 markers wide and one marker high.
    for (auto eye : { rightEye, leftEye })
        path.addEllipse (juce::Rectangle<float> (1.8f * m, m).withCentre (eye));
    // An upward triangle with its apex 0.65 markers above the nose point and a base 1.1 markers
    // wide, 0.55 markers below it.
    path.addTriangle (nose.x, nose.y - 0.65f * m, nose.x - 0.55f * m, nose.y + 0.55f * m, nose.x + 0.55f * m, nose.y + 0.55f * m);
    // An open curve 2.9 markers wide whose control points sit 0.8 markers lower, so it bows
    // downward, because screen y grows down.
    path.startNewSubPath (mouth.x - 1.45f * m, mouth.y);
    path.cubicTo (mouth.x - 0.7f * m, mouth.y + 0.8f * m, mouth.x + 0.7f * m, mouth.y + 0.8f * m, mouth.x + 1.45f * m, mouth.y);

    juce::Graphics::ScopedSaveState state (g);
    // Clipping to the drawn image keeps the outlines out of the letterbox bars.
    g.reduceClipRegion (drawn.toNearestInt());

    const auto accent = palette::colour (10);
    const juce::PathStrokeType::JointStyle joint = juce::PathStrokeType::mitered;
    const juce::PathStrokeType::EndCapStyle cap = juce::PathStrokeType::butt;
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 166));
    g.strokePath (path, { 4.2f, joint, cap });
    g.setColour (withHdrAlpha (accent, 26, 251));
    g.strokePath (path, { 3.2f, joint, cap });
    g.setColour (withHdrAlpha (accent, 255, 249));
    g.strokePath (path, { 1.8f, joint, cap });
    g.setColour (withHdrAlpha (accent.brighter (0.14f), 209, 253));
    g.strokePath (path, { 0.6f, joint, cap });

    // Fixed-size dark discs, not scaled by the marker, go under the smaller dots and leave a
    // 1.2-unit dark ring around each.
    for (auto eye : { rightEye, leftEye })
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 184));
        g.fillEllipse (juce::Rectangle<float> (5.6f, 5.6f).withCentre (eye));
    }
    for (auto eye : { rightEye, leftEye })
    {
        g.setColour (withHdrAlpha (palette::colour (12), 255, 254));
        g.fillEllipse (juce::Rectangle<float> (3.2f, 3.2f).withCentre (eye));
    }
}
} // namespace arv

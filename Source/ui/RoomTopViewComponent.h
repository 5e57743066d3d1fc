#pragma once

#include "engine/SpeakerLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <vector>

namespace arv
{
/** One speaker as the top view shows it. A disabled speaker has no icon and no label. */
struct TopViewSpeaker
{
    Vec3 position;
    juce::String label;
    bool isLfe = false;
    bool enabled = true;
};

/**
    The plan view of the room: the box seen from above with the front wall at the top, a grid, the
    reference listener, the head turned by the tracked yaw, and a loudspeaker icon per speaker with
    a label placed so that labels do not cover each other or other icons. With editing on, a
    speaker is dragged across the floor plan, or with Shift along the line from the listener
    through it, and its new position is reported once, on release, and only when it moved.

    Everything runs on the message thread.
*/
class RoomTopViewComponent : public juce::Component
{
public:
    static constexpr int maxSpeakers = 64;

    /** Message thread: once when a drag that moved a speaker ends. */
    std::function<void (int index, Vec3 position)> onSpeakerMoved;
    /** Message thread: when a speaker is picked (left) or its label right-clicked. */
    std::function<void (int index)> onSpeakerSelected;
    /** Message thread: a right click on a speaker's label asks for the speaker's input menu. */
    std::function<void (int index, juce::Point<int> screenPosition)> onSpeakerMenuRequested;

    /** Between room metres and component pixels, for one component size and room. */
    struct ViewTransform
    {
        RoomBox box;
        float roomX = 0.0f, roomY = 0.0f, roomWidth = 0.0f, roomHeight = 0.0f;
        float scale = 0.0f; // pixels per metre

        static ViewTransform forSize (int width, int height, const RoomBox& box) noexcept;

        juce::Rectangle<float> roomRectangle() const noexcept { return { roomX, roomY, roomWidth, roomHeight }; }
        /** +y (the front) points up. */
        juce::Point<float> roomToScreen (float x, float y) const noexcept;
        juce::Point<float> roomToScreen (const Vec3& p) const noexcept { return roomToScreen (p.x, p.y); }
        /** The room point under a pixel with the given height, x and y clamped into the room. */
        Vec3 screenToRoom (juce::Point<float> point, float z) const noexcept;
    };

    /** One speaker's input to label placement. */
    struct LabelRequest
    {
        juce::Point<float> speaker; // icon centre, pixels
        int characters = 0;
        bool enabled = true;
    };

    RoomTopViewComponent();

    /** Any thread. Icon size factor for a component size: min(w, h) / 360 within 1.2..1.8. */
    static float iconScale (int width, int height) noexcept;

    /** Any thread. The label shown for a speaker: its input number (at least 1), a blank, its name. */
    static juce::String speakerLabelText (int inputChannel, const juce::String& name);

    /** Any thread. The rectangle around an icon that labels keep clear of. */
    static juce::Rectangle<float> iconAvoidRectangle (juce::Point<float> speaker, float k) noexcept;

    /**
        Any thread. Places every enabled speaker's label, in speaker order, near the speaker on the
        side away from the head: first the near candidates stacked sideways and outwards; when all
        of those are taken, the nearest free place in the label area. A label overlaps another
        (or another speaker's icon) only when the area has no free place left. Disabled speakers
        get an empty rectangle.
    */
    static std::vector<juce::Rectangle<float>> placeLabels (const std::vector<LabelRequest>& speakers, juce::Point<float> head, float k,
                                                            int width, int height, bool editable);

    /** Message thread. An invalid box draws the 5.3 x 7.5 x 3.5 m start box. Returns whether it repainted. */
    bool setRoomBox (const RoomBox& box);
    /** Message thread: the reference listener, origin of Shift drags. Returns whether it repainted. */
    bool setListenerPosition (const Vec3& position);

    /**
        Message thread, from the editor's refresh. The first 64 speakers of the layout, the head
        marker and the tracking flag. The speaker being dragged keeps the position the drag gave
        it; when the layout itself changed under a drag (another layout, another speaker count, a
        different speaker at the dragged index) the drag is cancelled without a report, so a
        release can never move a different speaker. Repaints only when something drawn changed;
        returns whether it repainted.
    */
    bool setSpeakers (const SpeakerLayout& layout, const Vec3& headPosition, float headYaw, bool trackingActive);

    /** Message thread. */
    void setEditable (bool shouldBeEditable);
    void setSpeakerMenuEnabled (bool enabled) noexcept { speakerMenuEnabled = enabled; }

    /** Message thread. */
    int getSpeakerCount() const noexcept { return speakerCount; }
    const TopViewSpeaker& getSpeaker (int index) const noexcept;
    int getDragIndex() const noexcept { return dragIndex; }
    bool isEditable() const noexcept { return editable; }
    RoomBox getRoomBox() const noexcept { return roomBox; }
    /** Where each label was drawn by the last paint (empty before the first). */
    juce::Rectangle<float> getLabelBounds (int index) const noexcept;
    /** The current transform and speaker icon centres, for the window's hit tests and tests. */
    ViewTransform getViewTransform() const noexcept { return ViewTransform::forSize (getWidth(), getHeight(), roomBox); }
    juce::Point<float> getSpeakerScreenPosition (int index) const noexcept;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    juce::MouseCursor getMouseCursor() override;
    void paint (juce::Graphics&) override;

private:
    int speakerNear (juce::Point<float> point, bool enabledOnly) const noexcept;
    void cancelDrag() noexcept;
    void paintSpeakerIcon (juce::Graphics&, juce::Point<float> p, juce::Point<float> head, juce::Colour c, float k) const;
    void paintLabel (juce::Graphics&, juce::Rectangle<float> r, const juce::String& text, juce::Colour c, float k) const;
    void paintHead (juce::Graphics&, juce::Point<float> head, float k) const;
    juce::Colour speakerColour (const TopViewSpeaker&) const noexcept;

    std::array<TopViewSpeaker, maxSpeakers> speakers;
    int speakerCount = 0;
    juce::String layoutName;
    Vec3 headPosition { 0.0f, 0.9f, 1.2f };
    Vec3 listenerPosition { 0.0f, 0.9f, 1.2f };
    float headYaw = 0.0f;
    bool trackingActive = false;
    bool editable = false;
    bool speakerMenuEnabled = true;
    RoomBox roomBox;
    int dragIndex = -1;
    Vec3 dragStartPosition;
    std::array<juce::Rectangle<float>, maxSpeakers> labelBounds;
    bool radialDragActive = false;
    Vec3 radialDirection;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoomTopViewComponent)
};
} // namespace arv

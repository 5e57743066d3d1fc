/*
 * Draws a plan view of the room and lets the user move speakers around in it. ViewTransform maps
 * room metres to pixels and back for the current size and box. paint uses it to draw the grid,
 * icons, listener and head, runs placeLabels over every speaker's icon centre, and records where
 * each label went in labelBounds. The mouse handlers hit-test against those label rectangles and
 * the icon centres, so their hit areas follow the last paint. setSpeakers refreshes the shown
 * speakers from a layout but leaves a dragged speaker where the drag put it. mouseUp reports the
 * drag through onSpeakerMoved only when the position's bits changed.
 */
#include "RoomTopViewComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"
#include "HdrPaint.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace arv
{
namespace
{
// The box drawn until a valid box is set, and again whenever setRoomBox is given an invalid one.
constexpr RoomBox startRoomBox { -2.65f, -3.75f, 0.0f, 2.65f, 3.75f, 3.5f };

bool sameBox (const RoomBox& a, const RoomBox& b) noexcept { return std::memcmp (&a, &b, sizeof (RoomBox)) == 0; }

/** Open rectangles intersect, and both have an area. */
bool overlaps (const juce::Rectangle<float>& a, const juce::Rectangle<float>& b) noexcept
{
    // The comparisons are strict, so rectangles that only share an edge do not overlap, and a
    // rectangle with no width or height never overlaps anything.
    return a.getWidth() > 0.0f && a.getHeight() > 0.0f && b.getWidth() > 0.0f && b.getHeight() > 0.0f && a.getX() < b.getRight() &&
           b.getX() < a.getRight() && a.getY() < b.getBottom() && b.getY() < a.getBottom();
}

float overlapArea (const juce::Rectangle<float>& a, const juce::Rectangle<float>& b) noexcept
{
    // Zero unless the two overlap; placeLabels sums this over all obstacles to rank candidates
    // when none of them is free.
    return overlaps (a, b) ? a.getIntersection (b).getWidth() * a.getIntersection (b).getHeight() : 0.0f;
}
} // namespace

//==============================================================================
RoomTopViewComponent::ViewTransform RoomTopViewComponent::ViewTransform::forSize (int width, int height, const RoomBox& box) noexcept
{
    // Keeps an 8 px margin on each side, a band of up to 14 px above the room and up to 7 px below
    // it, fits the room by its tighter axis and centres it in what is left. For example, 376 x 316
    // with the 5.3 x 7.5 m start box gives f = 360, b = 300 and a = 300 - 14 - 7 = 279. Then scale
    // = min(279 / 7.5, 360 / 5.3) = 37.2 px/m, which gives a 197.16 x 279 room at x 89.42, y 22.
    ViewTransform t;
    t.box = box;
    const auto ex = box.maxX - box.minX;
    const auto ey = box.maxY - box.minY;
    const auto f = (float) juce::jmax (0, width - 16);
    const auto b = (float) juce::jmax (0, height - 16);
    const auto title = juce::jmin (b, 14.0f);
    const auto a = b - title - juce::jmin (b - title, 7.0f);

    // A component smaller than the margins gives a zero extent and so a zero scale, which
    // screenToRoom checks for.
    t.scale = juce::jmin (a / ey, f / ex);
    t.roomWidth = t.scale * ex;
    t.roomHeight = t.scale * ey;
    t.roomX = 8.0f + f / 2.0f - t.roomWidth / 2.0f;
    t.roomY = 8.0f + title + a / 2.0f - t.roomHeight / 2.0f;
    return t;
}

juce::Point<float> RoomTopViewComponent::ViewTransform::roomToScreen (float x, float y) const noexcept
{
    // Flips y so that maxY lands on roomY, the top edge. With the transform from forSize's
    // example, room point (0, 0) maps to (89.42 + 2.65 * 37.2, 22 + 279 - 3.75 * 37.2) = (188,
    // 161.5), the room's centre.
    return { roomX + (x - box.minX) * scale, roomY + roomHeight - (y - box.minY) * scale };
}

Vec3 RoomTopViewComponent::ViewTransform::screenToRoom (juce::Point<float> point, float z) const noexcept
{
    // A room drawn with no size maps every pixel to its centre rather than dividing by zero.
    if (! (scale > 0.0f))
        return { 0.5f * (box.minX + box.maxX), 0.5f * (box.minY + box.maxY), z };

    // Inverts roomToScreen. The clamp keeps a pointer dragged outside the drawn room on the
    // nearest edge of the box, and z passes through untouched.
    const auto x = (point.x - roomX) / scale + box.minX;
    const auto y = (roomY + roomHeight - point.y) / scale + box.minY;
    return { juce::jlimit (box.minX, box.maxX, x), juce::jlimit (box.minY, box.maxY, y), z };
}

//==============================================================================
RoomTopViewComponent::RoomTopViewComponent()
    : roomBox (startRoomBox)
{
}

float RoomTopViewComponent::iconScale (int width, int height) noexcept
{
    // A 540 x 700 component gives 540 / 360 = 1.5. Anything under 432 px on the short side gets
    // 1.2, and anything over 648 px gets 1.8.
    return juce::jlimit (1.2f, 1.8f, (float) juce::jmin (width, height) / 360.0f);
}

juce::String RoomTopViewComponent::speakerLabelText (int inputChannel, const juce::String& name)
{
    // Shows the zero-based channel counted from one; a negative channel still shows 1, so channel
    // 0 and channel -3 both read as 1 followed by the name.
    return juce::String (juce::jmax (1, inputChannel + 1)) + " " + name;
}

juce::Rectangle<float> RoomTopViewComponent::iconAvoidRectangle (juce::Point<float> speaker, float k) noexcept
{
    // Uses the same 9.5k x 11.5k body that paintSpeakerIcon draws, grown by 2 px on every side, so
    // the two must be kept in step. At k = 1.5 the body is 14.25 x 17.25 and the rectangle 18.25 x
    // 21.25.
    const auto w = 9.5f * k;
    const auto h = 11.5f * k;
    return { speaker.x - w / 2.0f - 2.0f, speaker.y - h / 2.0f - 2.0f, w + 4.0f, h + 4.0f };
}

std::vector<juce::Rectangle<float>> RoomTopViewComponent::placeLabels (const std::vector<LabelRequest>& requests, juce::Point<float> head,
                                                                       float k, int width, int height, bool editable)
{
    std::vector<juce::Rectangle<float>> result (requests.size());

    // The label area leaves a 19 px band at the top, then 5 px more, and a bottom band of 17 px
    // when editable (where paint draws the hint) or 3 px otherwise. Each band shrinks to fit a
    // tiny component. At height 316 and editable: q = 306, yMin = 24, usable = 287 - 17 = 270,
    // yMax = 294.
    const auto q = (float) juce::jmax (0, height - 10);
    const auto titleBand = juce::jmin (q, 19.0f);
    const auto yMin = titleBand + 5.0f;
    const auto usable = (q - titleBand) - juce::jmin (q - titleBand, editable ? 17.0f : 3.0f);
    const auto yMax = yMin + usable;
    const auto xMin = 5.0f;
    // Five pixels in from either side: xMax is width - 5 once width reaches 10.
    const auto xMax = (float) juce::jmax (0, width - 10) + 5.0f;
    // Capped at 15 px, so at k = 1.5 a label is 15 rather than 15.75 px tall.
    const auto labelHeight = juce::jmin (10.5f * k, 15.0f);

    std::vector<juce::Rectangle<float>> blocked; // placed labels grown by 2, other icons grown by 1
    blocked.reserve (requests.size() * 2);

    for (size_t i = 0; i < requests.size(); ++i)
    {
        const auto& request = requests[i];
        if (! request.enabled)
            continue;

        // Width comes from the character count: 6 characters give 6.4 * 6 + 13 = 51.4 px, 2 give
        // 25.8 raised to 40, and 10 give 77 cut to 76.
        const auto labelWidth = juce::jlimit (40.0f, 76.0f, 6.4f * (float) request.characters + 13.0f);
        const auto clampTopLeft = [&] (float x, float y)
        {
            // Pulls the top-left corner back from the far edge first, then up to the near edge.
            x = x > xMax - labelWidth ? xMax - labelWidth : (x < xMin ? xMin : x);
            y = y > yMax - labelHeight ? yMax - labelHeight : (y < yMin ? yMin : y);
            return juce::Rectangle<float> (x, y, labelWidth, labelHeight);
        };

        // What this label must keep clear of: labels placed so far and every other speaker's icon.
        auto obstacles = blocked;
        // The speaker's own icon is not an obstacle; only the anchor's offset keeps the first
        // candidate off it. The extra 1 px on top of iconAvoidRectangle's margin keeps labels a
        // little further from the other icons.
        for (size_t j = 0; j < requests.size(); ++j)
            if (j != i && requests[j].enabled)
                obstacles.push_back (iconAvoidRectangle (requests[j].speaker, k).expanded (1.0f));

        const auto collides = [&obstacles] (const juce::Rectangle<float>& r)
        {
            for (const auto& o : obstacles)
                if (overlaps (r, o))
                    return true;
            return false;
        };

        const auto offset = request.speaker - head;
        // The floor stops a speaker drawn exactly on the head from dividing by zero. Its offset
        // and unit vector are then zero, and the anchor falls on the speaker itself.
        const auto distance = juce::jmax (std::hypot (offset.x, offset.y), 0.001f);
        const auto ux = offset.x / distance, uy = offset.y / distance;
        // Pushed outward from the head past the icon: at k = 1.5 with a 15 px label the anchor
        // sits 7.5 + 12 + 5 = 24.5 px beyond the icon centre.
        const auto anchor = request.speaker + juce::Point<float> (ux, uy) * (labelHeight / 2.0f + 8.0f * k + 5.0f);

        const auto candidate = [&] (int n)
        {
            // Candidates alternate sides of the anchor across the head-to-speaker line and step 7
            // px further out every eight candidates. For n = 0, 1, 2, 3, 4 the lateral steps are
            // 0, +1, -1, +2, -2 label heights plus 3 px. n = 8 is -4 steps and 7 px out, and n =
            // 23 is +12 steps and 14 px out.
            const auto side = n == 0 ? 0 : (n % 2 == 1 ? 1 : -1);
            const auto lateral = (float) ((n + 1) / 2 * side) * (labelHeight + 3.0f);
            const auto radial = (float) (n / 8) * 7.0f;
            // (-uy, ux) is perpendicular to the outward direction. The label is centred on the
            // offset point and then clamped into the area.
            return clampTopLeft (anchor.x - lateral * uy + radial * ux - labelWidth / 2.0f,
                                 anchor.y + lateral * ux + radial * uy - labelHeight / 2.0f);
        };

        juce::Rectangle<float> chosen;
        bool found = false;
        // The first free candidate of the 24 wins, so a label stays as close to its speaker as the
        // crowd allows.
        for (int n = 0; n < 24 && ! found; ++n)
        {
            chosen = candidate (n);
            found = ! collides (chosen);
        }

        if (! found)
        {
            // Crowded: the near candidates are all taken (many speakers on one wall, or labels
            // pushed together by the edges). Take the free place nearest the anchor instead of
            // drawing over another label.
            const auto centreOffset = juce::Point<float> (labelWidth, labelHeight) / 2.0f;
            auto bestDistance = std::numeric_limits<float>::max();
            // Scans the whole area in 2 px steps. The 0.01 keeps the last row and column, at
            // exactly yMax - labelHeight and xMax - labelWidth, despite the float rounding of the
            // repeated additions. The cost grows with the area times the obstacle count, and this
            // runs only when all 24 candidates collide.
            for (auto y = yMin; y <= yMax - labelHeight + 0.01f; y += 2.0f)
                for (auto x = xMin; x <= xMax - labelWidth + 0.01f; x += 2.0f)
                {
                    const juce::Rectangle<float> r (x, y, labelWidth, labelHeight);
                    const auto d = (r.getTopLeft() + centreOffset).getDistanceSquaredFrom (anchor);
                    // The distance test skips the collision check for every place no nearer than
                    // the best so far. Of equally near places, the first one scanned stays,
                    // scanning top row first and left to right.
                    if (d < bestDistance && ! collides (r))
                    {
                        bestDistance = d;
                        chosen = r;
                        found = true;
                    }
                }
        }

        if (! found)
        {
            // No free place at all: the near candidate that covers the least.
            auto leastCover = std::numeric_limits<float>::max();
            // Overlap is summed, so a candidate lying on two overlapping obstacles counts the
            // shared part twice. The test is strict, so on equal cover the earliest candidate
            // stays.
            for (int n = 0; n < 24; ++n)
            {
                const auto r = candidate (n);
                auto cover = 0.0f;
                for (const auto& o : obstacles)
                    cover += overlapArea (r, o);
                if (cover < leastCover)
                {
                    leastCover = cover;
                    chosen = r;
                }
            }
        }

        result[i] = chosen;
        // Grown by 2 px so the next labels keep a gap from this one; a disabled request adds
        // nothing and keeps its empty rectangle.
        blocked.push_back (chosen.expanded (2.0f));
    }

    return result;
}

//==============================================================================
bool RoomTopViewComponent::setRoomBox (const RoomBox& box)
{
    const auto next = isValidRoomBox (box) ? box : startRoomBox;
    // Compared after the substitution, so passing another invalid box while the start box is shown
    // repaints nothing.
    if (sameBox (next, roomBox))
        return false;

    roomBox = next;
    repaint();
    return true;
}

bool RoomTopViewComponent::setListenerPosition (const Vec3& position)
{
    // A bitwise comparison, like sameBox: an unchanged position neither repaints nor reports a
    // change.
    if (position.sameBits (listenerPosition))
        return false;

    listenerPosition = position;
    repaint();
    return true;
}

bool RoomTopViewComponent::setSpeakers (const SpeakerLayout& layout, const Vec3& newHeadPosition, float newHeadYaw, bool newTrackingActive)
{
    // Speakers past maxSpeakers are not shown. Entries above the new count keep their old data but
    // are neither drawn nor hit-tested, since every loop stops at speakerCount.
    const auto newCount = juce::jmin ((int) layout.speakers.size(), (int) maxSpeakers);

    if (dragIndex >= 0)
    {
        // The short-circuit checks dragIndex < newCount before indexing the layout. The comparison
        // uses the full label text, so a speaker that is renamed or moved to another input also
        // counts as a different speaker.
        const auto sameSpeaker = dragIndex < newCount && juce::String (layout.name) == layoutName && newCount == speakerCount &&
                                 speakerLabelText (layout.speakers[(size_t) dragIndex].inputChannel,
                                                   layout.speakers[(size_t) dragIndex].label) == speakers[(size_t) dragIndex].label;
        // Cancelled before the loop, so the loop then also overwrites the formerly dragged speaker
        // with the layout's position.
        if (! sameSpeaker)
            cancelDrag();
    }

    // The layout name is left out because it is not drawn, so a rename alone repaints nothing.
    auto changed = newCount != speakerCount || ! newHeadPosition.sameBits (headPosition) || newHeadYaw != headYaw ||
                   newTrackingActive != trackingActive;

    layoutName = layout.name;
    speakerCount = newCount;
    for (int i = 0; i < speakerCount; ++i)
    {
        const auto& source = layout.speakers[(size_t) i];
        auto& shown = speakers[(size_t) i];
        const auto label = speakerLabelText (source.inputChannel, source.label);

        // The dragged speaker keeps the position the drag gave it; otherwise every refresh during
        // a drag would snap it back to the layout's position.
        if (i != dragIndex && ! source.position.sameBits (shown.position))
        {
            shown.position = source.position;
            changed = true;
        }
        if (label != shown.label || source.isLfe != shown.isLfe || source.enabled != shown.enabled)
        {
            shown.label = label;
            shown.isLfe = source.isLfe;
            shown.enabled = source.enabled;
            changed = true;
        }
    }

    headPosition = newHeadPosition;
    headYaw = newHeadYaw;
    trackingActive = newTrackingActive;

    if (changed)
        repaint();
    return changed;
}

void RoomTopViewComponent::setEditable (bool shouldBeEditable)
{
    // Turning editing off mid-drag drops the drag without a report, because mouseUp then finds no
    // drag index.
    editable = shouldBeEditable;
    if (! editable)
        cancelDrag();
    updateMouseCursor();
}

const TopViewSpeaker& RoomTopViewComponent::getSpeaker (int index) const noexcept
{
    // Out-of-range indices get one shared default speaker instead of reading past the array.
    static const TopViewSpeaker none;
    return juce::isPositiveAndBelow (index, speakerCount) ? speakers[(size_t) index] : none;
}

juce::Rectangle<float> RoomTopViewComponent::getLabelBounds (int index) const noexcept
{
    // Checked against maxSpeakers rather than speakerCount; slots past the count or for disabled
    // speakers read as empty because paint clears every slot first.
    return juce::isPositiveAndBelow (index, (int) maxSpeakers) ? labelBounds[(size_t) index] : juce::Rectangle<float> {};
}

juce::Point<float> RoomTopViewComponent::getSpeakerScreenPosition (int index) const noexcept
{
    return getViewTransform().roomToScreen (getSpeaker (index).position);
}

void RoomTopViewComponent::cancelDrag() noexcept
{
    dragIndex = -1;
    // Also ends a Shift drag, so the next Shift drag captures its direction afresh.
    radialDragActive = false;
}

int RoomTopViewComponent::speakerNear (juce::Point<float> point, bool enabledOnly) const noexcept
{
    const auto transform = getViewTransform();
    // The pick radius scales with the icons: 18 px at k = 1.2 and 27 px at k = 1.8. The comparison
    // is strict, so a point exactly on the radius picks nothing, and of equally near speakers the
    // lowest index wins.
    const auto pickRadius = 15.0f * iconScale (getWidth(), getHeight());
    auto best = -1;
    auto bestDistance = pickRadius;

    for (int i = 0; i < speakerCount; ++i)
    {
        if (enabledOnly && ! speakers[(size_t) i].enabled)
            continue;
        const auto d = transform.roomToScreen (speakers[(size_t) i].position).getDistanceFrom (point);
        if (d < bestDistance)
        {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

//==============================================================================
void RoomTopViewComponent::mouseDown (const juce::MouseEvent& e)
{
    // Any drag left from an earlier press is dropped first, so a press that picks nothing leaves
    // dragIndex at -1.
    cancelDrag();
    if (! editable)
        return;

    // A right press never starts a drag and acts only on a label rectangle from the last paint; a
    // disabled speaker's rectangle is empty and contains no point.
    if (e.mods.isRightButtonDown())
    {
        if (! speakerMenuEnabled)
            return;

        for (int i = 0; i < speakerCount; ++i)
        {
            if (! labelBounds[(size_t) i].contains (e.position))
                continue;

            // The selection callback runs before the menu request.
            if (onSpeakerSelected)
                onSpeakerSelected (i);
            if (onSpeakerMenuRequested)
                onSpeakerMenuRequested (i, e.getScreenPosition());
            repaint();
            return;
        }
        return;
    }

    // A disabled speaker is neither drawn nor shown by the cursor, so it cannot be picked either.
    dragIndex = speakerNear (e.position, true);
    if (dragIndex < 0)
        return;

    // Kept so mouseUp can tell a click from a move.
    dragStartPosition = speakers[(size_t) dragIndex].position;
    if (onSpeakerSelected)
        onSpeakerSelected (dragIndex);

    // Shift at press time fixes the radial line from the listener through the speaker's current
    // position.
    if (e.mods.isShiftDown())
    {
        radialDirection = speakers[(size_t) dragIndex].position - listenerPosition;
        radialDragActive = true;
    }
    repaint();
}

void RoomTopViewComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (dragIndex < 0)
        return;

    auto& position = speakers[(size_t) dragIndex].position;
    // The room point under the pointer, clamped into the box, at the speaker's own height, so a
    // plain drag never changes z.
    const auto m = getViewTransform().screenToRoom (e.position, position.z);

    if (e.mods.isShiftDown())
    {
        // Shift pressed mid-drag captures the direction from wherever the speaker is now.
        if (! radialDragActive)
        {
            radialDirection = position - listenerPosition;
            radialDragActive = true;
        }

        const auto& d = radialDirection;
        const auto q = d.x * d.x + d.y * d.y;
        // A speaker on the listener in x and y has no direction to slide along, so it is put on
        // the listener, height included.
        if (q <= 1.0e-8f)
        {
            position = listenerPosition;
        }
        else
        {
            // Projects the pointer onto the ray from the listener along d in the floor plane; the
            // floor at 0 stops the speaker crossing to the far side of the listener. For example,
            // listener (0, 0.9) and speaker (0, 2.9) give d = (0, 2) and q = 4, and a pointer at
            // (1, 3.9) gives t = (1 * 0 + 3 * 2) / 4 = 1.5.
            const auto t = juce::jmax (0.0f, ((m.x - listenerPosition.x) * d.x + (m.y - listenerPosition.y) * d.y) / q);
            position = clampAlongRayToRoomBox (listenerPosition, d, t, roomBox);
        }
    }
    else
    {
        // Letting go of Shift ends the radial mode, so pressing it again starts from the speaker's
        // new position.
        radialDragActive = false;
        position = { m.x, m.y, position.z };
    }

    repaint();
}

void RoomTopViewComponent::mouseUp (const juce::MouseEvent&)
{
    const auto index = dragIndex;
    // Cleared before the callback runs, so a setSpeakers call made from the callback treats this
    // speaker like any other.
    cancelDrag();
    if (index < 0)
        return;

    // A click without movement is no edit: reporting it would make the processor detach the
    // speakers from their layout and clear every alignment delay.
    const auto position = speakers[(size_t) index].position;
    if (position.sameBits (dragStartPosition))
        return;

    if (onSpeakerMoved)
        onSpeakerMoved (index, position);
}

juce::MouseCursor RoomTopViewComponent::getMouseCursor()
{
    if (! editable)
        return juce::MouseCursor::NormalCursor;

    // An enabled speaker's label, as placed by the last paint, or its icon within the pick radius
    // shows the drag hand.
    const auto mouse = getMouseXYRelative().toFloat();
    for (int i = 0; i < speakerCount; ++i)
        if (speakers[(size_t) i].enabled && labelBounds[(size_t) i].contains (mouse))
            return juce::MouseCursor::DraggingHandCursor;

    if (speakerNear (mouse, true) >= 0)
        return juce::MouseCursor::DraggingHandCursor;

    return Component::getMouseCursor();
}

//==============================================================================
juce::Colour RoomTopViewComponent::speakerColour (const TopViewSpeaker& speaker) const noexcept
{
    // LFE is checked first, so an elevated LFE speaker still takes the LFE colour. A speaker more
    // than 0.35 m above the listener's height takes a colour of its own.
    if (speaker.isLfe)
        return palette::colour (9);
    if (speaker.position.z > listenerPosition.z + 0.35f)
        return palette::colour (5);
    return palette::colour (6);
}

void RoomTopViewComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto wf = (float) w, hf = (float) h;
    const auto transform = getViewTransform();
    const auto k = iconScale (w, h);
    const auto room = transform.roomRectangle();

    // Drawn back to front: panel, title and tracking flag, the room with its grid, icons, labels,
    // the listener cross, the head and, when editable, the hint in the bottom band that
    // placeLabels keeps free.
    g.setColour (palette::colour (7));
    g.fillRoundedRectangle ({ 0.0f, 0.0f, wf, hf }, 7.0f);
    g.setColour (palette::colour (2).withAlpha ((juce::uint8) 184));
    g.drawRoundedRectangle ({ 0.5f, 0.5f, wf - 1.0f, hf - 1.0f }, 7.0f, 0.8f);

    g.setColour (withHdrAlpha (palette::colour (6).brighter (0.12f), 255, 249));
    g.setFont (fonts::bold (12.5f));
    g.drawText ("Room Top View", juce::Rectangle<int> (6, 0, juce::jmax (0, w - 12), juce::jmin (h, 18)), juce::Justification::centredLeft,
                true);

    if (trackingActive)
    {
        const auto m = juce::jmin (w, 40);
        g.setColour (withHdrAlpha (palette::colour (12), 255, 247));
        g.setFont (fonts::plain (8.5f));
        g.drawText ("TRACK", juce::Rectangle<int> (w - m + 4, 0, juce::jmax (0, m - 8), juce::jmin (h, 18)),
                    juce::Justification::centredRight, false);
    }

    g.setColour (palette::colour (13).darker (0.08f));
    g.fillRect (room);
    g.setColour (palette::colour (2).brighter (0.18f));
    g.drawRect (room, 1.4f);

    g.setColour (palette::colour (14).withAlpha ((juce::uint8) 219));
    g.drawLine (room.getCentreX(), room.getY(), room.getCentreX(), room.getBottom(), 0.8f);
    g.drawLine (room.getX(), room.getCentreY(), room.getRight(), room.getCentreY(), 0.8f);

    // Eleven lines each way split the room into twelfths. The middle one (i = 6) is drawn stronger
    // over the centre lines, and positions are rounded to whole pixels so the 1 px lines stay
    // sharp.
    for (int i = 1; i <= 11; ++i)
    {
        g.setColour (palette::colour (14).withAlpha ((juce::uint8) (i == 6 ? 46 : 23)));
        const auto x = (float) juce::roundToInt (room.getX() + room.getWidth() * (float) i / 12.0f);
        const auto y = (float) juce::roundToInt (room.getY() + room.getHeight() * (float) i / 12.0f);
        g.fillRect (juce::Rectangle<float> (x, room.getY(), 1.0f, room.getHeight()));
        g.fillRect (juce::Rectangle<float> (room.getX(), y, room.getWidth(), 1.0f));
    }

    g.setColour (palette::colour (4));
    g.setFont (fonts::plain (7.5f));
    // FRONT goes above the top edge, where maxY is drawn, and BACK below the bottom edge.
    g.drawText ("FRONT", juce::Rectangle<float> (room.getX(), room.getY() - 10.0f, room.getWidth(), 9.0f), juce::Justification::centred,
                false);
    g.drawText ("BACK", juce::Rectangle<float> (room.getX(), room.getBottom() + 1.0f, room.getWidth(), 9.0f), juce::Justification::centred,
                false);

    // Cleared every paint so that disabled or removed speakers leave no stale hit area for the
    // mouse handlers.
    labelBounds.fill ({});
    const auto head = transform.roomToScreen (headPosition);

    // Every speaker gets a request, with disabled ones marked as such, so indices stay aligned
    // with speakers and labelBounds. Icons are painted in this first pass so the labels, painted
    // afterwards, sit on top of them.
    std::vector<LabelRequest> requests ((size_t) speakerCount);
    for (int i = 0; i < speakerCount; ++i)
    {
        const auto& speaker = speakers[(size_t) i];
        requests[(size_t) i] = { transform.roomToScreen (speaker.position), speaker.label.length(), speaker.enabled };
        if (speaker.enabled)
            paintSpeakerIcon (g, requests[(size_t) i].speaker, head, speakerColour (speaker), k);
    }

    const auto placed = placeLabels (requests, head, k, w, h, editable);
    for (int i = 0; i < speakerCount; ++i)
    {
        if (! speakers[(size_t) i].enabled)
            continue;
        labelBounds[(size_t) i] = placed[(size_t) i];
        paintLabel (g, placed[(size_t) i], speakers[(size_t) i].label, speakerColour (speakers[(size_t) i]), k);
    }

    const auto listener = transform.roomToScreen (listenerPosition);
    g.setColour (palette::colour (4).withAlpha ((juce::uint8) 140));
    g.drawEllipse (juce::Rectangle<float> (8.0f, 8.0f).withCentre (listener), 0.8f);
    g.drawLine (listener.x - 5.0f, listener.y, listener.x + 5.0f, listener.y, 0.7f);
    g.drawLine (listener.x, listener.y - 5.0f, listener.x, listener.y + 5.0f, 0.7f);

    paintHead (g, head, k);

    if (editable)
    {
        const auto band = juce::jmin (h, 16);
        g.setColour (palette::colour (4));
        g.setFont (fonts::plain (9.0f));
        g.drawText ("Drag a speaker; DSP updates on release", juce::Rectangle<int> (6, h - band, juce::jmax (0, w - 12), band),
                    juce::Justification::centredRight, true);
    }
}

void RoomTopViewComponent::paintSpeakerIcon (juce::Graphics& g, juce::Point<float> p, juce::Point<float> head, juce::Colour c,
                                             float k) const
{
    g.setColour (withHdrAlpha (c, 51, 252));
    // The line to the head goes first, so the icon body covers its end.
    g.drawLine (p.x, p.y, head.x, head.y, 0.7f);

    const auto bw = 9.5f * k, bh = 11.5f * k;
    const juce::Rectangle<float> body (p.x - bw / 2.0f, p.y - bh / 2.0f, bw, bh);

    // Three halo layers run from largest to smallest, then a dark rim 1.3 px out, then the body,
    // whose size must match iconAvoidRectangle.
    g.setColour (withHdrAlpha (c, 9, 250));
    g.fillRoundedRectangle (body.expanded (3.0f), 4.0f);
    g.setColour (withHdrAlpha (c, 26, 251));
    g.fillRoundedRectangle (body.expanded (2.0f), 3.5f);
    g.setColour (withHdrAlpha (c, 51, 252));
    g.fillRoundedRectangle (body.expanded (1.0f), 3.0f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 240));
    g.fillRoundedRectangle (body.expanded (1.3f), 2.4f);
    g.setColour (withHdrAlpha (c, 255, 246));
    g.fillRoundedRectangle (body, 2.0f);

    const auto d = 4.2f * k;
    g.setColour (palette::colour (11).withAlpha ((juce::uint8) 199));
    g.fillEllipse (p.x - d / 2.0f, p.y - d / 4.0f, d, d);
    g.setColour (withHdrAlpha (c.brighter (0.25f), 255, 254));
    g.fillEllipse (p.x - k, p.y - 3.7f * k, 2.0f * k, 2.0f * k);
}

void RoomTopViewComponent::paintLabel (juce::Graphics& g, juce::Rectangle<float> r, const juce::String& text, juce::Colour c, float k) const
{
    g.setColour (withHdrAlpha (c, 9, 250));
    g.fillRoundedRectangle (r.expanded (3.0f), 5.0f);
    g.setColour (withHdrAlpha (c, 26, 251));
    g.fillRoundedRectangle (r.expanded (2.0f), 4.5f);
    g.setColour (withHdrAlpha (c, 51, 252));
    g.fillRoundedRectangle (r.expanded (1.0f), 4.0f);
    g.setColour (palette::colour (11).withAlpha ((juce::uint8) 245));
    g.fillRoundedRectangle (r, 3.0f);

    g.setColour (withHdrAlpha (c, 255, 249));
    g.drawRoundedRectangle (r.reduced (0.4f), 3.0f, 0.8f);
    g.setFont (fonts::bold (juce::jmin (7.2f * k, 10.5f)));
    // The text is inset 3 px on each side and fitted on one line, squeezed to no less than 85%
    // width before it is cut short.
    const juce::Rectangle<int> textArea (juce::roundToInt (r.getX() + 3.0f), juce::roundToInt (r.getY()),
                                         juce::roundToInt (r.getWidth() - 6.0f), juce::roundToInt (r.getHeight()));
    g.drawFittedText (text, textArea, juce::Justification::centred, 1, 0.85f);
}

void RoomTopViewComponent::paintHead (juce::Graphics& g, juce::Point<float> head, float k) const
{
    const auto r = 7.5f * k;
    const auto headColour = trackingActive ? withHdrAlpha (palette::colour (12), 255, 247) : withHdrAlpha (palette::colour (1), 255, 248);

    g.setColour (palette::colour (11));
    g.fillEllipse (juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (head));
    g.setColour (headColour);
    g.drawEllipse (juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (head), 1.8f);
    g.fillEllipse (juce::Rectangle<float> (4.0f, 4.0f).withCentre ({ head.x - r, head.y }));
    g.fillEllipse (juce::Rectangle<float> (4.0f, 4.0f).withCentre ({ head.x + r, head.y }));

    juce::Path nose;
    // The arrow points to the top of the room, the front, at yaw 0. Screen y grows downward, so a
    // positive yaw in radians turns it toward +x: yaw = pi/2 puts the tip at (head.x + r + 11,
    // head.y).
    nose.addArrow ({ head, { head.x + (r + 11.0f) * std::sin (headYaw), head.y - (r + 11.0f) * std::cos (headYaw) } }, 1.6f, 5.0f, 5.0f);
    g.fillPath (nose);
}
} // namespace arv

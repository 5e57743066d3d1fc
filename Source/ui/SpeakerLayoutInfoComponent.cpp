/*
 * Shows the listener header and up to sixteen speaker triples, and edits one triple at a time in a
 * single TextEditor that moves between boxes. setLayout copies labels and positions from the
 * engine's layout, keeps the position under edit, and reports whether anything shown changed.
 * layoutBoxes places the boxes in rows that wrap at the panel's width. beginEdit records the shown
 * text and moves the editor over a box. commitEdit runs on Return, on focus loss or on a click
 * elsewhere: it closes the editor first, then parses the text against the stored position and
 * passes a changed result to onSpeakerEdited. editingIndex is the shared state, and -1 means no
 * edit is open.
 */
#include "SpeakerLayoutInfoComponent.h"

#include "ArvFonts.h"
#include "ArvPalette.h"

namespace arv
{
namespace
{
// Two decimals round every shown triple to centimetres, and commitEdit compares the typed text
// against this rounded form.
juce::String twoDecimals (float value) { return juce::String (value, 2); }
} // namespace

SpeakerLayoutInfoComponent::SpeakerLayoutInfoComponent()
{
    inlineEditor.setJustification (juce::Justification::centred);
    inlineEditor.setFont (fonts::plain (10.0f));
    // At most 20 characters of digits, signs, points, commas and spaces, which is room for three
    // short coordinates such as "-12.50, 3.25, 1.20" (18 characters).
    inlineEditor.setInputRestrictions (20, "-0123456789., ");
    inlineEditor.setSelectAllWhenFocused (true);
    inlineEditor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    // Return is followed by a focus loss when the editor hides, so commitEdit can run twice; its
    // guard makes the second call do nothing because the first already closed the edit.
    inlineEditor.onReturnKey = [this] { commitEdit(); };
    inlineEditor.onFocusLost = [this] { commitEdit(); };
    addChildComponent (inlineEditor);
}

SpeakerLayoutInfoComponent::~SpeakerLayoutInfoComponent()
{
    // Hiding a focused editor on the way out would commit through the callbacks into a half-destroyed panel.
    inlineEditor.onReturnKey = nullptr;
    inlineEditor.onFocusLost = nullptr;
}

juce::String SpeakerLayoutInfoComponent::formatTriple (const Vec3& position)
{
    return twoDecimals (position.x) + ", " + twoDecimals (position.y) + ", " + twoDecimals (position.z);
}

std::optional<Vec3> SpeakerLayoutInfoComponent::parseTriple (const juce::String& text, const Vec3& current)
{
    if (text.isEmpty())
        return std::nullopt;

    // Splits on every comma and keeps empty pieces: "1,,2" gives "1", "" and "2", and a trailing
    // comma adds an empty last token.
    juce::StringArray tokens;
    int start = 0;
    for (;;)
    {
        const auto comma = text.indexOfChar (start, ',');
        if (comma < 0)
        {
            tokens.add (text.substring (start));
            break;
        }
        tokens.add (text.substring (start, comma));
        start = comma + 1;
    }

    // Two or four coordinates are refused outright rather than padded or cut.
    if (tokens.size() != 3)
        return std::nullopt;

    const float previous[3] = { current.x, current.y, current.z };
    float values[3] {};
    for (int i = 0; i < 3; ++i)
    {
        const auto token = tokens[i].trim();
        // A left-out coordinate keeps its value: reading it as 0 would put the speaker on the floor
        // or onto the room's centre line.
        values[i] = token.isEmpty() ? previous[i] : token.getFloatValue();
    }

    return Vec3 { values[0], values[1], values[2] };
}

juce::String SpeakerLayoutInfoComponent::headerText (const Vec3& listener, const juce::String& name)
{
    return "Reference listener (m): (" + twoDecimals (listener.x) + ", " + twoDecimals (listener.y) + ", " + twoDecimals (listener.z) +
           ")" + "    Layout: " + name + "    | click coordinate triples to edit";
}

std::array<juce::Rectangle<float>, SpeakerLayoutInfoComponent::maxSpeakers>
SpeakerLayoutInfoComponent::layoutBoxes (int boxCount, int width, int height) noexcept
{
    std::array<juce::Rectangle<float>, maxSpeakers> result;
    const auto right = juce::jmax (6, width - 6);
    // Rows start at most 19 pixels down, below the header, or higher in a panel under 21 pixels
    // tall; the right edge keeps a 6-pixel margin.
    auto y = juce::jmin (juce::jmax (0, height - 4), 17) + 2;
    auto x = 39;

    // Each column is 126 pixels: a 33-pixel label, the 88-pixel box and a gap. At width 400 the
    // right edge is 394, so boxes start at x 39, 165 and 291, and the fourth (417 + 88 > 394)
    // opens a second row 19 pixels lower.
    for (int j = 0; j < juce::jlimit (0, (int) maxSpeakers, boxCount); ++j)
    {
        // The first box of a row is never wrapped, so a panel too narrow for one box still places
        // one box per row.
        if (x + 88 > right && x != 39)
        {
            y += 19;
            x = 39;
        }
        result[(size_t) j] = juce::Rectangle<int> (x, y, 88, 18).toFloat();
        x += 126;
    }
    return result;
}

bool SpeakerLayoutInfoComponent::setLayout (const SpeakerLayout& layout, const Vec3& newListenerPosition)
{
    // Speakers past the sixteenth are not shown or editable.
    const auto newCount = juce::jmin ((int) layout.speakers.size(), (int) maxSpeakers);
    const auto editingBefore = editingIndex;

    // The edit belongs to one speaker: when it is gone, or another speaker now stands at its index
    // (a new layout), committing the typed text would move the wrong speaker.
    if (editingIndex >= 0 &&
        (editingIndex >= newCount || labels[(size_t) editingIndex] != juce::String (layout.speakers[(size_t) editingIndex].label)))
        closeEditor();

    // Cancelling an edit counts as a change, since the triple must be drawn again where the editor
    // was.
    auto changed = editingIndex != editingBefore || newCount != count || ! newListenerPosition.sameBits (listenerPosition) ||
                   layoutName != juce::String (layout.name);

    listenerPosition = newListenerPosition;
    layoutName = layout.name;
    count = newCount;

    for (int i = 0; i < count; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        const juce::String label (speaker.label);
        if (label != labels[(size_t) i])
        {
            labels[(size_t) i] = label;
            changed = true;
        }
        // The edited speaker's stored position stays as it was, so commitEdit parses against the
        // value the edit started from.
        if (i != editingIndex && ! speaker.position.sameBits (positions[(size_t) i]))
        {
            positions[(size_t) i] = speaker.position;
            changed = true;
        }
    }

    // A changed count or panel size moves boxes, which also needs a repaint.
    const auto previousBoxes = boxes;
    updateLayout();
    changed = changed || previousBoxes != boxes;
    if (changed)
        repaint();
    return changed;
}

Vec3 SpeakerLayoutInfoComponent::getPosition (int index) const noexcept
{
    // An index outside the shown speakers gives a default Vec3.
    return juce::isPositiveAndBelow (index, count) ? positions[(size_t) index] : Vec3 {};
}

juce::Rectangle<float> SpeakerLayoutInfoComponent::getBoxBounds (int index) const noexcept
{
    // Bounded by the array rather than the count: boxes past the count are the empty rectangles
    // layoutBoxes leaves.
    return juce::isPositiveAndBelow (index, (int) maxSpeakers) ? boxes[(size_t) index] : juce::Rectangle<float> {};
}

void SpeakerLayoutInfoComponent::updateLayout()
{
    boxes = layoutBoxes (count, getWidth(), getHeight());
    // The open editor follows its box when the panel is resized or the count changes.
    if (juce::isPositiveAndBelow (editingIndex, count))
        inlineEditor.setBounds (boxes[(size_t) editingIndex].toNearestInt());
}

void SpeakerLayoutInfoComponent::beginEdit (int index)
{
    if (! juce::isPositiveAndBelow (index, count))
        return;

    editingIndex = index;
    // The exact text shown at the start is kept, so commitEdit can tell an untouched edit from a
    // real one.
    textAtEditStart = formatTriple (positions[(size_t) index]);
    inlineEditor.setText (textAtEditStart, false);
    inlineEditor.setBounds (boxes[(size_t) index].toNearestInt());
    inlineEditor.setVisible (true);
    inlineEditor.toFront (false);
    // Focus comes before the selection, so the first keystroke replaces the whole triple.
    inlineEditor.grabKeyboardFocus();
    inlineEditor.selectAll();
    repaint();
}

void SpeakerLayoutInfoComponent::commitEdit()
{
    if (! juce::isPositiveAndBelow (editingIndex, count))
        return;

    // The index is copied first because closeEditor resets editingIndex to -1.
    const auto index = editingIndex;
    const auto text = inlineEditor.getText();
    // Closed before reporting: hiding the editor can call back here through its focus loss.
    closeEditor();

    // The shown text is rounded to centimetres; committing it untouched would move the speaker by
    // the rounding and, through the processor, drop every speaker's alignment.
    if (text == textAtEditStart)
        return;

    // Blank coordinates keep the stored values, and a result identical to the stored position is
    // not reported.
    const auto parsed = parseTriple (text, positions[(size_t) index]);
    if (! parsed.has_value() || parsed->sameBits (positions[(size_t) index]))
        return;

    positions[(size_t) index] = *parsed;
    repaint();
    if (onSpeakerEdited)
        onSpeakerEdited (index, *parsed);
}

void SpeakerLayoutInfoComponent::closeEditor()
{
    // editingIndex is cleared before the editor is hidden, so a focus-loss callback triggered by
    // hiding finds no edit and returns at once.
    editingIndex = -1;
    inlineEditor.setVisible (false);
    repaint();
}

void SpeakerLayoutInfoComponent::mouseDown (const juce::MouseEvent& e)
{
    for (int j = 0; j < count; ++j)
    {
        if (! boxes[(size_t) j].contains (e.position))
            continue;

        // Clicking another box commits the open edit first, so moving from box to box keeps what
        // was typed.
        if (editingIndex >= 0 && editingIndex != j)
            commitEdit();
        beginEdit (j);
        return;
    }

    // A click on the panel outside every box commits and closes the open edit.
    if (editingIndex >= 0)
        commitEdit();
}

void SpeakerLayoutInfoComponent::resized() { updateLayout(); }

void SpeakerLayoutInfoComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto bounds = getLocalBounds().toFloat();

    g.setColour (palette::colour (7));
    g.fillRoundedRectangle (bounds, 6.0f);
    g.setColour (palette::colour (2).withAlpha ((juce::uint8) 158));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 6.0f, 1.0f);

    g.setColour (palette::colour (4));
    g.setFont (fonts::plain (10.0f));
    // The header takes the top 16 pixels, inset 6 pixels on each side, and is cut with an ellipsis
    // when too long.
    g.drawText (headerText (listenerPosition, layoutName),
                juce::Rectangle<int> (6, 0, juce::jmax (0, w - 12), juce::jmax (0, juce::jmin (h, 16))), juce::Justification::centredLeft,
                true);

    for (int i = 0; i < count; ++i)
    {
        const auto box = boxes[(size_t) i];
        g.setColour (palette::colour (1));
        g.setFont (fonts::bold (10.0f));
        // The label sits right-aligned in the 33 pixels left of its box and is drawn even while
        // that box is being edited.
        g.drawText (labels[(size_t) i] + ":", juce::Rectangle<float> (box.getX() - 33.0f, box.getY(), 33.0f, box.getHeight()),
                    juce::Justification::centredRight, false);

        // The open editor covers this box, so its triple is not drawn underneath.
        if (i == editingIndex)
            continue;

        g.setColour (palette::colour (4));
        g.setFont (fonts::plain (10.0f));
        g.drawText (formatTriple (positions[(size_t) i]), box, juce::Justification::centred, false);
    }
}
} // namespace arv

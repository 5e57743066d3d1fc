#pragma once

#include "engine/SpeakerLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <optional>

namespace arv
{
/**
    A compact panel with the reference listener, the layout's name and the room coordinates of up
    to sixteen speakers as (x, y, z) triples. Clicking a triple opens an inline editor over it;
    Return or leaving the editor commits a well-formed, changed triple as the speaker's new
    position through onSpeakerEdited.

    Everything runs on the message thread.
*/
class SpeakerLayoutInfoComponent : public juce::Component
{
public:
    static constexpr int maxSpeakers = 16;

    /** Message thread: after an edit that changed a speaker's position. */
    std::function<void (int index, Vec3 position)> onSpeakerEdited;

    SpeakerLayoutInfoComponent();
    ~SpeakerLayoutInfoComponent() override;

    /** Any thread. "x, y, z" with exactly two decimals each. */
    static juce::String formatTriple (const Vec3& position);

    /**
        Any thread. Reads "x, y, z": exactly three comma-separated tokens, each the leading number of
        its trimmed text (0 when it has none). An empty token keeps that coordinate of `current`, so
        "1.5,,2" changes x and z only. Any other token count gives nothing.
    */
    static std::optional<Vec3> parseTriple (const juce::String& text, const Vec3& current);

    /** Any thread. The header line above the triples. */
    static juce::String headerText (const Vec3& listenerPosition, const juce::String& layoutName);

    /** Any thread. Where each of `count` triples goes in a panel of the given size; the rest are empty. */
    static std::array<juce::Rectangle<float>, maxSpeakers> layoutBoxes (int count, int width, int height) noexcept;

    /**
        Message thread, from the editor's refresh. Takes the first sixteen speakers' labels and
        positions; the triple being edited keeps its position so the typed text is not lost, and
        its edit is cancelled when that speaker is gone or a different speaker now has its place.
        Repaints only when something shown changed; returns whether it repainted.
    */
    bool setLayout (const SpeakerLayout& layout, const Vec3& listenerPosition);

    /** Message thread. */
    int getCount() const noexcept { return count; }
    int getEditingIndex() const noexcept { return editingIndex; }
    Vec3 getPosition (int index) const noexcept;
    juce::Rectangle<float> getBoxBounds (int index) const noexcept;
    /** The inline editor (a child component), for the window's focus handling. */
    juce::TextEditor& getInlineEditor() noexcept { return inlineEditor; }

    /** Message thread: opens the inline editor on box i. */
    void beginEdit (int index);
    /** Message thread: applies the open edit when its text was changed and reads well, then closes it. */
    void commitEdit();

    void mouseDown (const juce::MouseEvent&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

private:
    void updateLayout();
    void closeEditor();

    std::array<juce::String, maxSpeakers> labels;
    std::array<Vec3, maxSpeakers> positions {};
    std::array<juce::Rectangle<float>, maxSpeakers> boxes;
    juce::TextEditor inlineEditor;
    Vec3 listenerPosition { 0.0f, 0.9f, 1.2f };
    juce::String layoutName;
    int count = 0;
    int editingIndex = -1;
    juce::String textAtEditStart;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpeakerLayoutInfoComponent)
};
} // namespace arv

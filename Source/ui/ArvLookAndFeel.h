#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace arv
{
/**
    The window's dark, flat look with one warm accent: rounded controls with soft vertical gradients,
    thin outlines, accent glows on knobs, switches and the overall-distance bar, folder-shaped page
    tabs and drawn Save/Load icons. Controls steer it through the properties in ArvStyleProperties.h;
    it keeps no state of its own, so one instance can serve the whole window and its pop-up menus.
    Every font comes from the embedded faces (ArvFonts.h). All methods: message thread, inside paint
    or component set-up.
*/
class ArvLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ArvLookAndFeel();

    /** Sets the window's colour IDs; every other ID keeps LookAndFeel_V4's value. */
    void applyColourScheme();

    /** The control's accent: its integer arvAccent property (low 32 bits as ARGB), else the default accent. */
    static juce::Colour accentColourFor (const juce::Component& component);

    /** The embedded face at the given font's height and weight, keeping its scale and kerning, so a
        font chosen elsewhere by name (or left at JUCE's default) still draws on machines without it. */
    static juce::Font embeddedFontLike (const juce::Font& font);

    // ScrollBar
    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                        int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;

    // Button
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    // PopupMenu
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive, bool isHighlighted,
                            bool isTicked, bool hasSubMenu, const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;

    // ComboBox
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW, int buttonH,
                       juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    // Label
    void drawLabel (juce::Graphics&, juce::Label&) override;
    juce::Font getLabelFont (juce::Label&) override;

    // Slider
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional, float rotaryStartAngle,
                           float rotaryEndAngle, juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    juce::Font getSliderPopupFont (juce::Slider&) override;

    // Other text the window may show (tooltips, alerts, tabs)
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Font getTabButtonFont (juce::TabBarButton&, float height) override;
    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

private:
    void drawFolderTabBackground (juce::Graphics&, juce::Button&, bool highlighted, bool down);
    void drawPresetIcon (juce::Graphics&, juce::Button&, bool down);
    void drawOverallDistanceSlider (juce::Graphics&, float x, float y, float width, float height, float sliderPos, juce::Slider&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArvLookAndFeel)
};
} // namespace arv

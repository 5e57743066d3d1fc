#pragma once

#include <juce_core/juce_core.h>

/** Component properties through which the editor steers how ArvLookAndFeel draws a control. */
namespace arv::styleProperty
{
/** Integer (ARGB, as int or int64; the low 32 bits count): the control's accent colour. */
inline const juce::Identifier accent { "arvAccent" };
/** Bool: the button is a page tab shaped like a folder tab. */
inline const juce::Identifier folderTab { "arvFolderTab" };
/** String: "save" draws the save icon, any other non-empty text the load icon. */
inline const juce::Identifier presetIcon { "arvPresetIcon" };
/** Bool: the linear slider is the bipolar overall-distance bar. */
inline const juce::Identifier overallDistanceSlider { "arvOverallDistanceSlider" };
/** Bool: the label is a slider's value box and draws no background. */
inline const juce::Identifier sliderValue { "arvSliderValue" };
} // namespace arv::styleProperty

#pragma once

#include "engine/Geometry.h"

#include <juce_core/juce_core.h>

#include <vector>

/** What the window's controls compute before they call the processor, as plain functions of their inputs
    (any thread), so they are checked without building a window. */
namespace arv::editorActions
{
/** The overall-distance slider rests here; a value within restTolerance of it moves nothing. */
constexpr float overallDistanceRest = 0.5f;
constexpr float overallDistanceRestTolerance = 1.0e-5f;

/**
    Speaker positions for the overall-distance value v (0..1), computed afresh from the positions captured when
    the drag began. From 0.5 to 1 every speaker slides along its ray from the listener to the room face that
    ray meets first. From 0.5 to 0.25 speakers farther than g = max(nearest distance, 1 m) slide in to g; below
    0.25 all share one distance falling from g to 1 m at 0. No speaker comes nearer than 1 m, and one at the
    listener (within 1e-5 m) stays where it is. At the resting value the captured positions come back unchanged.
*/
std::vector<Vec3> overallDistancePositions (const std::vector<Vec3>& captured, const Vec3& listener, const RoomBox& box, float v);

/** The smallest and largest room dimension the room-size boxes accept, in metres. */
constexpr float minRoomDimensionM = 2.0f;
constexpr float maxRoomDimensionM = 10.0f;

/** A room-size box's text as a dimension: its leading number limited to 2..10 m; current when it holds no digit
    (empty, or a lone "."), so a slip of the keyboard never shrinks the room. */
float roomDimensionFromText (const juce::String& text, float current);

/** The room-size boxes show metres with two decimals. */
juce::String roomDimensionText (float metres);

/** The preset files' extension. */
inline const char* const presetExtension = ".arvpreset";

/** The file a save writes: the chosen file when it ends in ".arvpreset" (any case), else that name with
    ".arvpreset" appended in the same folder (take.txt becomes take.txt.arvpreset). */
juce::File presetFileForSave (const juce::File& chosen);

/** The save dialog's first suggestion: the preset name made a legal, visible file name ("default" when nothing
    is left of it) with ".arvpreset", inside folder; a name can never lead out of the folder. */
juce::File initialPresetFile (const juce::String& presetName, const juce::File& folder);

/** Where the save dialog starts: the documents folder, or the home folder when there is none. */
juce::File presetFolder (const juce::File& documents, const juce::File& home);
} // namespace arv::editorActions

#include "ui/EditorActions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace arv::editorActions
{
namespace
{
// A face farther than this along a ray counts as none (direction lengths, so metres for a unit ray).
constexpr float noFaceRayLength = 1000.0f;
constexpr float atListenerM = 1.0e-5f;
constexpr float nearestAllowedM = 1.0f;

/** The distance one speaker takes for the slider's value; u is its captured distance. */
float distanceFor (const Vec3& direction, float u, const Vec3& listener, const RoomBox& box, float v, float g)
{
    const auto b = 2.0f * std::abs (v - overallDistanceRest);

    if (v > overallDistanceRest)
    {
        const auto t = rayLengthToRoomBox (listener, direction, box, noFaceRayLength);
        const auto wall = clampIntoRoomBox (listener + direction * t, box);
        return u + ((wall - listener).length() - u) * b;
    }

    // Below 0.25 every speaker shares one distance, from g down to 1 m at 0.
    const auto shared = g - 2.0f * (b - 0.5f) * (g - 1.0f);
    if (b > 0.5f)
        return shared;
    return u > g + atListenerM ? u - (u - g) * 2.0f * b : u;
}
} // namespace

std::vector<Vec3> overallDistancePositions (const std::vector<Vec3>& captured, const Vec3& listener, const RoomBox& box, float v)
{
    if (! std::isfinite (v) || std::abs (v - overallDistanceRest) <= overallDistanceRestTolerance)
        return captured;

    auto nearest = std::numeric_limits<float>::max();
    for (const auto& p : captured)
        nearest = std::min (nearest, (p - listener).length());
    const auto g = std::max (nearest, nearestAllowedM);

    std::vector<Vec3> moved;
    moved.reserve (captured.size());
    for (const auto& p : captured)
    {
        const auto d = p - listener;
        const auto u = d.length();
        if (! (u > atListenerM))
        {
            moved.push_back (p);
            continue;
        }
        const auto h = distanceFor (d, u, listener, box, v, g);
        moved.push_back (listener + d * (std::max (h, nearestAllowedM) / u));
    }
    return moved;
}

float roomDimensionFromText (const juce::String& text, float current)
{
    const auto trimmed = text.trim();
    if (! trimmed.containsAnyOf ("0123456789"))
        return current;
    return juce::jlimit (minRoomDimensionM, maxRoomDimensionM, trimmed.getFloatValue());
}

juce::String roomDimensionText (float metres) { return juce::String (metres, 2); }

juce::File presetFileForSave (const juce::File& chosen)
{
    if (chosen.getFileExtension().equalsIgnoreCase (presetExtension))
        return chosen;
    return chosen.getSiblingFile (chosen.getFileName() + presetExtension);
}

juce::File initialPresetFile (const juce::String& presetName, const juce::File& folder)
{
    // Leading dots would hide the file, and dots alone would name the folder or its parent.
    auto name = juce::File::createLegalFileName (presetName.trim()).trimCharactersAtStart (". ").trim();
    if (name.isEmpty())
        name = "default";
    return folder.getChildFile (name + presetExtension);
}

juce::File presetFolder (const juce::File& documents, const juce::File& home) { return documents.isDirectory() ? documents : home; }
} // namespace arv::editorActions

/*
 * Exercises the editor's pure helpers: sliding speakers along their rays from the listener with
 * one overall-distance value, turning room-size text into a clamped dimension and back, and
 * choosing preset file names and folders for the dialogs. None needs a window, so each test calls
 * the function directly.
 */
#include "ui/EditorActions.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::editorActions;

namespace
{
// Compares each axis to within 1e-4 and tags any failure with what, so one call checks a whole
// vector.
void expectNear (const Vec3& actual, const Vec3& expected, const char* what)
{
    EXPECT_NEAR (actual.x, expected.x, 1e-4f) << what;
    EXPECT_NEAR (actual.y, expected.y, 1e-4f) << what;
    EXPECT_NEAR (actual.z, expected.z, 1e-4f) << what;
}
} // namespace

TEST (EditorActions, OverallDistanceSlidesSpeakersAlongTheirRays)
{
    // A 6 x 8 x 3 m room; the listener at ear height in its middle.
    const auto box = makeRoomBox (6.0f, 8.0f, 3.0f);
    const Vec3 L { 0.0f, 0.0f, 1.2f };
    const std::vector<Vec3> speakers { L + Vec3 { 0, 2, 0 }, L + Vec3 { -1.5f, 0, 0 }, L + Vec3 { 0, -3, 0 }, L + Vec3 { 2, 2, 0 } };
    const auto wallDiagonal = std::sqrt (18.0f); // the diagonal ray meets the side wall x = 3 first, at (3, 3)

    struct Case
    {
        float v;
        std::array<float, 4> distances; // expected distance of each speaker from the listener
    };
    // Nearest speaker 1.5 m, so g = 1.5.
    const Case cases[] = {
        { 0.5f, { 2.0f, 1.5f, 3.0f, std::sqrt (8.0f) } }, // rest: nothing moves
        { 1.0f, { 4.0f, 3.0f, 4.0f, wallDiagonal } },     // on the walls
        { 0.75f, { 3.0f, 2.25f, 3.5f, (std::sqrt (8.0f) + wallDiagonal) / 2.0f } },
        { 0.25f, { 1.5f, 1.5f, 1.5f, 1.5f } },      // farther ones slide in to g, the nearest stays
        { 0.125f, { 1.25f, 1.25f, 1.25f, 1.25f } }, // one shared distance between g and 1 m
        { 0.0f, { 1.0f, 1.0f, 1.0f, 1.0f } },       // all at 1 m
    };

    // The expected values make v piecewise: 0.5 keeps rest positions, 1 puts each speaker on the
    // wall its ray meets (half-sizes 3 and 4 give 4, 3 and 4 m for the axis speakers), and 0.75
    // lands halfway, e.g. speaker 0 at (2 + 4) / 2 = 3 m; below 0.25 one shared distance runs from
    // g down to 1 m, so 0.125 gives (1.5 + 1) / 2 = 1.25 m.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.v);
        const auto moved = overallDistancePositions (speakers, L, box, c.v);
        ASSERT_EQ (moved.size(), speakers.size());
        for (size_t i = 0; i < speakers.size(); ++i)
        {
            const auto d = moved[i] - L;
            EXPECT_NEAR (d.length(), c.distances[i], 1e-4f) << i;
            // Along the speaker's own ray from the listener.
            const auto u = (speakers[i] - L) / (speakers[i] - L).length();
            // Dividing by the length compares direction only, so a speaker may move in or out but
            // never off its ray.
            expectNear (d / d.length(), u, "direction");
        }
    }
}

// A speaker on the listener has no ray to slide along and stays put; the others keep at least 1 m
// at every v.
TEST (EditorActions, OverallDistanceLeavesASpeakerAtTheListenerAndNeverComesNearerThanOneMetre)
{
    const auto box = makeRoomBox (6.0f, 8.0f, 3.0f);
    const Vec3 L { 0.0f, 0.0f, 1.2f };
    const std::vector<Vec3> speakers { L, L + Vec3 { 0, 0.5f, 0 }, L + Vec3 { 0, 3, 0 } };

    for (auto v : { 0.0f, 0.2f, 0.4f, 0.6f, 1.0f })
    {
        SCOPED_TRACE (v);
        const auto moved = overallDistancePositions (speakers, L, box, v);
        expectNear (moved[0], L, "at the listener");
        EXPECT_GE ((moved[1] - L).length(), 1.0f - 1e-5f);
        EXPECT_GE ((moved[2] - L).length(), 1.0f - 1e-5f);
    }
    EXPECT_TRUE (overallDistancePositions ({}, L, box, 1.0f).empty());
}

TEST (EditorActions, RoomSizeTextsBecomeDimensions)
{
    // Spaces are trimmed and a leading number is read, so "3..5" gives 3; results clamp to 2 to
    // 10, and text with no number falls back to the given 5.
    const std::pair<const char*, float> cases[] = {
        { "12", 10.0f }, { "7", 7.0f }, { " 4.25 ", 4.25f }, { "1.5", 2.0f },  { "0", 2.0f },
        { "", 5.0f },    { ".", 5.0f }, { "..", 5.0f },      { "3..5", 3.0f },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_FLOAT_EQ (roomDimensionFromText (text, 5.0f), expected) << '"' << text << '"';

    EXPECT_EQ (roomDimensionText (7.0f), "7.00");
    EXPECT_EQ (roomDimensionText (10.0f), "10.00");
}

TEST (EditorActions, SavedPresetFilesEndInTheExtension)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-presets");
    // The extension is added only when the name does not already end in it, ignoring case, so
    // take.txt gains a second suffix.
    const std::pair<const char*, const char*> cases[] = {
        { "mix", "mix.arvpreset" },
        { "take.txt", "take.txt.arvpreset" },
        { "Mix.ARVPRESET", "Mix.ARVPRESET" },
        { "mix.arvpreset", "mix.arvpreset" },
    };
    for (const auto& [chosen, written] : cases)
        EXPECT_EQ (presetFileForSave (folder.getChildFile (chosen)), folder.getChildFile (written)) << chosen;
}

TEST (EditorActions, InitialPresetFileStaysInsideItsFolderAndIsVisible)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-documents");
    // Separators and dot runs are stripped, so ../../etc/evil becomes etcevil and a leading dot
    // cannot hide the file; a blank result becomes default.
    const std::pair<const char*, const char*> cases[] = {
        { "Mix A", "Mix A.arvpreset" },    { "../../etc/evil", "etcevil.arvpreset" },
        { "../../x", "x.arvpreset" },      { "", "default.arvpreset" },
        { "   ", "default.arvpreset" },    { "..", "default.arvpreset" },
        { ".hidden", "hidden.arvpreset" }, { "a/b\\c", "abc.arvpreset" },
    };
    for (const auto& [name, file] : cases)
    {
        const auto initial = initialPresetFile (name, folder);
        EXPECT_EQ (initial.getParentDirectory(), folder) << name;
        EXPECT_EQ (initial.getFileName(), juce::String (file)) << name;
    }

    // Without a documents folder the dialog starts at home.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // The given folder is used only when it exists, otherwise the fallback.
    EXPECT_EQ (presetFolder (folder.getChildFile ("missing"), home), home);
    EXPECT_EQ (presetFolder (juce::File::getSpecialLocation (juce::File::tempDirectory), home),
               juce::File::getSpecialLocation (juce::File::tempDirectory));
}

/*
 * Checks the speaker-layout catalogue and the conversions built on it. buildSpeakerLayout turns a
 * clamped index and a listener pose into a named SpeakerLayout. Its speakers come in a fixed label
 * order, with id and inputChannel equal to their position, 2 m from the listener horizontally and
 * facing back at it. transformToHeadFrame re-expresses such a layout relative to a head pose.
 * VirtualSpeaker::updatePolar and updateFacing recompute one speaker's angles, distance and facing
 * from a listener position. SelectedSpeakerLayout keeps an index together with the layout built
 * from it, and rebuilding discards any per-speaker edits.
 */
#include "engine/SpeakerLayout.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace arv;

namespace
{
// Gathers the labels in layout order so a whole layout can be compared against one expected list
// in a single assertion.
std::vector<std::string> labelsOf (const SpeakerLayout& layout)
{
    std::vector<std::string> labels;
    for (const auto& s : layout.speakers)
        labels.push_back (s.label);
    return labels;
}
} // namespace

TEST (SpeakerLayouts, OrderAndCountsOfEveryLayout)
{
    // Each entry pairs a catalogue index with the exact speaker order it must produce, from 2
    // speakers at index 0 to 16 at index 5. The wide (Lw/Rw) and top-middle (Ltm/Rtm) pairs are
    // inserted between existing speakers rather than appended, so input channels after them shift.
    const std::vector<std::pair<int, std::vector<std::string>>> cases {
        { 0, { "L", "R" } },
        { 1, { "L", "R", "C", "LFE", "Lss", "Rss" } },
        { 2, { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs" } },
        { 3, { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr" } },
        { 4, { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltr", "Rtr" } },
        { 5, { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" } },
    };

    for (const auto& [index, labels] : cases)
    {
        // An empty ListenerPose ({}) stands for the default listener here and in the tests below.
        const auto layout = buildSpeakerLayout (index, {});
        EXPECT_EQ (layout.name, speakerLayoutNames[(size_t) index]);
        EXPECT_EQ (labelsOf (layout), labels) << layout.name;
        // Both id and inputChannel must equal the speaker's index, so input channel i always
        // drives the i-th speaker of the list.
        for (size_t i = 0; i < layout.speakers.size(); ++i)
        {
            EXPECT_EQ (layout.speakers[i].id, (int) i);
            EXPECT_EQ (layout.speakers[i].inputChannel, (int) i);
        }
    }
}

TEST (SpeakerLayouts, IndexIsClamped)
{
    // Out-of-range indices are clamped, not rejected: -3 falls to layout 0 ("2.0"), and 9 or 42
    // fall to layout 5 ("9.1.6", 16 speakers). The address comparison shows that layoutDefinition
    // hands back the same stored definition by reference.
    EXPECT_EQ (buildSpeakerLayout (-3, {}).name, "2.0");
    const auto big = buildSpeakerLayout (9, {});
    EXPECT_EQ (big.name, "9.1.6");
    EXPECT_EQ (big.speakers.size(), 16u);
    EXPECT_EQ (&layoutDefinition (42), &layoutDefinition (5));
}

TEST (SpeakerLayouts, OnlyTheLfeIsLowFrequency)
{
    const auto layout = buildSpeakerLayout (1, {});
    // By the table above, index 3 is the LFE in every layout from index 1 on.
    const auto& lfe = layout.speakers[3];
    EXPECT_EQ (lfe.label, "LFE");
    EXPECT_TRUE (lfe.isLfe);
    EXPECT_EQ (lfe.azimuthRad, 0.0f);
    // isLfe must be set exactly on the speaker labelled "LFE" and on no other.
    for (const auto& s : buildSpeakerLayout (5, {}).speakers)
        EXPECT_EQ (s.isLfe, s.label == "LFE") << s.label;
}

TEST (SpeakerLayouts, StereoPairForTheDefaultListener)
{
    const auto layout = buildSpeakerLayout (0, {});
    const auto& l = layout.speakers[0];
    const auto& r = layout.speakers[1];

    // Worked numbers for the default listener at (0, 0.9, 1.2): L is 2 m away at -30 degrees, so x
    // = -2 sin 30° = -1 and y = 0.9 + 2 cos 30° = 0.9 + 1.7320508. z stays at the 1.2 m ear
    // height, and negative azimuth lies on the negative-x (left) side.
    EXPECT_NEAR (l.position.x, -1.0f, 1e-5f);
    EXPECT_NEAR (l.position.y, 0.9f + 1.7320508f, 1e-5f);
    EXPECT_NEAR (l.position.z, 1.2f, 1e-5f);
    EXPECT_NEAR (r.position.x, 1.0f, 1e-5f);
    EXPECT_NEAR (r.position.y, 2.6320508f, 1e-5f);

    // Facing points back toward the listener.
    EXPECT_NEAR (l.facing.x, 0.5f, 1e-5f);
    // Facing is the unit vector from L at (-1, 2.632) back to the listener: (1, -1.732) / 2 =
    // (0.5, -0.866).
    EXPECT_NEAR (l.facing.y, -0.8660254f, 1e-5f);
    EXPECT_NEAR (r.facing.x, -0.5f, 1e-5f);

    EXPECT_FLOAT_EQ (l.azimuthRad, -30.0f * 3.1415927f / 180.0f);
    // Fresh layouts start at unity gain, enabled, undelayed, with a 0.12 m driver size calibrated
    // at 2 m.
    EXPECT_EQ (l.gain, 1.0f);
    EXPECT_TRUE (l.enabled);
    EXPECT_EQ (l.alignmentDelaySeconds, 0.0f);
    EXPECT_FLOAT_EQ (l.sizeM, 0.12f);
    EXPECT_FLOAT_EQ (l.calibrationDistanceM, 2.0f);
}

TEST (SpeakerLayouts, HeightSpeakerStandsTwoMetresUp)
{
    const auto layout = buildSpeakerLayout (3, {});
    const auto& ltf = layout.speakers[8];
    ASSERT_EQ (ltf.label, "Ltf");
    // Ltf sits 2 m above ear height (1.2 + 2 = 3.2) yet keeps the same 2 m horizontal radius from
    // the listener as the ear-level speakers.
    EXPECT_NEAR (ltf.position.z, 3.2f, 1e-5f);
    EXPECT_NEAR (std::hypot (ltf.position.x, ltf.position.y - 0.9f), 2.0f, 1e-5f);
}

TEST (SpeakerLayouts, LayoutFollowsTheListenersHeadDirection)
{
    ListenerPose listener;
    listener.orientation = Quaternion::fromAxisAngle ({ 0, 0, 1 }, -1.5707964f); // facing +x (turned right)
    const auto c = buildSpeakerLayout (1, listener).speakers[2];
    // The centre speaker follows the turned head to (2, 0.9), 2 m along the new forward direction.
    EXPECT_NEAR (c.position.x, 2.0f, 1e-5f);
    EXPECT_NEAR (c.position.y, 0.9f, 1e-5f);
    EXPECT_EQ (c.azimuthRad, 0.0f); // catalogue angle, not re-derived
}

TEST (HeadFrame, PositiveYawMovesAFrontSpeakerToTheLeft)
{
    const auto layout = buildSpeakerLayout (1, {});
    HeadPoseAngles pose;
    pose.yaw = 0.5f;
    // With yaw 0.5 rad, the centre speaker (room azimuth 0) lands at head-frame azimuth -0.5, on
    // the same negative side as L. Distance, elevation, label and input channel carry over
    // unchanged.
    const auto head = transformToHeadFrame (layout, listenerPoseFromHeadPose (pose));

    const auto& c = head.speakers[2];
    EXPECT_NEAR (c.azimuthRad, -0.5f, 1e-5f);
    EXPECT_NEAR (c.distanceM, 2.0f, 1e-5f);
    EXPECT_NEAR (c.elevationRad, 0.0f, 1e-5f);
    EXPECT_EQ (c.label, "C");
    EXPECT_EQ (c.inputChannel, 2);

    // Facing is rotated but not translated: still a unit vector.
    EXPECT_NEAR (c.facing.length(), 1.0f, 1e-5f);
}

TEST (HeadFrame, PitchUpLowersFrontSpeakersAndEmptyStaysEmpty)
{
    const auto layout = buildSpeakerLayout (0, {});
    HeadPoseAngles pose;
    pose.pitch = 0.3f; // looking up
    const auto head = transformToHeadFrame (layout, listenerPoseFromHeadPose (pose));
    // Pitching up 0.3 rad drops the front speakers below the head's horizon. The bound is looser
    // than 0.3 because L is 30 degrees off-axis.
    EXPECT_LT (head.speakers[0].elevationRad, -0.2f);

    SpeakerLayout empty;
    empty.name = "none";
    // An empty layout keeps its name and stays empty.
    const auto copy = transformToHeadFrame (empty, {});
    EXPECT_EQ (copy.name, "none");
    EXPECT_TRUE (copy.speakers.empty());
}

TEST (VirtualSpeakers, PolarAndFacingAtTheListenerPosition)
{
    VirtualSpeaker s;
    s.position = { 0, 0.9f, 1.2f };
    // With the speaker exactly on the listener, updatePolar reports a 0.05 m distance and leaves
    // both angles at 0.
    s.updatePolar ({ 0, 0.9f, 1.2f });
    EXPECT_FLOAT_EQ (s.distanceM, 0.05f);
    EXPECT_EQ (s.azimuthRad, 0.0f);
    EXPECT_EQ (s.elevationRad, 0.0f);

    s.facing = { 1, 0, 0 };
    // updateFacing returns the distance to the listener; at zero distance it returns 0 and the old
    // facing (1, 0, 0) loses its x.
    EXPECT_EQ (s.updateFacing ({ 0, 0.9f, 1.2f }), 0.0f);
    EXPECT_EQ (s.facing.x, 0.0f);

    s.position = { 3, 4.9f, 1.2f };
    // Worked numbers: an offset of (3, 4, 0) from the listener gives distance 5 and facing -(3, 4)
    // / 5, so x = -0.6. Azimuth is atan2(x, y) = atan2(3, 4), positive toward +x.
    EXPECT_FLOAT_EQ (s.updateFacing ({ 0, 0.9f, 1.2f }), 5.0f);
    EXPECT_NEAR (s.facing.x, -0.6f, 1e-6f);
    s.updatePolar ({ 0, 0.9f, 1.2f });
    EXPECT_NEAR (s.azimuthRad, std::atan2 (3.0f, 4.0f), 1e-6f);
}

TEST (SelectedLayout, RebuildReplacesEditsAndIndexIsClamped)
{
    // Built for the default listener, it starts at index 0, the two-speaker stereo layout.
    SelectedSpeakerLayout selected ({});
    EXPECT_EQ (selected.layoutIndex, 0);
    EXPECT_EQ (selected.layout.speakers.size(), 2u);

    // 17 is clamped to 5. rebuild regenerates the layout from the catalogue, so the 0.25 gain edit
    // is lost.
    selected.setLayoutIndex (17, {});
    EXPECT_EQ (selected.layoutIndex, 5);
    selected.layout.speakers[0].gain = 0.25f;
    selected.rebuild ({});
    EXPECT_EQ (selected.layout.speakers[0].gain, 1.0f);
}

TEST (SpeakerTypes, LabelsIncludingUnknown)
{
    // Type indices 0 to 16 have labels; anything outside that range, negative included, gives "?".
    EXPECT_STREQ (speakerTypeLabel (0), "M");
    EXPECT_STREQ (speakerTypeLabel (16), "Rtr");
    EXPECT_STREQ (speakerTypeLabel (17), "?");
    EXPECT_STREQ (speakerTypeLabel (-1), "?");
}

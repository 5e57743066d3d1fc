/*
 * Checks the room-fitting helpers against a 6 × 8 × 3 m box with the listener's ears at its
 * centre, 1.2 m up. listenerPositionForRoom chooses an ear-height seat from the box shape.
 * fitSpeakersToRoom scales a whole layout about the listener until its first speaker touches a
 * wall, and pullSpeakerIntoRoom moves a stray speaker back along its line to the listener.
 * levelForDistance chooses a calibration distance and gain for a speaker distance, and
 * setAlignmentDelays delays nearer speakers so every one arrives with the farthest.
 */
#include "engine/SpeakerPlacement.h"

#include <gtest/gtest.h>

#include <vector>

using namespace arv;

namespace
{
// Compares each axis within 1e-5 and tags any failure with the case description.
void expectVec (const Vec3& got, const Vec3& wanted, const char* what)
{
    EXPECT_NEAR (got.x, wanted.x, 1.0e-5f) << what;
    EXPECT_NEAR (got.y, wanted.y, 1.0e-5f) << what;
    EXPECT_NEAR (got.z, wanted.z, 1.0e-5f) << what;
}

// Only positions are set; every other speaker field keeps its default.
std::vector<VirtualSpeaker> speakersAt (const std::vector<Vec3>& positions)
{
    std::vector<VirtualSpeaker> speakers (positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
        speakers[i].position = positions[i];
    return speakers;
}

// x -3..3, y -4..4, z 0..3.
const RoomBox room { -3.0f, -4.0f, 0.0f, 3.0f, 4.0f, 3.0f };
// Ears at the centre of the box and 1.2 m above its floor.
const Vec3 ears { 0.0f, 0.0f, 1.2f };
} // namespace

TEST (SpeakerPlacement, ListenerSitsOnTheLengthRuleAtEarHeight)
{
    struct Case
    {
        const char* what;
        RoomBox box;
        Vec3 wanted;
    };
    // When the box is longer (y) than wide (x), the listener sits 62 % of the length from the
    // min-y wall; 7 m gives -3.5 + 4.34 = 0.84. Otherwise x and y are centred. Ear height 1.2 is
    // kept inside floor..ceiling, so a 1.0 m ceiling gives 1.0 and a 1.5 m floor gives 1.5.
    const Case cases[] = {
        { "longer than wide: 62 % of the length from the rear wall", makeRoomBox (5.3f, 7.0f, 3.8f), { 0.0f, -3.5f + 0.62f * 7.0f, 1.2f } },
        { "square: centred", makeRoomBox (4.0f, 4.0f, 3.0f), { 0.0f, 0.0f, 1.2f } },
        { "wider than long: centred", makeRoomBox (6.0f, 4.0f, 3.0f), { 0.0f, 0.0f, 1.2f } },
        { "off-centre box", { 1.0f, 2.0f, 0.0f, 3.0f, 12.0f, 3.0f }, { 2.0f, 2.0f + 0.62f * 10.0f, 1.2f } },
        { "ceiling below ear height", { -2.0f, -3.0f, 0.0f, 2.0f, 3.0f, 1.0f }, { 0.0f, -3.0f + 0.62f * 6.0f, 1.0f } },
        { "floor above ear height", { -2.0f, -3.0f, 1.5f, 2.0f, 3.0f, 4.0f }, { 0.0f, -3.0f + 0.62f * 6.0f, 1.5f } },
    };

    for (const auto& c : cases)
        expectVec (listenerPositionForRoom (c.box), c.wanted, c.what);
}

TEST (SpeakerPlacement, FittingScalesTheLayoutUntilTheFirstSpeakerReachesAWall)
{
    struct Case
    {
        const char* what;
        std::vector<Vec3> before;
        std::vector<Vec3> after;
    };
    // One common scale is taken about the ears, limited by the nearest wall along each speaker's
    // offset. In the first case, (0, 2) reaches y = 4 at scale 2 and (1, 0) reaches x = 3 at scale
    // 3, so 2 wins. In the diagonal case, (1, 1) meets x = 3 at scale 3 before y = 4 at 4. For
    // height, a 1.0 m rise meets the 3 m ceiling, 1.8 m above the ears, at 1.8. A zero offset sets
    // no limit and stays put.
    const std::vector<Case> cases = {
        { "small layout grows", { { 0.0f, 2.0f, 1.2f }, { 1.0f, 0.0f, 1.2f } }, { { 0.0f, 4.0f, 1.2f }, { 2.0f, 0.0f, 1.2f } } },
        { "large layout shrinks", { { 0.0f, 6.0f, 1.2f }, { 1.5f, 0.0f, 1.2f } }, { { 0.0f, 4.0f, 1.2f }, { 1.0f, 0.0f, 1.2f } } },
        { "diagonal meets the side wall first",
          { { 1.0f, 1.0f, 1.2f }, { -0.5f, -1.0f, 1.2f } },
          { { 3.0f, 3.0f, 1.2f }, { -1.5f, -3.0f, 1.2f } } },
        { "height speaker meets the ceiling",
          { { 0.0f, 1.0f, 2.2f }, { 0.0f, 1.0f, 1.2f } },
          { { 0.0f, 1.8f, 3.0f }, { 0.0f, 1.8f, 1.2f } } },
        { "a speaker on the listener does not count", { ears, { 0.0f, 2.0f, 1.2f } }, { ears, { 0.0f, 4.0f, 1.2f } } },
        { "nothing to fit", { ears }, { ears } },
    };

    for (const auto& c : cases)
    {
        auto speakers = speakersAt (c.before);
        fitSpeakersToRoom (speakers, ears, room);
        for (size_t i = 0; i < speakers.size(); ++i)
            expectVec (speakers[i].position, c.after[i], c.what);
    }
}

TEST (SpeakerPlacement, SpeakerOutsideTheRoomComesBackTowardTheListener)
{
    struct Case
    {
        const char* what;
        Vec3 position;
        Vec3 wanted;
    };
    // A speaker outside the box slides back along its line to the ears, to the first wall crossed.
    // For (4, 8), x = 3 is reached at 0.75 of the way and y = 4 at 0.5, so 0.5 wins and gives (2,
    // 4). Below the floor, the offset z of -2.2 meets the floor, 1.2 down, at 1.2 / 2.2.
    const Case cases[] = {
        { "inside stays", { 1.0f, 2.0f, 2.0f }, { 1.0f, 2.0f, 2.0f } },
        { "on the wall stays", { 3.0f, 0.0f, 1.2f }, { 3.0f, 0.0f, 1.2f } },
        { "beyond the front wall", { 0.0f, 6.0f, 1.2f }, { 0.0f, 4.0f, 1.2f } },
        { "beyond two walls: the nearer along the line", { 4.0f, 8.0f, 1.2f }, { 2.0f, 4.0f, 1.2f } },
        { "below the floor", { 0.0f, 2.0f, -1.0f }, { 0.0f, 2.0f * 1.2f / 2.2f, 0.0f } },
    };

    for (const auto& c : cases)
        expectVec (pullSpeakerIntoRoom (c.position, ears, room), c.wanted, c.what);
}

TEST (SpeakerPlacement, LevelCancelsTheDistanceGainWithinItsLimits)
{
    struct Case
    {
        float distanceM;
        float calibrationDistanceM;
        float gain;
    };
    // The calibration distance follows the speaker distance but is at least 0.1 m (0.05 gives
    // 0.1). The gain is distance / 2, limited to 0.25..4: 1 m gives 0.5, 0.2 m gives 0.25 instead
    // of 0.1, and 10 m gives 4 instead of 5.
    const Case cases[] = {
        { 2.0f, 2.0f, 1.0f },   { 1.0f, 1.0f, 0.5f },   { 4.0f, 4.0f, 2.0f },   { 0.2f, 0.2f, 0.25f },
        { 0.05f, 0.1f, 0.25f }, { 10.0f, 10.0f, 4.0f }, { 20.0f, 20.0f, 4.0f },
    };

    for (const auto& c : cases)
    {
        const auto level = levelForDistance (c.distanceM);
        EXPECT_FLOAT_EQ (level.calibrationDistanceM, c.calibrationDistanceM) << c.distanceM << " m";
        EXPECT_FLOAT_EQ (level.gain, c.gain) << c.distanceM << " m";
    }
}

TEST (SpeakerPlacement, AlignmentDelaysLetEverySpeakerArriveWithTheFarthest)
{
    auto speakers = speakersAt ({ {}, {}, {}, {} });
    // The farthest speaker is 3 m away, so each delay is (3 - d) / 343 s, and the negative
    // distance is counted as 0 m, giving 3 / 343.
    const float distances[] = { 2.0f, 3.0f, 1.5f, -1.0f };
    for (size_t i = 0; i < speakers.size(); ++i)
        speakers[i].distanceM = distances[i];

    setAlignmentDelays (speakers);

    const float wantedSeconds[] = { 1.0f / 343.0f, 0.0f, 1.5f / 343.0f, 3.0f / 343.0f };
    for (size_t i = 0; i < speakers.size(); ++i)
        EXPECT_FLOAT_EQ (speakers[i].alignmentDelaySeconds, wantedSeconds[i]) << "speaker " << i;
}

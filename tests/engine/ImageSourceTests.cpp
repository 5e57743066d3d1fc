/*
 * Checks computeEarlyReflections, which takes a box room, an absorption per wall, a speaker
 * layout, a listener and ReflectionParams, and returns reflection paths found by mirroring each
 * speaker across the walls. All tests share one 4 x 6 x 3 m box, one listener and absorption 0.2
 * on every wall. The small helpers build layouts and find a path by speaker, order and walls.
 * Between them the tests cover analytic path values, geometric consistency, the level threshold,
 * delay order, which paths win when space is limited, clamping of the order, rejected input, and
 * the mirror and intersect helpers themselves.
 */
#include "engine/ImageSources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace arv;

namespace
{
// A 4 x 6 x 3 m room with a centre speaker 2 m ahead of the listener at ear height.
const RoomBox testBox { -2.0f, -3.0f, 0.0f, 2.0f, 3.0f, 3.0f };
const Vec3 testListener { 0.0f, 0.0f, 1.2f };
// With absorption 0.2 each bounce scales amplitude by sqrt(1 - 0.2) = 0.8944, which is the
// reflectionFactor the tests expect per order.
const std::array<float, numRoomWalls> flatAbsorption { 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f };

VirtualSpeaker speakerAt (Vec3 position, SpeakerType type, float gain = 1.0f)
{
    VirtualSpeaker s;
    s.label = speakerTypeLabel (type);
    s.position = position;
    s.type = type;
    s.gain = gain;
    return s;
}

// Ids follow list position, so the speakerIndex of each path is the speaker's place in the
// initializer list the test wrote.
SpeakerLayout layoutOf (std::initializer_list<VirtualSpeaker> speakers)
{
    SpeakerLayout layout { "test", speakers };
    for (size_t i = 0; i < layout.speakers.size(); ++i)
        layout.speakers[i].id = (int) i;
    return layout;
}

SpeakerLayout centreSpeakerLayout (float gain = 1.0f) { return layoutOf ({ speakerAt ({ 0.0f, 2.0f, 1.2f }, 3, gain) }); }

// The fields are maxOrder, maxPaths, minLevelDb and the speed of sound; delays are expected to be
// length / 343 m/s.
ReflectionParams params (int maxOrder, int maxPaths = 64, float minLevelDb = -48.0f) { return { maxOrder, maxPaths, minLevelDb, 343.0f }; }

// Returns the first matching path or nullptr; first-order paths carry wallB 0, so callers pass 0
// there.
const ReflectionPath* findPath (const ReflectionSet& set, int speaker, int order, int wallA, int wallB)
{
    const ReflectionPathKey key { speaker, order, wallA, wallB };
    const auto it = std::find_if (set.paths.begin(), set.paths.end(), [&] (const auto& p) { return key.matches (p); });
    return it == set.paths.end() ? nullptr : &*it;
}

// Wall indices run minX, maxX, minY, maxY, minZ, maxZ: 0 and 1 are x = -2 and 2, 2 and 3 are y =
// -3 and 3, 4 is the floor z = 0 and 5 the ceiling z = 3.
float planeCoordinate (const RoomBox& box, int wall)
{
    const float planes[] { box.minX, box.maxX, box.minY, box.maxY, box.minZ, box.maxZ };
    return planes[wall];
}

// Two walls per axis, so wall / 2 picks x, y or z.
float axisValue (const Vec3& v, int wall)
{
    const int axis = wall / 2;
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}
} // namespace

// One expected path: walls as in planeCoordinate, the unit arrival direction pointing from the
// listener toward the image.
struct AnalyticPath
{
    int order, wallA, wallB;
    float lengthM, amplitude;
    Vec3 direction;
};

TEST (ImageSources, PathsMatchTheAnalyticTable)
{
    // Worked floor row: the image of (0, 2, 1.2) across z = 0 is (0, 2, -1.2), 3.1241 m from the
    // listener; amplitude 0.8944 / 3.1241 = 0.2863. Back then floor: image (0, 4, -1.2), 4.6648 m,
    // amplitude 0.8 / 4.6648 = 0.1715.
    const AnalyticPath table[] {
        { 1, 4, 0, 3.1241f, 0.2863f, { 0.0f, 0.6402f, -0.7682f } }, // floor
        { 1, 3, 0, 4.0f, 0.2236f, { 0.0f, 1.0f, 0.0f } },           // back wall, straight ahead
        { 1, 5, 0, 4.1183f, 0.2172f, { 0.0f, 0.4856f, 0.8742f } },  // ceiling
        { 1, 0, 0, 4.4721f, 0.2000f, { -0.8944f, 0.4472f, 0.0f } }, // left wall
        { 1, 1, 0, 4.4721f, 0.2000f, { 0.8944f, 0.4472f, 0.0f } },  // right wall
        { 1, 2, 0, 8.0f, 0.1118f, { 0.0f, -1.0f, 0.0f } },          // front wall, behind the listener
        { 2, 3, 4, 4.6648f, 0.1715f, { 0.0f, 0.8575f, -0.5145f } }, // back wall, then floor
    };

    const auto set = computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout(), testListener, params (2));

    for (const auto& row : table)
    {
        SCOPED_TRACE (testing::Message() << "order " << row.order << " walls " << row.wallA << "/" << row.wallB);
        const auto* p = findPath (set, 0, row.order, row.wallA, row.wallB);
        ASSERT_NE (p, nullptr);
        EXPECT_NEAR (p->lengthM, row.lengthM, 1e-4f);
        EXPECT_NEAR (p->delaySeconds, row.lengthM / 343.0f, 1e-6f);
        EXPECT_NEAR (p->amplitude, row.amplitude, 1e-4f);
        EXPECT_NEAR (p->reflectionFactor, std::pow (std::sqrt (0.8f), (float) row.order), 1e-6f);
        EXPECT_NEAR (p->arrivalDirection.x, row.direction.x, 1e-4f);
        EXPECT_NEAR (p->arrivalDirection.y, row.direction.y, 1e-4f);
        EXPECT_NEAR (p->arrivalDirection.z, row.direction.z, 1e-4f);
    }

    // 3.1241 m / 343 m/s = 9.1082 ms.
    const auto* floor = findPath (set, 0, 1, 4, 0);
    ASSERT_NE (floor, nullptr);
    EXPECT_NEAR (floor->delaySeconds * 1000.0f, 9.1082f, 1e-3f);
    // The line from the listener at z 1.2 to the image at z -1.2 crosses the floor halfway, at y =
    // 1; z is compared exactly, so the hit point must lie on the plane itself.
    EXPECT_NEAR (floor->hitA.y, 1.0f, 1e-5f);
    EXPECT_EQ (floor->hitA.z, 0.0f);
}

TEST (ImageSources, EveryPathIsConsistentWithItsImage)
{
    // Off-centre speakers so that no symmetry hides a wrong wall or axis.
    const auto layout = layoutOf ({ speakerAt ({ -1.3f, 1.7f, 1.1f }, 1), speakerAt ({ 1.6f, -2.1f, 2.4f }, 6) });
    const Vec3 listener { 0.4f, -0.3f, 1.3f };
    const auto set =
        computeEarlyReflections (testBox, { 0.1f, 0.3f, 0.2f, 0.5f, 0.05f, 0.4f }, layout, listener, params (2, 2048, -120.0f));
    ASSERT_GT (set.paths.size(), 12u);

    for (const auto& p : set.paths)
    {
        SCOPED_TRACE (testing::Message() << "speaker " << p.speakerIndex << " order " << p.order << " walls " << p.wallA << "/" << p.wallB);
        const auto& speaker = layout.speakers[(size_t) p.speakerIndex].position;
        // The path length is the distance from the image to the listener, whatever the order.
        EXPECT_NEAR (p.lengthM, (p.imageSource - listener).length(), 2e-4f);

        const auto& lastHit = p.order == 1 ? p.hitA : p.hitB;
        const auto toHit = lastHit - listener;
        // A unit vector's dot product with toHit equals toHit's length only when it points
        // straight at the last hit.
        EXPECT_NEAR (p.arrivalDirection.dot (toHit), toHit.length(), 1e-4f);
        EXPECT_NEAR (p.arrivalDirection.length(), 1.0f, 1e-5f);
        EXPECT_NEAR (axisValue (p.hitA, p.wallA), planeCoordinate (testBox, p.wallA), 1e-4f);

        if (p.order == 1)
        {
            EXPECT_NEAR (p.lengthM, (speaker - p.hitA).length() + (p.hitA - listener).length(), 2e-4f);
            EXPECT_EQ (p.wallB, 0);
        }
        else
        {
            EXPECT_NEAR (axisValue (p.hitB, p.wallB), planeCoordinate (testBox, p.wallB), 1e-4f);
            EXPECT_NE (p.wallA, p.wallB);
        }
    }

    // Paths come out in non-decreasing delay even with two speakers mixed.
    for (size_t i = 1; i < set.paths.size(); ++i)
        EXPECT_LE (set.paths[i - 1].delaySeconds, set.paths[i].delaySeconds);
}

TEST (ImageSources, LevelThresholdDropsQuietPaths)
{
    // The front-wall path (8 m, amplitude 0.1118) lies at -19.03 dB; every other first-order path is louder.
    const auto countFirstOrder = [] (float minLevelDb) {
        return computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout(), testListener, params (1, 64, minLevelDb))
            .paths.size();
    };

    // Thresholds bracket the levels: front -19.03, floor -10.86, back -13.01, ceiling -13.26, left
    // and right -13.98 dB.
    EXPECT_EQ (countFirstOrder (-19.1f), 6u);
    EXPECT_EQ (countFirstOrder (-19.0f), 5u);
    EXPECT_EQ (countFirstOrder (-13.1f), 2u); // floor -10.86 dB and back wall -13.01 dB
    EXPECT_EQ (countFirstOrder (-13.0f), 1u);
    EXPECT_EQ (countFirstOrder (0.0f), 0u);

    // Equality passes: the level test is minLevelDb <= level.
    const auto exact = 20.0f * std::log10 (std::sqrt (0.8f) / 4.0f);
    EXPECT_NE (findPath (computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout(), testListener, params (1, 64, exact)), 0,
                         1, 3, 0),
               nullptr);
}

TEST (ImageSources, FirstOrderPathsArriveSortedByDelay)
{
    const auto set = computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout(), testListener, params (1));
    ASSERT_EQ (set.paths.size(), 6u);

    // floor, back, ceiling, left and right (equal delays: wall order kept), front
    const int expectedWalls[] { 4, 3, 5, 0, 1, 2 };
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ (set.paths[i].wallA, expectedWalls[i]) << i;
        EXPECT_EQ (set.paths[i].order, 1);
    }
    EXPECT_EQ (set.paths[3].delaySeconds, set.paths[4].delaySeconds);
}

TEST (ImageSources, FrontSpeakersArePickedFirst)
{
    // The surround speaker stands close to the listener, so its floor reflection is the loudest path;
    // the left speaker's first-order paths still come first.
    const auto layout = layoutOf ({ speakerAt ({ 0.5f, -0.5f, 1.0f }, 5), speakerAt ({ 0.0f, 2.0f, 1.2f }, 1) });
    // With a threshold of -120 dB nothing is dropped: 6 first-order paths per speaker.
    const auto all = computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (1, 64, -120.0f));
    ASSERT_EQ (all.paths.size(), 12u);

    const auto loudest =
        std::max_element (all.paths.begin(), all.paths.end(), [] (const auto& a, const auto& b) { return a.amplitude < b.amplitude; });
    // The surround floor image is 2.31 m away, amplitude about 0.387, above the centre floor
    // path's 0.2863.
    ASSERT_EQ (loudest->speakerIndex, 0);

    const auto picked = computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (2, 6, -120.0f));
    // With six slots the front speaker's first-order paths take all of them, although the other
    // speaker is louder.
    ASSERT_EQ (picked.paths.size(), 6u);
    for (const auto& p : picked.paths)
    {
        EXPECT_EQ (p.speakerIndex, 1);
        EXPECT_EQ (p.order, 1);
    }

    // Room for all first order and a few second-order paths: the second-order ones come from the front speaker.
    const auto withSecond = computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (2, 15, -120.0f));
    // 15 = 6 front first-order + 6 surround first-order + 3 front second-order, so other
    // first-order paths still rank above front second-order ones.
    ASSERT_EQ (withSecond.paths.size(), 15u);
    int secondOrder = 0;
    for (const auto& p : withSecond.paths)
        if (p.order == 2)
        {
            ++secondOrder;
            EXPECT_EQ (p.speakerIndex, 1);
        }
    EXPECT_EQ (secondOrder, 3);
}

TEST (ImageSources, AtMostTwentySecondOrderPaths)
{
    // Speakers 0 and 1 are the front pair.
    const auto layout = layoutOf ({ speakerAt ({ -1.0f, 1.7f, 1.2f }, 1), speakerAt ({ 1.0f, 1.7f, 1.2f }, 2),
                                    speakerAt ({ -1.5f, -1.0f, 1.2f }, 5), speakerAt ({ 1.5f, -1.0f, 1.2f }, 6) });
    const auto set = computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (2, 64, -120.0f));

    const auto firstOrder = std::count_if (set.paths.begin(), set.paths.end(), [] (const auto& p) { return p.order == 1; });
    EXPECT_EQ (firstOrder, 24);
    // 24 = 4 x 6 first-order; the other 20 are second-order, capped at twenty although maxPaths 64
    // and -120 dB leave room for more.
    EXPECT_EQ (set.paths.size(), 44u);

    // The twenty second-order paths are the front speakers' loudest ones.
    for (const auto& p : set.paths)
        EXPECT_TRUE (p.order == 1 || p.speakerIndex < 2) << p.speakerIndex;
}

TEST (ImageSources, MaxOrderIsClampedToOneOrTwo)
{
    const auto countOrders = [] (int maxOrder)
    {
        const auto set =
            computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout(), testListener, params (maxOrder, 2048, -120.0f));
        std::array<int, 4> counts {};
        // Clamping into 0..3 lets an out-of-range order show up in slot 0 or 3 instead of indexing
        // out of bounds.
        for (const auto& p : set.paths)
            ++counts[(size_t) std::clamp (p.order, 0, 3)];
        return counts;
    };

    const auto two = countOrders (2);
    EXPECT_EQ (two[1], 6);
    EXPECT_GT (two[2], 0);
    // An order above 2 behaves as 2.
    EXPECT_EQ (countOrders (5), two);

    // Zero and negative orders behave as 1.
    for (int maxOrder : { 1, 0, -3 })
        EXPECT_EQ (countOrders (maxOrder), (std::array<int, 4> { 0, 6, 0, 0 })) << maxOrder;
}

// The room is closed: a listener exactly on a wall counts as inside.
TEST (ImageSources, ListenerMustBeInsideTheRoom)
{
    const auto layout = centreSpeakerLayout();

    // On the front wall is inside; 1 mm outside is not.
    EXPECT_FALSE (computeEarlyReflections (testBox, flatAbsorption, layout, { 0.0f, -3.0f, 1.2f }, params (2)).paths.empty());
    EXPECT_TRUE (computeEarlyReflections (testBox, flatAbsorption, layout, { 0.0f, -3.001f, 1.2f }, params (2)).paths.empty());
}

TEST (ImageSources, InvalidArgumentsGiveAnEmptySet)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const auto layout = centreSpeakerLayout();

    // A NaN bound and a zero-height box (maxZ equal to minZ) are both rejected.
    EXPECT_TRUE (computeEarlyReflections ({ -2, -3, 0, 2, 3, nan }, flatAbsorption, layout, testListener, params (2)).paths.empty());
    EXPECT_TRUE (computeEarlyReflections ({ -2, -3, 0, 2, 3, 0 }, flatAbsorption, layout, testListener, params (2)).paths.empty());
    EXPECT_TRUE (computeEarlyReflections (testBox, flatAbsorption, layout, { nan, 0.0f, 1.2f }, params (2)).paths.empty());
    EXPECT_TRUE (computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (2, 0)).paths.empty());

    // The speed of sound must be positive and finite.
    for (float c : { 0.0f, -343.0f, nan, inf })
        EXPECT_TRUE (computeEarlyReflections (testBox, flatAbsorption, layout, testListener, { 2, 64, -48.0f, c }).paths.empty()) << c;
}

TEST (ImageSources, UnusableSpeakersContributeNothing)
{
    auto disabled = speakerAt ({ 0.5f, 1.0f, 1.2f }, 1);
    disabled.enabled = false;
    auto flaggedLfe = speakerAt ({ 0.5f, 1.0f, 1.2f }, 3);
    flaggedLfe.isLfe = true;
    // Type 4 is excluded by type alone, without the isLfe flag; the speaker at y = 3.5 lies
    // outside the 3 m back wall.
    const auto lfeType = speakerAt ({ 0.5f, 1.0f, 1.2f }, 4);
    const auto outside = speakerAt ({ 0.0f, 3.5f, 1.2f }, 2);
    const auto corrupt = speakerAt ({ std::nanf (""), 1.0f, 1.2f }, 2);

    const auto set = computeEarlyReflections (
        testBox, flatAbsorption, layoutOf ({ disabled, flaggedLfe, lfeType, outside, corrupt, speakerAt ({ 0.0f, 2.0f, 1.2f }, 3) }),
        testListener, params (2, 2048, -200.0f));
    ASSERT_FALSE (set.paths.empty());
    for (const auto& p : set.paths)
        EXPECT_EQ (p.speakerIndex, 5);
}

// A speaker on the back wall mirrors onto itself there, so that wall yields no path.
TEST (ImageSources, SpeakerOnAWallHasNoReflectionInIt)
{
    const auto layout = layoutOf ({ speakerAt ({ 0.0f, 3.0f, 1.2f }, 3) });
    const auto set = computeEarlyReflections (testBox, flatAbsorption, layout, testListener, params (1, 64, -120.0f));

    // Six walls minus the one the speaker stands on.
    EXPECT_EQ (set.paths.size(), 5u);
    EXPECT_EQ (findPath (set, 0, 1, 3, 0), nullptr);
}

TEST (ImageSources, SpeakerGainSetsTheLevel)
{
    const auto amplitudes = [] (float gain, float minLevelDb)
    {
        std::vector<float> result;
        for (const auto& p :
             computeEarlyReflections (testBox, flatAbsorption, centreSpeakerLayout (gain), testListener, params (2, 64, minLevelDb)).paths)
            result.push_back (p.amplitude);
        return result;
    };

    // A negative gain gives the same amplitudes, so only its magnitude counts.
    EXPECT_EQ (amplitudes (-1.0f, -48.0f), amplitudes (1.0f, -48.0f));

    const auto half = amplitudes (0.5f, -120.0f);
    const auto full = amplitudes (1.0f, -120.0f);
    ASSERT_EQ (half.size(), full.size());
    for (size_t i = 0; i < half.size(); ++i)
        EXPECT_FLOAT_EQ (half[i] * 2.0f, full[i]);

    // A zero amplitude fails a -179 dB threshold but passes -180 dB, so its level is taken as at
    // least -180 and below -179 dB.
    EXPECT_TRUE (amplitudes (0.0f, -179.0f).empty());
    const auto silent = amplitudes (0.0f, -180.0f);
    EXPECT_FALSE (silent.empty());
    EXPECT_TRUE (std::all_of (silent.begin(), silent.end(), [] (float a) { return a == 0.0f; }));

    // A corrupt gain must not reach the ranking as a NaN.
    EXPECT_TRUE (amplitudes (std::numeric_limits<float>::quiet_NaN(), -200.0f).empty());
}

// Floor images lie at z -0.02: speaker 0 is 0.072 m from the listener and speaker 1 0.05 m, both
// below the 0.1 m floor.
TEST (ImageSources, EqualLevelsRankTheShorterPathFirst)
{
    // Below 0.1 m every path has the level of a 0.1 m path, so these two floor reflections tie in level.
    // With room for one path the shorter one wins, although its speaker comes second in the layout.
    const Vec3 listener { 0.0f, 0.0f, 0.02f };
    const auto layout = layoutOf ({ speakerAt ({ 0.06f, 0.0f, 0.02f }, 5), speakerAt ({ 0.03f, 0.0f, 0.02f }, 6) });

    const auto both = computeEarlyReflections (testBox, flatAbsorption, layout, listener, params (1, 64));
    // (Not "near" and "far": windows.h defines both as macros, and this file is compiled for Windows too.)
    const auto* longer = findPath (both, 0, 1, 4, 0);
    const auto* shorter = findPath (both, 1, 1, 4, 0);
    ASSERT_NE (longer, nullptr);
    ASSERT_NE (shorter, nullptr);
    ASSERT_EQ (longer->amplitude, shorter->amplitude);
    ASSERT_LT (shorter->lengthM, longer->lengthM);

    // With one slot the tie goes to the shorter path, even over layout order.
    const auto one = computeEarlyReflections (testBox, flatAbsorption, layout, listener, params (1, 1));
    ASSERT_EQ (one.paths.size(), 1u);
    EXPECT_EQ (one.paths[0].speakerIndex, 1);
    EXPECT_EQ (one.paths[0].wallA, 4);
}

// Mirroring reflects the one coordinate of the wall's axis: across x = -2, 2 * -2 - 0.5 = -4.5;
// across z = 3, 6 - 2 = 4.
TEST (ImageSources, MirrorAndIntersect)
{
    const Vec3 p { 0.5f, -1.0f, 2.0f };
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 0).x, -4.5f);
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 1).x, 3.5f);
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 2).y, -5.0f);
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 3).y, 7.0f);
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 4).z, -2.0f);
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 5).z, 4.0f);
    // An index past the six walls leaves the point unchanged.
    EXPECT_FLOAT_EQ (mirrorAcrossWall (p, testBox, 6).x, p.x);

    // Filled with 9s so that an unwanted write would show.
    Vec3 hit { 9.0f, 9.0f, 9.0f };
    EXPECT_TRUE (intersectWall ({ 0, 0, 1 }, { 0, 0, -1 }, testBox, 4, hit));
    EXPECT_EQ (hit.z, 0.0f);

    const Vec3 untouched { 9.0f, 9.0f, 9.0f };
    hit = untouched;
    EXPECT_FALSE (intersectWall ({ 0, 0, 1 }, { 1, 0, 1 }, testBox, 4, hit));   // parallel to the floor
    // A segment that only reaches the plane at its end does not count as crossing it.
    EXPECT_FALSE (intersectWall ({ 0, 0, 1 }, { 0, 0, 0 }, testBox, 4, hit));   // ends on the plane
    // This segment meets z = 0 at x = 5, outside the floor's -2..2.
    EXPECT_FALSE (intersectWall ({ 0, 0, 1 }, { 10, 0, -1 }, testBox, 4, hit)); // crosses outside the rectangle
    EXPECT_FALSE (intersectWall ({ 0, 0, 1 }, { 0, 0, -1 }, testBox, -1, hit));
    EXPECT_EQ (hit.x, untouched.x);
}

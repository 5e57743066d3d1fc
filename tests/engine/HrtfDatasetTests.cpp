/*
 * Checks the direction search of an HRTF dataset: the k-d tree's k-nearest results against an
 * exhaustive sort on random sets with duplicates and ties, the tree's layout and split choice, the
 * search's edge counts, the neighbour lookup with and without a tree, the azimuth-elevation
 * direction convention, and dense-ring detection setting neighbourCount and ringSpacing. Every
 * dataset goes through makeDataset, which runs detectDenseRing and then, unless told not to,
 * buildDirectionTree, so each test sees the state those two calls leave behind.
 */
#include "engine/DspConstants.h"
#include "engine/HrtfDataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

using namespace arv;

namespace
{
// Degrees to radians.
constexpr float radiansPerDegree = 0.017453292f;

// Each measurement gets distance 1 and a one-tap unit response in each ear, since only direction
// matters here; withTree false leaves the tree unbuilt so lookups have to scan.
HrtfDataset makeDataset (const std::vector<std::pair<float, float>>& directions, bool withTree = true)
{
    HrtfDataset set;
    set.irLength = 1;
    for (const auto& [azimuth, elevation] : directions)
    {
        HrtfMeasurement m;
        m.azimuth = azimuth;
        m.elevation = elevation;
        m.distance = 1.0f;
        m.irLeft = { 1.0f };
        m.irRight = { 1.0f };
        set.measurements.push_back (std::move (m));
    }
    // Ring detection runs before the tree is built; the tests read the neighbourCount and
    // ringSpacing it sets.
    set.detectDenseRing();
    if (withTree)
        set.buildDirectionTree();
    return set;
}

std::vector<std::pair<float, float>> horizontalRing (float stepDegrees, float elevation = 0.0f)
{
    std::vector<std::pair<float, float>> ring;
    // Rounding the quotient keeps the count whole when 360 / step is not exact in float: step 0.1
    // gives 3600 entries, step 1 gives 360, step 5 gives 72.
    const int count = (int) std::lround (360.0f / stepDegrees);
    for (int i = 0; i < count; ++i)
    {
        // Azimuths start at -180 degrees and stay below +180, converted to radians; the elevation
        // argument is passed through as given, already in radians.
        const float degrees = -180.0f + (float) i * stepDegrees;
        ring.emplace_back (degrees * radiansPerDegree, elevation);
    }
    return ring;
}

// Random directions over the sphere with repeated directions mixed in, and some on a coarse grid
// so that exact distance ties between different measurements occur.
std::vector<std::pair<float, float>> randomDirections (std::mt19937& rng, int count)
{
    std::uniform_real_distribution<float> az (-3.1415927f, 3.1415927f);
    // Taking asin of a uniform value in [-1, 1] makes elevations uniform over the sphere's area
    // rather than crowded at the poles.
    std::uniform_real_distribution<float> unit (-1.0f, 1.0f);
    // Kind 0-1 repeats an earlier direction, 2-3 picks a 30-degree grid point and 4-9 a uniform
    // random direction, so about a fifth of the entries are exact duplicates.
    std::uniform_int_distribution<int> kind (0, 9);
    // Grid azimuths run from -180 to +180 degrees, so both ends name the same direction;
    // elevations use grid / 2 with integer division, giving -90 to +90 in 30-degree steps, where
    // every azimuth meets at the pole.
    std::uniform_int_distribution<int> grid (-6, 6);

    std::vector<std::pair<float, float>> dirs;
    for (int i = 0; i < count; ++i)
    {
        const int k = kind (rng);
        // The first draw has nothing to duplicate, so kind 0-1 then falls through to a grid point.
        if (k <= 1 && ! dirs.empty())
            dirs.push_back (dirs[std::uniform_int_distribution<size_t> (0, dirs.size() - 1) (rng)]);
        else if (k <= 3)
            dirs.emplace_back ((float) grid (rng) * 30.0f * radiansPerDegree, (float) (grid (rng) / 2) * 30.0f * radiansPerDegree);
        else
            dirs.emplace_back (az (rng), std::asin (unit (rng)));
    }
    return dirs;
}

// Serves as the reference answer: squared chord distance in double from every measurement to q,
// sorted by distance and then by index, truncated to the smallest of the set size, k (negative
// taken as 0) and maxNearestDirections. The tree test compares distances exactly, so the tree must
// report this same squared value.
std::vector<NearestDirection> bruteForceNearest (const HrtfDataset& set, const DirectionVector& q, int k)
{
    std::vector<NearestDirection> all;
    for (size_t i = 0; i < set.measurements.size(); ++i)
    {
        const auto p = directionFromAzimuthElevation (set.measurements[i].azimuth, set.measurements[i].elevation);
        const double dx = q[0] - p[0];
        const double dy = q[1] - p[1];
        const double dz = q[2] - p[2];
        all.push_back ({ (int64_t) i, dx * dx + dy * dy + dz * dz });
    }
    std::sort (all.begin(), all.end(),
               [] (const NearestDirection& a, const NearestDirection& b)
               { return a.distance < b.distance || (a.distance == b.distance && a.measurementIndex < b.measurementIndex); });
    all.resize (std::min ({ all.size(), (size_t) std::max (k, 0), (size_t) maxNearestDirections }));
    return all;
}
} // namespace

TEST (DirectionTree, KNearestMatchesBruteForceOnRandomSets)
{
    // A fixed seed keeps the random sets and queries the same on every run.
    std::mt19937 rng (20261213u);
    // Sizes straddle 64, the most results the search returns (see EdgeCountsOfTheSearch), and ks
    // include 0 and a value above that cap.
    const std::vector<int> sizes { 1, 2, 3, 5, 8, 63, 64, 65, 200, 777, 1000, 2000 };
    const int ks[] = { 0, 1, 8, 64, 100 };

    for (const int m : sizes)
    {
        const auto dirs = randomDirections (rng, m);
        const auto set = makeDataset (dirs);
        // Expects one node per measurement, with the root stored first.
        ASSERT_EQ (set.tree.nodes.size(), (size_t) m);
        ASSERT_EQ (set.tree.root, 0);

        // Queries: random directions, and exactly measured ones (which tie with their duplicates).
        std::vector<std::pair<float, float>> queries = randomDirections (rng, 12);
        // A stride of 7919 with wrap-around spreads the eight exact queries over the set; on small
        // sets they repeat.
        for (int i = 0; i < 8; ++i)
            queries.push_back (dirs[(size_t) (i * 7919) % dirs.size()]);

        for (const auto& [az, el] : queries)
        {
            const auto q = directionFromAzimuthElevation (az, el);
            for (const int k : ks)
            {
                NearestDirectionList list;
                const int n = set.tree.findNearest (q[0], q[1], q[2], k, list);
                const auto expected = bruteForceNearest (set, q, k);
                ASSERT_EQ (n, (int) expected.size()) << "M " << m << " k " << k;
                for (int i = 0; i < n; ++i)
                {
                    ASSERT_EQ (list[(size_t) i].measurementIndex, expected[(size_t) i].measurementIndex)
                        << "M " << m << " k " << k << " rank " << i;
                    // Distances must match bit for bit, not just the order.
                    ASSERT_EQ (list[(size_t) i].distance, expected[(size_t) i].distance);
                }
                // Slots past the count must hold the cleared value: index 0 and DBL_MAX.
                for (int i = n; i < maxNearestDirections; ++i)
                {
                    ASSERT_EQ (list[(size_t) i].measurementIndex, 0);
                    ASSERT_EQ (list[(size_t) i].distance, DBL_MAX);
                }
            }
        }
    }
}

TEST (DirectionTree, IsAMedianSplitKdTreeInBuildOrder)
{
    std::mt19937 rng (7u);
    const auto set = makeDataset (randomDirections (rng, 500));
    const auto& nodes = set.tree.nodes;

    std::vector<int> seen (nodes.size(), 0);
    // Every node's left subtree keys are below its own key on its split axis and its right subtree keys above.
    const auto key = [&] (int node, int axis)
    {
        // Keys on the split axis with the measurement index as tie-breaker, so duplicate points
        // still compare strictly.
        const auto& p = nodes[(size_t) node].point;
        return std::make_pair (axis == 0 ? p.x : (axis == 1 ? p.y : p.z), p.measurementIndex);
    };
    // Recurses through every descendant of a node, comparing each against the same ancestor on
    // that ancestor's split axis; a negative index marks a missing child.
    std::function<void (int, int, int, bool)> checkSubtree = [&] (int node, int parent, int axis, bool isLeft)
    {
        if (node < 0)
            return;
        EXPECT_GT (node, parent) << "children are numbered after their parent";
        if (isLeft)
            EXPECT_LT (key (node, axis), key (parent, axis));
        else
            EXPECT_GT (key (node, axis), key (parent, axis));
        checkSubtree (nodes[(size_t) node].left, parent, axis, isLeft);
        checkSubtree (nodes[(size_t) node].right, parent, axis, isLeft);
    };
    for (int i = 0; i < (int) nodes.size(); ++i)
    {
        // Counting measurement indices checks that each measurement sits in exactly one node.
        ++seen[(size_t) nodes[(size_t) i].point.measurementIndex];
        checkSubtree (nodes[(size_t) i].left, i, nodes[(size_t) i].splitAxis, true);
        checkSubtree (nodes[(size_t) i].right, i, nodes[(size_t) i].splitAxis, false);
    }
    EXPECT_TRUE (std::all_of (seen.begin(), seen.end(), [] (int c) { return c == 1; }));
}

TEST (DirectionTree, SplitsTheWidestAxisPreferringTheEarlierOnTies)
{
    // Points spread along z only (plus a tiny x spread): the root splits z.
    const auto zSpread = makeDataset ({ { 0.0f, -1.0f }, { 0.0f, 0.0f }, { 0.0f, 1.0f }, { 0.01f, 0.5f } });
    // splitAxis 2 is z, the axis with by far the widest spread here.
    EXPECT_EQ (zSpread.tree.nodes[0].splitAxis, 2);

    // Four points symmetric in x and y (equal extents), none in z: x wins the tie.
    const float q = (float) (pi / 4.0);
    // Azimuths of ±45 and ±135 degrees at zero elevation give x and y the same spread and z none;
    // the expected axis 0 shows x wins the tie.
    const auto tie = makeDataset ({ { q, 0.0f }, { -q, 0.0f }, { 3.0f * q, 0.0f }, { -3.0f * q, 0.0f } });
    EXPECT_EQ (tie.tree.nodes[0].splitAxis, 0);

    // The root is the median by (coordinate, index): of three equal-coordinate points the one with index 1.
    const auto same = makeDataset ({ { 0.3f, 0.2f }, { 0.3f, 0.2f }, { 0.3f, 0.2f } });
    // Indices 0, 1 and 2 share one point, so the median by (coordinate, index) is index 1.
    EXPECT_EQ (same.tree.nodes[0].point.measurementIndex, 1);
}

TEST (DirectionTree, EdgeCountsOfTheSearch)
{
    HrtfDataset empty;
    empty.buildDirectionTree();
    EXPECT_EQ (empty.tree.root, -1);

    NearestDirectionList list;
    // Planted stale contents show that a search of an empty tree still clears the list.
    list[0] = { 5, 1.0 };
    EXPECT_EQ (empty.tree.findNearest (0.0, 1.0, 0.0, 8, list), 0);
    EXPECT_EQ (list[0].measurementIndex, 0);
    EXPECT_EQ (list[0].distance, DBL_MAX);

    std::vector<std::pair<float, float>> five;
    for (int i = 0; i < 5; ++i)
        five.emplace_back ((float) i * 0.5f, 0.0f);
    const auto small = makeDataset (five);
    // A k above the measurement count returns only the five there are; zero and negative k return
    // none.
    EXPECT_EQ (small.tree.findNearest (0.0, 1.0, 0.0, 8, list), 5);
    EXPECT_EQ (small.tree.findNearest (0.0, 1.0, 0.0, 0, list), 0);
    EXPECT_EQ (small.tree.findNearest (0.0, 1.0, 0.0, -3, list), 0);

    std::mt19937 rng (3u);
    const auto large = makeDataset (randomDirections (rng, 300));
    // k = 100 on 300 points is capped at 64.
    EXPECT_EQ (large.tree.findNearest (0.0, 1.0, 0.0, 100, list), 64);
}

TEST (NearestMeasuredDirections, ReturnsAngleSortedNeighboursWithTiesByIndex)
{
    // Two measurements at the same direction (indices 1 and 3), queried exactly there.
    const auto set = makeDataset ({ { 0.5f, 0.1f }, { -0.4f, 0.2f }, { 1.5f, 0.0f }, { -0.4f, 0.2f }, { -0.35f, 0.2f } });
    NearestDirectionList list;
    // All five measurements come back, the two lying exactly at the query tied at distance 0 and
    // ordered by index.
    const int n = nearestMeasuredDirections (set, -0.4f, 0.2f, list);
    ASSERT_EQ (n, 5);
    EXPECT_EQ (list[0].measurementIndex, 1);
    EXPECT_EQ (list[1].measurementIndex, 3);
    EXPECT_NEAR (list[0].distance, 0.0, 1.0e-7);
    EXPECT_EQ (list[2].measurementIndex, 4);
    // Distances from this lookup are angles in radians, not the tree's squared chords: 0.05 rad of
    // azimuth at elevation 0.2 is about 0.05 · cos 0.2 ≈ 0.049 rad.
    EXPECT_NEAR (list[2].distance, 0.05 * std::cos (0.2), 1.0e-4);
    for (int i = 1; i < n; ++i)
        EXPECT_LE (list[(size_t) i - 1].distance, list[(size_t) i].distance);
    // The first unused slot holds DBL_MAX.
    EXPECT_EQ (list[5].distance, DBL_MAX);
}

TEST (NearestMeasuredDirections, ScanWithoutTreeAgreesWithTheTree)
{
    std::mt19937 rng (11u);
    std::uniform_real_distribution<float> az (-3.1f, 3.1f);
    std::uniform_real_distribution<float> el (-1.2f, 1.2f);
    std::vector<std::pair<float, float>> dirs;
    for (int i = 0; i < 400; ++i)
        dirs.emplace_back (az (rng), el (rng));
    dirs.push_back (dirs[10]); // a duplicate: both paths put the earlier index first

    for (const int neighbours : { 1, 3, 8, 64, 90 })
    {
        auto withTree = makeDataset (dirs, true);
        auto withoutTree = makeDataset (dirs, false);
        withTree.neighbourCount = neighbours;
        withoutTree.neighbourCount = neighbours;
        // With no tree built the root stays -1 and the lookup scans.
        ASSERT_EQ (withoutTree.tree.root, -1);

        for (int q = 0; q < 30; ++q)
        {
            // The first query sits exactly on the duplicated direction, testing the tie order.
            const float a = q == 0 ? dirs[10].first : az (rng);
            const float e = q == 0 ? dirs[10].second : el (rng);
            NearestDirectionList fromTree, fromScan;
            const int n1 = nearestMeasuredDirections (withTree, a, e, fromTree);
            const int n2 = nearestMeasuredDirections (withoutTree, a, e, fromScan);
            // The neighbour count is clamped to 1..64, so a request for 90 yields 64 results from
            // both paths.
            ASSERT_EQ (n1, std::clamp (neighbours, 1, 64));
            ASSERT_EQ (n1, n2);
            for (int i = 0; i < n1; ++i)
            {
                EXPECT_EQ (fromTree[(size_t) i].measurementIndex, fromScan[(size_t) i].measurementIndex);
                EXPECT_DOUBLE_EQ (fromTree[(size_t) i].distance, fromScan[(size_t) i].distance);
            }
        }
    }
}

TEST (NearestMeasuredDirections, NeverReturnsMoreThanTheMeasurementCount)
{
    auto set = makeDataset ({ { 0.0f, 0.0f }, { 1.0f, 0.0f } });
    set.neighbourCount = 8;
    NearestDirectionList list;
    // A neighbour count of 8 over two measurements returns two, the one at azimuth 1.0 first.
    EXPECT_EQ (nearestMeasuredDirections (set, 0.9f, 0.0f, list), 2);
    EXPECT_EQ (list[0].measurementIndex, 1);
    EXPECT_EQ (list[2].distance, DBL_MAX);

    set.neighbourCount = 0; // clamped up to one neighbour
    EXPECT_EQ (nearestMeasuredDirections (set, 0.9f, 0.0f, list), 1);

    HrtfDataset empty;
    // With no measurements the lookup returns zero results.
    EXPECT_EQ (nearestMeasuredDirections (empty, 0.0f, 0.0f, list), 0);
}

TEST (DirectionHelpers, FollowTheEngineConvention)
{
    // These checks pin the axes: azimuth +π/2 points to +x, elevation +π/2 to +z, and azimuth 0 at
    // elevation 0 to +y.
    const auto right = directionFromAzimuthElevation (pi / 2.0, 0.0);
    EXPECT_NEAR (right[0], 1.0, 1e-12);
    EXPECT_NEAR (right[1], 0.0, 1e-12);
    const auto up = directionFromAzimuthElevation (0.3, pi / 2.0);
    EXPECT_NEAR (up[2], 1.0, 1e-12);
    const auto front = directionFromAzimuthElevation (0.0, 0.0);
    EXPECT_NEAR (front[1], 1.0, 1e-12);

    EXPECT_NEAR (angleBetweenDirections (front, right), pi / 2.0, 1e-12);
    EXPECT_EQ (angleBetweenDirections (front, front), 0.0);
    // A dot product a rounding step above 1 must not give NaN.
    EXPECT_EQ (angleBetweenDirections ({ 1.0000001, 0.0, 0.0 }, { 1.0, 0.0, 0.0 }), 0.0);
    // Opposite directions give π.
    EXPECT_NEAR (angleBetweenDirections (front, { 0.0, -1.0, 0.0 }), pi, 1e-12);
}

TEST (DenseRing, DetectionFollowsRingSpacing)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<float, float>> directions;
        int neighbours;
        float spacing;
    };

    // 17 elevations by 36 azimuths on a 10-degree grid, which the cases expect not to count as a
    // dense ring.
    std::vector<std::pair<float, float>> sphere;
    for (int e = -80; e <= 80; e += 10)
        for (int a = -180; a < 180; a += 10)
            sphere.emplace_back ((float) a * radiansPerDegree, (float) e * radiansPerDegree);

    // A 1-degree ring at ear height plus a sparse 30-degree sphere around it.
    auto ringAndSphere = horizontalRing (1.0f);
    // Adds 48 points, at ±30 and ±60 degrees elevation every 30 degrees of azimuth, to the 360
    // ring points.
    for (int e = -60; e <= 60; e += 30)
        if (e != 0)
            for (int a = -180; a < 180; a += 30)
                ringAndSphere.emplace_back ((float) a * radiansPerDegree, (float) e * radiansPerDegree);

    // Nobody shares the reference's elevation: the ring distance stays FLT_MAX.
    std::vector<std::pair<float, float>> spiral;
    for (int i = 0; i < 100; ++i)
        spiral.emplace_back ((float) i * 0.06f - 3.0f, (float) i * 0.011f - 0.5f);

    auto firstOfFineRing = horizontalRing (1.0f);
    // Only 63 points of the 1-degree ring, which the cases expect to be too few for a dense ring.
    firstOfFineRing.resize (63);

    // The expected spacings follow the ring step held between 0.25 and 2 degrees: the 0.1-degree
    // ring gives 0.004363 rad (0.25 degrees), the 3- and 5-degree rings give 0.0349 rad (2
    // degrees), and the 1-degree ring keeps 0.017453 rad. Each detected ring gives 64 neighbours;
    // the other sets keep 8 with spacing 0.
    const std::vector<Case> cases {
        { "1-degree ring", horizontalRing (1.0f), 64, 0.017453f },
        { "0.1-degree ring", horizontalRing (0.1f), 64, 0.004363323f },
        { "5-degree ring", horizontalRing (5.0f), 64, 0.034906585f },
        { "elevated 3-degree ring", horizontalRing (3.0f, 0.3f), 64, 0.034906585f },
        { "ring inside a sparse sphere", ringAndSphere, 64, 0.017453f },
        { "10-degree sphere", sphere, 8, 0.0f },
        { "no measurement on the reference ring", spiral, 8, 0.0f },
        { "63 measurements of a fine ring", firstOfFineRing, 8, 0.0f },
        { "duplicated reference (ring step 0)", std::vector<std::pair<float, float>> (100, { 0.0f, 0.0f }), 8, 0.0f },
    };

    for (const auto& c : cases)
    {
        const auto set = makeDataset (c.directions);
        EXPECT_EQ (set.neighbourCount, c.neighbours) << c.name;
        // A tolerance of 2e-5 rad covers float rounding in the degree-to-radian steps.
        EXPECT_NEAR (set.ringSpacing, c.spacing, 2.0e-5f) << c.name;
    }
}

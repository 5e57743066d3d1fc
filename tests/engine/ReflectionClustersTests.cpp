/*
 * Tests the helpers that place reflection paths in fixed slots and group the slots into direction
 * clusters. matchReflectionSlots keeps each known path in its old slot and hands freed slots to
 * new paths. pickClusterSeeds picks seed slots by weight and spread, and assignSlotsToSeeds groups
 * the other slots around those seeds. joinNewSlotsToClusters adds only the new slots to clusters
 * that already exist. clusterDirectionsOf then turns each cluster into one direction, and each
 * case gives slots as horizontal directions with weights.
 */
#include "engine/ReflectionClusters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace arv;

namespace
{
// Only the speaker, the order and the walls are set; wallB defaults to 0 for first-order paths.
ReflectionPath path (int speaker, int order, int wallA, int wallB = 0)
{
    ReflectionPath p;
    p.speakerIndex = speaker;
    p.order = order;
    p.wallA = wallA;
    p.wallB = wallB;
    return p;
}

// The key is made from the same path helper, so a key and a path built with the same arguments
// name the same reflection.
ReflectionPathKey key (int speaker, int order, int wallA, int wallB = 0)
{
    return ReflectionPathKey::of (path (speaker, order, wallA, wallB));
}

/** A horizontal unit direction; exact zeros where the angle is a multiple of 90 degrees, so that opposite
    directions cancel exactly. */
Vec3 towards (float azimuthDeg)
{
    // Azimuth 0 maps to (0, 1, 0) and 90 to (1, 0, 0), so y points front and x points right.
    const auto a = (double) azimuthDeg * 3.141592653589793 / 180.0;
    // In double, sin of 180 degrees comes out near 1.2e-16 rather than 0. Snapping it to zero lets
    // a front and a back direction sum to exactly nothing.
    const auto snap = [] (double v) { return (float) (std::abs (v) < 1.0e-9 ? 0.0 : v); };
    return { snap (std::sin (a)), snap (std::cos (a)), 0.0f };
}

// Only the first n entries are filled. The rest of the fixed-size arrays stay zero, with zero
// direction and zero weight.
struct DirectionTable
{
    SlotDirections directions {};
    SlotWeights weights {};
    int n = 0;

    DirectionTable (std::initializer_list<std::pair<float, float>> azimuthAndWeight)
    {
        for (const auto& [azimuth, weight] : azimuthAndWeight)
        {
            directions[(size_t) n] = towards (azimuth);
            weights[(size_t) n] = weight;
            ++n;
        }
    }
};
} // namespace

TEST (ReflectionClusters, PathsKeepTheirSlotsAndNewOnesFillTheGaps)
{
    const auto A = key (0, 1, 0), B = key (1, 1, 2), C = key (0, 2, 1, 3), D = key (2, 1, 4);
    const auto pA = path (0, 1, 0), pB = path (1, 1, 2), pC = path (0, 2, 1, 3), pD = path (2, 1, 4);

    struct Case
    {
        const char* what;
        std::vector<ReflectionPathKey> keys;
        std::vector<ReflectionPath> paths;
        std::vector<ReflectionPathKey> wantedKeys;
        std::vector<bool> wantedNew;
    };
    // Each case gives the keys before the call, the incoming paths, the keys wanted after, and
    // which slots should be flagged new. For example, with keys A, B, C and paths C, B, D, A has
    // no path, so D takes slot 0 and is new, while B and C stay where they were.
    const std::vector<Case> cases = {
        { "first build: paths in order", {}, { pB, pA, pD }, { B, A, D }, { true, true, true } },
        { "a lost path's slot goes to the new one", { A, B, C }, { pC, pB, pD }, { D, B, C }, { true, false, false } },
        { "new paths after the kept ones", { A, B }, { pA, pB, pC, pD }, { A, B, C, D }, { false, false, true, true } },
        { "slots without a path keep their key", { A, B, C }, { pB }, { A, B, C }, { false, false, false } },
        { "reordered paths move nothing", { A, B }, { pB, pA }, { A, B }, { false, false } },
        { "second-order wall counts", { C }, { path (0, 2, 1, 4) }, { key (0, 2, 1, 4) }, { true } },
    };

    for (const auto& c : cases)
    {
        auto keys = c.keys;
        // Keys are updated in place. The returned flags can outnumber the keys, and the loop below
        // expects every flag past the keys to be false.
        const auto isNew = matchReflectionSlots (keys, c.paths);
        ASSERT_EQ (keys.size(), c.wantedKeys.size()) << c.what;
        for (size_t i = 0; i < keys.size(); ++i)
        {
            EXPECT_TRUE (keys[i] == c.wantedKeys[i]) << c.what << ", slot " << i;
            EXPECT_EQ (isNew[i], c.wantedNew[i]) << c.what << ", slot " << i;
        }
        for (size_t i = keys.size(); i < isNew.size(); ++i)
            EXPECT_FALSE (isNew[i]) << c.what << ", unused slot " << i;
    }

    // Never more slots than there are, however many paths.
    std::vector<ReflectionPath> many;
    // Each path has a different speaker, so all 100 are distinct. The last-slot check below shows
    // that slots fill in path order until none are left.
    for (int i = 0; i < 100; ++i)
        many.push_back (path (i, 1, i % 6));
    std::vector<ReflectionPathKey> keys;
    matchReflectionSlots (keys, many);
    ASSERT_EQ ((int) keys.size(), maxReflectionSlots);
    EXPECT_EQ (keys.back().speakerIndex, maxReflectionSlots - 1);
}

TEST (ReflectionClusters, SeedsStartLoudAndSpreadOut)
{
    struct Case
    {
        const char* what;
        DirectionTable table;
        int k;
        std::vector<int> wantedSeeds;
        std::vector<int> wantedClusters;
    };
    // In the first case, slot 0 (weight 1) seeds first. Slot 1 is the next loudest but lies 10
    // degrees from that seed, so the back slot 2 is picked instead, then the side slot 4.
    const std::vector<Case> cases = {
        { "front, back and side groups",
          { { 0.0f, 1.0f }, { -10.0f, 0.5f }, { 180.0f, 0.8f }, { 170.0f, 0.2f }, { -90.0f, 0.1f } },
          3,
          { 0, 2, 4 },
          { 0, 0, 1, 1, 2 } },
        { "a quiet distant path beats a loud near one", { { 0.0f, 0.2f }, { 5.0f, 1.0f }, { 180.0f, 0.05f } }, 2, { 1, 2 }, { 0, 0, 1 } },
        { "one cluster takes all", { { 0.0f, 0.2f }, { 90.0f, 0.3f }, { 180.0f, 0.1f } }, 1, { 1 }, { 0, 0, 0 } },
        { "equal weights: the first slot seeds", { { 30.0f, 1.0f }, { -150.0f, 1.0f } }, 2, { 0, 1 }, { 0, 1 } },
    };

    for (const auto& c : cases)
    {
        const auto seeds = pickClusterSeeds (c.table.directions, c.table.weights, c.table.n, c.k);
        for (int i = 0; i < c.k; ++i)
            EXPECT_EQ (seeds[(size_t) i], c.wantedSeeds[(size_t) i]) << c.what << ", seed " << i;

        // assignSlotsToSeeds overwrites the cluster of each of the n slots, using the seeds picked
        // above.
        SlotClusters clusters {};
        assignSlotsToSeeds (c.table.directions, c.table.n, seeds, c.k, clusters);
        for (int s = 0; s < c.table.n; ++s)
            EXPECT_EQ (clusters[(size_t) s], c.wantedClusters[(size_t) s]) << c.what << ", slot " << s;
    }
}

TEST (ReflectionClusters, NewSlotsJoinTheNearestClusterAndOldOnesStay)
{
    struct Case
    {
        const char* what;
        DirectionTable table;
        std::vector<bool> isNew;
        std::vector<int> before; // -1 for a new slot
        int k;
        std::vector<int> wanted;
    };
    // In the third case, cluster 1's only slot has weight 0. So new slot 2 at 170 degrees joins
    // cluster 0, even though it lies right next to that silent slot.
    const std::vector<Case> cases = {
        { "each new slot to its side",
          { { 0.0f, 1.0f }, { 180.0f, 1.0f }, { 20.0f, 0.5f }, { -160.0f, 0.5f } },
          { false, false, true, true },
          { 0, 1, -1, -1 },
          2,
          { 0, 1, 0, 1 } },
        { "an old slot stays even when another cluster is nearer",
          { { 0.0f, 1.0f }, { 170.0f, 1.0f }, { 150.0f, 1.0f }, { 175.0f, 0.3f } },
          { false, false, false, true },
          { 0, 1, 0, -1 }, // slot 2 is nearer cluster 1 but stays in cluster 0
          2,
          { 0, 1, 0, 1 } },
        { "a cluster with no direction is taken last",
          { { 0.0f, 1.0f }, { 180.0f, 0.0f }, { 170.0f, 0.5f } },
          { false, false, true },
          { 0, 1, -1 },
          2,
          { 0, 1, 0 } },
        { "new slots placed earlier count for later ones",
          { { 0.0f, 1.0f }, { 90.0f, 0.5f }, { 100.0f, 0.5f } },
          { true, true, true },
          { -1, -1, -1 },
          2,
          { 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        SlotFlags isNew {};
        SlotClusters clusters {};
        for (int s = 0; s < c.table.n; ++s)
        {
            isNew[(size_t) s] = c.isNew[(size_t) s];
            clusters[(size_t) s] = c.before[(size_t) s];
        }

        joinNewSlotsToClusters (c.table.directions, c.table.weights, isNew, c.table.n, c.k, clusters);
        for (int s = 0; s < c.table.n; ++s)
            EXPECT_EQ (clusters[(size_t) s], c.wanted[(size_t) s]) << c.what << ", slot " << s;
    }
}

TEST (ReflectionClusters, ClusterDirectionIsTheWeightedMeanOrItsSeed)
{
    // Cluster 0 gets front plus right, with weight 1 each. Cluster 1 gets back and front, with 0.5
    // each, which sum to zero. Cluster 2 holds only a zero-weight slot, and cluster 3 holds none.
    const DirectionTable table { { 0.0f, 1.0f }, { 90.0f, 1.0f }, { 180.0f, 0.5f }, { 0.0f, 0.5f }, { -90.0f, 0.0f } };
    SlotClusters clusters {};
    const int assignment[] = { 0, 0, 1, 1, 2 };
    for (int s = 0; s < table.n; ++s)
        clusters[(size_t) s] = assignment[s];
    // Seeds are set only for the clusters whose weighted sum gives no direction; seeds 0 and 2
    // stay at slot 0.
    ClusterSeeds seeds {};
    seeds[1] = 2;
    seeds[3] = 1;

    const auto d = clusterDirectionsOf (table.directions, table.weights, clusters, table.n, 4, seeds);

    // Front (0, 1) plus right (1, 0) normalises to (r, r), the unit vector at 45 degrees.
    const float r = std::sqrt (0.5f);
    const Vec3 wanted[] = {
        { r, r, 0.0f },   // between front and right
        towards (180.0f), // front and back cancel: the seed slot's direction
        towards (-90.0f), // a silent slot still points its cluster
        towards (90.0f),  // no slot at all: the seed slot's direction
    };
    for (size_t c = 0; c < 4; ++c)
    {
        EXPECT_NEAR (d[c].x, wanted[c].x, 1.0e-5f) << "cluster " << c;
        EXPECT_NEAR (d[c].y, wanted[c].y, 1.0e-5f) << "cluster " << c;
        EXPECT_NEAR (d[c].z, wanted[c].z, 1.0e-5f) << "cluster " << c;
    }
}

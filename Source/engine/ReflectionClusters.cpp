/*
 * Keeps the early reflections' paths in stable slots from one rebuild to the next and groups the
 * slots' arrival directions into k clusters. matchReflectionSlots updates the slot keys and flags
 * the slots whose key changed. pickClusterSeeds and assignSlotsToSeeds build clusters from
 * scratch. joinNewSlotsToClusters leaves the other slots' clusters alone and places only the
 * flagged ones. clusterDirectionsOf then averages each cluster, falling back on the seeds that
 * were used.
 */
#include "ReflectionClusters.h"

#include <algorithm>

namespace arv
{
namespace
{
// Keeps a slot that went quiet in its cluster's direction, if only just.
constexpr float minClusterWeight = 0.00001f;

/** The cluster c in 0..k-1 whose direction has the largest dot product with the slot's (the first on a tie). */
template <typename DotOf> int nearestCluster (int k, float below, DotOf dotOf) noexcept
{
    // Starting from `below`, a cluster wins only if its dot exceeds it; if none does, or k is 0,
    // the result is cluster 0.
    float bestDot = below;
    int best = 0;
    for (int c = 0; c < k; ++c)
    {
        const auto dot = dotOf (c);
        // Strictly greater, so on a tie the lower cluster index stays.
        if (dot > bestDot)
        {
            bestDot = dot;
            best = c;
        }
    }
    return best;
}
} // namespace

SlotFlags matchReflectionSlots (std::vector<ReflectionPathKey>& keys, const std::vector<ReflectionPath>& paths)
{
    SlotFlags isNew {};
    // Capped at 64 so every flag array index stays in range; keys.size() must likewise not exceed
    // 64.
    const auto considered = std::min ((int) paths.size(), maxReflectionSlots);
    SlotFlags slotClaimed {};
    SlotFlags pathClaimed {};

    // Each existing key claims the first unclaimed path it matches. A key with no match leaves its
    // slot free for a leftover path; if no leftover takes it, it keeps its old key and is not
    // flagged.
    for (size_t s = 0; s < keys.size(); ++s)
    {
        for (int p = 0; p < considered; ++p)
        {
            if (! pathClaimed[(size_t) p] && keys[s].matches (paths[(size_t) p]))
            {
                pathClaimed[(size_t) p] = true;
                slotClaimed[s] = true;
                break;
            }
        }
    }

    // nextSlot only moves forward, so leftover paths fill the free slots in ascending order and
    // each slot is taken at most once.
    size_t nextSlot = 0;
    for (int p = 0; p < considered; ++p)
    {
        if (pathClaimed[(size_t) p])
            continue;

        const auto key = ReflectionPathKey::of (paths[(size_t) p]);

        while (nextSlot < keys.size() && slotClaimed[nextSlot])
            ++nextSlot;

        if (nextSlot < keys.size())
        {
            // A reused slot whose key already equals the path's key is not reported as new.
            if (keys[nextSlot] != key)
            {
                keys[nextSlot] = key;
                isNew[nextSlot] = true;
            }
            slotClaimed[nextSlot] = true;
        }
        else if (keys.size() < (size_t) maxReflectionSlots)
        {
            keys.push_back (key);
            isNew[keys.size() - 1] = true;
            slotClaimed[keys.size() - 1] = true;
            // Past the end of keys, so the next leftover path appends again until 64 slots exist;
            // any paths after that are dropped.
            nextSlot = keys.size();
        }
    }

    return isNew;
}

ClusterSeeds pickClusterSeeds (const SlotDirections& directions, const SlotWeights& weights, int n, int k) noexcept
{
    ClusterSeeds seeds {};
    if (k < 1)
        return seeds;

    // Loudest slot; on a tie the lowest index wins, and with n below 2 it is slot 0.
    int first = 0;
    for (int s = 1; s < n; ++s)
        if (weights[(size_t) s] > weights[(size_t) first])
            first = s;
    seeds[0] = first;
    // Floored so that a set of all-silent slots does not divide by zero.
    const auto wMax = std::max (0.000001f, weights[(size_t) first]);

    SlotFlags isSeed {};
    isSeed[(size_t) first] = true;

    for (int j = 1; j < k; ++j)
    {
        float bestScore = -1.0f;
        int best = -1;

        for (int s = 0; s < n; ++s)
        {
            if (isSeed[(size_t) s])
                continue;

            // 1 minus the largest cosine to any seed so far: 0 for the same direction as a seed, 2
            // for the opposite one.
            float d = 2.0f;
            for (int q = 0; q < j; ++q)
                d = std::min (d, 1.0f - std::clamp (directions[(size_t) s].dot (directions[(size_t) seeds[(size_t) q]]), -1.0f, 1.0f));

            // The 0.25 keeps silent slots selectable by distance alone: a loudest-level slot at
            // right angles (d 1) scores 1.25, and a silent slot opposite every seed (d 2) scores
            // 0.5.
            const auto score = (weights[(size_t) s] / wMax + 0.25f) * d;
            if (score > bestScore)
            {
                bestScore = score;
                best = s;
            }
        }

        // With no non-seed slot left (k larger than n), slot 0 is used.
        seeds[(size_t) j] = best >= 0 ? best : 0;
        isSeed[(size_t) seeds[(size_t) j]] = true;
    }

    return seeds;
}

void assignSlotsToSeeds (const SlotDirections& directions, int n, const ClusterSeeds& seeds, int k, SlotClusters& clusters) noexcept
{
    // -2 lies below any dot of unit vectors, so every slot gets some cluster.
    for (int s = 0; s < n; ++s)
        clusters[(size_t) s] =
            nearestCluster (k, -2.0f, [&] (int c) { return directions[(size_t) s].dot (directions[(size_t) seeds[(size_t) c]]); });
}

void joinNewSlotsToClusters (const SlotDirections& directions, const SlotWeights& weights, const SlotFlags& isNew, int n, int k,
                             SlotClusters& clusters) noexcept
{
    // Weighted direction sums of the slots that keep their cluster, skipping silent slots and
    // out-of-range cluster indices.
    ClusterDirections sums {};
    for (int s = 0; s < n; ++s)
    {
        const auto c = clusters[(size_t) s];
        if (! isNew[(size_t) s] && weights[(size_t) s] > 0.0f && c >= 0 && c < k)
            sums[(size_t) c] = sums[(size_t) c] + directions[(size_t) s] * weights[(size_t) s];
    }

    // New slots are placed in slot order, and each adds to its cluster's sum, so later new slots
    // see the earlier ones.
    for (int s = 0; s < n; ++s)
    {
        if (! isNew[(size_t) s])
            continue;

        const auto best = nearestCluster (k, -2.0f,
                                          [&] (int c)
                                          {
                                              const auto unit = sums[(size_t) c].normalised();
                                              // An empty cluster scores -1.5, below any real dot
                                              // but above -2. It is chosen only when every cluster
                                              // is empty, and then the first such cluster is
                                              // chosen.
                                              return unit.length() <= 0.00001f ? -1.5f : unit.dot (directions[(size_t) s]);
                                          });
        clusters[(size_t) s] = best;
        // Floored so a silent new slot still gives its cluster a direction.
        sums[(size_t) best] = sums[(size_t) best] + directions[(size_t) s] * std::max (minClusterWeight, weights[(size_t) s]);
    }
}

ClusterDirections clusterDirectionsOf (const SlotDirections& directions, const SlotWeights& weights, const SlotClusters& clusters, int n,
                                       int k, const ClusterSeeds& seeds) noexcept
{
    ClusterDirections result {};
    for (int c = 0; c < k; ++c)
    {
        Vec3 sum;
        for (int s = 0; s < n; ++s)
            if (clusters[(size_t) s] == c)
                sum = sum + directions[(size_t) s] * std::max (minClusterWeight, weights[(size_t) s]);

        // A sum that normalises to near zero (no slots, or directions that cancel) falls back on
        // the seed slot's direction.
        auto direction = sum.normalised();
        if (direction.length() <= 0.00001f)
            direction = directions[(size_t) seeds[(size_t) c]];
        result[(size_t) c] = direction;
    }
    return result;
}
} // namespace arv

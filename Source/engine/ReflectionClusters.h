#pragma once

#include "Geometry.h"
#include "ImageSources.h"

#include <array>
#include <vector>

/**
    How the early reflections keep their paths in stable slots and group the slots' arrival directions into
    a few clusters, one HRIR pair each. Pure functions on slot arrays, called by the reflection rebuild (pose-update
    or HRTF load thread); n is the number of slots in use (0..64), k the number of clusters (0..16, at most n).
*/
namespace arv
{
constexpr int maxReflectionSlots = 64;
constexpr int maxReflectionClusters = 16;

using SlotDirections = std::array<Vec3, maxReflectionSlots>; // unit arrival directions, room coordinates
using SlotWeights = std::array<float, maxReflectionSlots>;   // path amplitudes; 0 for a silent slot
using SlotFlags = std::array<bool, maxReflectionSlots>;
using SlotClusters = std::array<int, maxReflectionSlots>; // cluster index of each slot
using ClusterSeeds = std::array<int, maxReflectionClusters>;
using ClusterDirections = std::array<Vec3, maxReflectionClusters>;

/**
    A path keeps the slot its key had; the paths left over take, in order, the slots whose key found no path, then
    new slots up to 64. Only the first 64 paths are considered. Returns the slots whose key changed.
*/
SlotFlags matchReflectionSlots (std::vector<ReflectionPathKey>& keys, const std::vector<ReflectionPath>& paths);

/**
    Weighted farthest-point seeds: the loudest slot first, then, one at a time, the slot whose direction is farthest
    from every seed so far, favouring loud slots. Returns the k seed slots (the rest 0).
*/
ClusterSeeds pickClusterSeeds (const SlotDirections& directions, const SlotWeights& weights, int n, int k) noexcept;

/** Each slot joins the seed whose direction is nearest to its own (the first on a tie). */
void assignSlotsToSeeds (const SlotDirections& directions, int n, const ClusterSeeds& seeds, int k, SlotClusters& clusters) noexcept;

/**
    The new slots join, one after another, the cluster whose weighted direction is nearest (the new slots already
    placed count); the others keep their cluster. A cluster without any direction is chosen last.
*/
void joinNewSlotsToClusters (const SlotDirections& directions, const SlotWeights& weights, const SlotFlags& isNew, int n, int k,
                             SlotClusters& clusters) noexcept;

/** The weighted mean direction of each cluster's slots; a cluster without one takes its seed slot's direction. */
ClusterDirections clusterDirectionsOf (const SlotDirections& directions, const SlotWeights& weights, const SlotClusters& clusters, int n,
                                       int k, const ClusterSeeds& seeds) noexcept;
} // namespace arv

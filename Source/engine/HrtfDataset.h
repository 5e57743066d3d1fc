#pragma once

#include <array>
#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

namespace arv
{
/** One measured direction of an HRTF data set.
    Angles follow the engine's convention: azimuth 0 ahead and positive to the right (-pi..pi), elevation positive upwards. */
struct HrtfMeasurement
{
    float azimuth = 0.0f;   // radians
    float elevation = 0.0f; // radians
    float distance = 0.0f;  // metres
    std::vector<float> irLeft;
    std::vector<float> irRight;
    float delayLeft = 0.0f;  // seconds
    float delayRight = 0.0f; // seconds
};

/** Unit vector of a measured direction and the measurement it belongs to. */
struct DirectionPoint
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int64_t measurementIndex = 0;
};

struct DirectionTreeNode
{
    DirectionPoint point;
    int left = -1;
    int right = -1;
    uint8_t splitAxis = 0; // 0 = x, 1 = y, 2 = z
};

/** One search result: during the tree search `distance` is the squared chord distance,
    after nearestMeasuredDirections it is the great-circle angle in radians. */
struct NearestDirection
{
    int64_t measurementIndex = 0;
    double distance = DBL_MAX;
};

/** Searches never return more neighbours than this, so the result list lives on the caller's stack. */
constexpr int maxNearestDirections = 64;
using NearestDirectionList = std::array<NearestDirection, maxNearestDirections>;

/** Sets every entry to {0, DBL_MAX}. */
void resetNearestList (NearestDirectionList& list) noexcept;

/** A k-d tree over unit direction vectors. Nodes are numbered in build order, so a non-empty tree's root is node 0. */
struct DirectionTree
{
    std::vector<DirectionTreeNode> nodes;
    int root = -1;

    /** Builds the subtree over points[start, end) (reordering that range) and returns its node index, -1 when empty.
        The split is a median by (coordinate, measurementIndex), which makes the tree a pure function of the points.
        Coordinates must be finite. Any thread; not concurrently with searches on the same tree. */
    int build (std::vector<DirectionPoint>& points, int start, int end);

    /** Fills `list` with the min(max(k, 0), node count, 64) points nearest to the query (a unit vector),
        nearest first, ties by the smaller measurement index; returns that count. Any thread, no allocation. */
    int findNearest (double qx, double qy, double qz, int k, NearestDirectionList& list) const noexcept;

    /** The recursive step of findNearest: visits the subtree at `node`, keeping the n best entries of `list` sorted. */
    void searchNearest (int node, const double (&query)[3], int n, NearestDirectionList& list) const noexcept;
};

/** One loaded, immutable HRTF data set: per measured direction a left and right impulse response with onset delays,
    and a direction index. The SOFA loader fills it, then calls detectDenseRing and buildDirectionTree; after that it is
    shared between threads through std::shared_ptr and never written again. Tests may fill the members directly. */
class HrtfDataset
{
public:
    /** The longest onset delay a measurement may carry, in seconds: sound travels 17 m in it, beyond any
        measurement distance. A longer one marks a corrupt file and would make impulses thousands of taps long. */
    static constexpr double maxOnsetDelaySeconds = 0.05;

    double sampleRate = 48000.0;
    int irLength = 0;
    std::vector<HrtfMeasurement> measurements;
    std::string sourceName;
    std::string conventions;
    float minElevation = FLT_MAX;
    float maxElevation = -FLT_MAX;
    bool azimuthWrapsRear = false;
    int neighbourCount = 8;
    float ringSpacing = 0.0f;
    DirectionTree tree;

    /** Recognises a densely measured horizontal ring (many neighbours on the reference elevation, far fewer off it)
        and then widens the blend to 64 neighbours with the ring step as spacing. Loader thread, before the tree is built. */
    void detectDenseRing();

    /** Rebuilds the direction index over all measurements. Loader thread, after the measurements are final. */
    void buildDirectionTree();
};

using DirectionVector = std::array<double, 3>;

/** x = sin(a) cos(e) (right), y = cos(a) cos(e) (front), z = sin(e) (up), in double precision. */
DirectionVector directionFromAzimuthElevation (double azimuth, double elevation) noexcept;

/** Great-circle angle between two unit vectors: acos of their dot product clamped to -1..1. */
double angleBetweenDirections (const DirectionVector& u, const DirectionVector& v) noexcept;

/** The measurements nearest to a direction, as the filter-set builders blend them: up to clamp(neighbourCount, 1, 64)
    entries {measurement index, great-circle angle} sorted by angle, ties by the smaller index. Uses the tree when there is
    one, else scans the measurements. Returns the number of usable entries; the rest of the list stays {0, DBL_MAX}.
    Any thread, no allocation. */
int nearestMeasuredDirections (const HrtfDataset& dataset, double azimuth, double elevation, NearestDirectionList& list) noexcept;
} // namespace arv

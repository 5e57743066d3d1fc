/*
 * Finds the measured directions nearest to a query direction, for blending HRTF measurements.
 * buildDirectionTree turns each measurement into a unit vector and builds a k-d tree over them.
 * findNearest and searchNearest rank candidates by squared chord distance.
 * nearestMeasuredDirections then converts those distances to great-circle angles and sorts again,
 * or scans every measurement when the tree does not match the measurement count. detectDenseRing
 * and buildDirectionTree run once the measurements are final; after that every search only reads
 * the data set, and equal distances always rank by the smaller measurement index.
 */
#include "HrtfDataset.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Axis 0 is x, 1 is y, and any other value reads z.
double coordinate (const DirectionPoint& p, int axis) noexcept { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// Results are ordered by distance and, on equal distance, by measurement index, so that equal directions
// always come out in file order and every search is reproducible.
bool isCloser (const NearestDirection& a, const NearestDirection& b) noexcept
{
    return a.distance < b.distance || (a.distance == b.distance && a.measurementIndex < b.measurementIndex);
}

// At most 64 entries: an insertion sort needs no scratch and no allocation.
void sortByDistanceThenIndex (NearestDirectionList& list, int n) noexcept
{
    // Only the first n entries are sorted; entries from n on are left as they are.
    for (int i = 1; i < n; ++i)
    {
        const auto entry = list[(size_t) i];
        int j = i;
        while (j > 0 && isCloser (entry, list[(size_t) j - 1]))
        {
            list[(size_t) j] = list[(size_t) j - 1];
            --j;
        }
        list[(size_t) j] = entry;
    }
}

struct DirectionF
{
    float x, y, z;
};

// Float twin of directionFromAzimuthElevation, used only by detectDenseRing: azimuth pi/2 with
// elevation 0 gives (1, 0, 0), straight to the right.
DirectionF directionF (float azimuth, float elevation) noexcept
{
    const float ce = std::cos (elevation);
    return { std::sin (azimuth) * ce, std::cos (azimuth) * ce, std::sin (elevation) };
}
} // namespace

void resetNearestList (NearestDirectionList& list) noexcept { list.fill (NearestDirection {}); }

DirectionVector directionFromAzimuthElevation (double azimuth, double elevation) noexcept
{
    const double ce = std::cos (elevation);
    return { std::sin (azimuth) * ce, std::cos (azimuth) * ce, std::sin (elevation) };
}

double angleBetweenDirections (const DirectionVector& u, const DirectionVector& v) noexcept
{
    const double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    // Rounding can push the dot product of two unit vectors just past 1, and acos would then
    // return NaN.
    return std::acos (std::clamp (dot, -1.0, 1.0));
}

int DirectionTree::build (std::vector<DirectionPoint>& points, int start, int end)
{
    if (start >= end)
        return -1;

    // Bounding box of the range; the split goes along its widest axis, and the strict comparisons
    // prefer x, then y, when extents are equal.
    double lo[3] = { DBL_MAX, DBL_MAX, DBL_MAX };
    double hi[3] = { -DBL_MAX, -DBL_MAX, -DBL_MAX };
    for (int i = start; i < end; ++i)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            const double c = coordinate (points[(size_t) i], axis);
            lo[axis] = std::min (lo[axis], c);
            hi[axis] = std::max (hi[axis], c);
        }
    }

    int splitAxis = (hi[1] - lo[1]) > (hi[0] - lo[0]) ? 1 : 0;
    if ((hi[2] - lo[2]) > (hi[splitAxis] - lo[splitAxis]))
        splitAxis = 2;

    // For start 0 and end 5, mid is 2: the left subtree gets [0, 2), the node takes point 2 and
    // the right subtree gets [3, 5).
    const int mid = start + (end - start) / 2;
    std::nth_element (points.begin() + start, points.begin() + mid, points.begin() + end,
                      [splitAxis] (const DirectionPoint& a, const DirectionPoint& b)
                      {
                          const double ca = coordinate (a, splitAxis);
                          const double cb = coordinate (b, splitAxis);
                          return ca < cb || (ca == cb && a.measurementIndex < b.measurementIndex);
                      });

    // The node is addressed by index after the recursion because push_back in the child builds may
    // reallocate nodes, so a reference held across those calls would dangle.
    const int index = (int) nodes.size();
    DirectionTreeNode node;
    node.point = points[(size_t) mid];
    node.splitAxis = (uint8_t) splitAxis;
    nodes.push_back (node);

    // Children are built after their parent is appended, so node numbers follow a pre-order walk.
    const int left = build (points, start, mid);
    const int right = build (points, mid + 1, end);
    nodes[(size_t) index].left = left;
    nodes[(size_t) index].right = right;
    return index;
}

int DirectionTree::findNearest (double qx, double qy, double qz, int k, NearestDirectionList& list) const noexcept
{
    resetNearestList (list);
    // For k = 8 over a 5-node tree only 5 entries are filled, and the returned count says so.
    const int n = std::min ({ std::max (k, 0), (int) nodes.size(), maxNearestDirections });
    if (n < 1 || root < 0)
        return 0;

    const double query[3] = { qx, qy, qz };
    searchNearest (root, query, n, list);
    return n;
}

void DirectionTree::searchNearest (int node, const double (&query)[3], int n, NearestDirectionList& list) const noexcept
{
    while (node >= 0)
    {
        const auto& current = nodes[(size_t) node];
        const auto& p = current.point;

        const double dx = query[0] - p.x;
        const double dy = query[1] - p.y;
        const double dz = query[2] - p.z;
        // For unit vectors the squared chord equals 2 - 2 cos(angle), so it ranks points exactly
        // as the angle does, without calling acos.
        NearestDirection candidate { p.measurementIndex, dx * dx + dy * dy + dz * dz };

        // The swap loop slides the candidate into its sorted place and carries each displaced
        // entry down, so the former last entry falls off. Unfilled slots hold DBL_MAX, so the
        // first n points always get in.
        if (isCloser (candidate, list[(size_t) n - 1]))
        {
            for (int i = 0; i < n; ++i)
                if (isCloser (candidate, list[(size_t) i]))
                    std::swap (candidate, list[(size_t) i]);
        }

        const double diff = query[current.splitAxis] - coordinate (p, current.splitAxis);
        const int nearSide = diff < 0.0 ? current.left : current.right;
        const int farSide = diff < 0.0 ? current.right : current.left;

        // The near side is searched by recursion; the far side continues in this loop only if the
        // split plane lies within the current n-th best distance.
        searchNearest (nearSide, query, n, list);

        // Everything beyond the split plane is at least diff^2 away; ">=" keeps equal-distance points with a smaller index.
        if (list[(size_t) n - 1].distance >= diff * diff)
            node = farSide;
        else
            break;
    }
}

void HrtfDataset::detectDenseRing()
{
    // Small sets keep the defaults of 8 neighbours and no ring spacing.
    if (measurements.size() < 64)
        return;

    // The reference is the measurement nearest azimuth 0, elevation 0 in the angle plane; on a tie
    // the earlier one stays.
    size_t reference = 0;
    float closestToFront = std::hypot (measurements[0].azimuth, measurements[0].elevation);
    for (size_t i = 1; i < measurements.size(); ++i)
    {
        const float h = std::hypot (measurements[i].azimuth, measurements[i].elevation);
        if (h < closestToFront)
        {
            closestToFront = h;
            reference = i;
        }
    }

    const auto& r = measurements[reference];
    const auto dr = directionF (r.azimuth, r.elevation);
    float onRing = FLT_MAX;
    float offRing = FLT_MAX;

    for (size_t i = 0; i < measurements.size(); ++i)
    {
        if (i == reference)
            continue;

        const auto& p = measurements[i];
        const auto dp = directionF (p.azimuth, p.elevation);
        const float dot = std::clamp (dr.x * dp.x + dr.y * dp.y + dr.z * dp.z, -1.0f, 1.0f);
        const float angle = std::acos (dot);

        // Measurements within 0.001 rad of the reference elevation count as lying on its ring.
        if (std::abs (p.elevation - r.elevation) <= 0.001f)
            onRing = std::min (onRing, angle);
        else
            offRing = std::min (offRing, angle);
    }

    // The nearest off-ring neighbour must be at least four times farther than the nearest on-ring
    // one: a 1 degree ring step with the next elevation 5 degrees away gives a ratio of 5 and is
    // accepted. An infinite onRing means no other measurement shares the ring.
    if (! std::isfinite (onRing) || ! std::isfinite (offRing) || onRing <= 1.0e-5f || offRing / onRing < 4.0f)
        return;

    // A ring measured far more finely than the sphere around it: blend more neighbours along the ring,
    // with the ring step (0.25 to 2 degrees) keeping the weights of very close neighbours finite.
    neighbourCount = 64;
    ringSpacing = std::clamp (onRing, 0.004363323f, 0.034906585f);
}

void HrtfDataset::buildDirectionTree()
{
    // Clearing first means a rebuild never keeps old nodes; with no measurements the root stays -1
    // and searches fall back to the scan.
    tree.nodes.clear();
    tree.root = -1;
    tree.nodes.reserve (measurements.size());

    std::vector<DirectionPoint> points;
    points.reserve (measurements.size());
    for (size_t i = 0; i < measurements.size(); ++i)
    {
        const auto v = directionFromAzimuthElevation (measurements[i].azimuth, measurements[i].elevation);
        // The stored index is the position in measurements, so tree results index straight into
        // it.
        points.push_back ({ v[0], v[1], v[2], (int64_t) i });
    }

    tree.root = tree.build (points, 0, (int) points.size());
}

int nearestMeasuredDirections (const HrtfDataset& dataset, double azimuth, double elevation, NearestDirectionList& list) noexcept
{
    resetNearestList (list);
    const auto& measurements = dataset.measurements;
    if (measurements.empty())
        return 0;

    // k is at least 1, so list[k - 1] in the scan below is always a valid slot.
    const int k = std::clamp (dataset.neighbourCount, 1, maxNearestDirections);
    const auto u = directionFromAzimuthElevation (azimuth, elevation);

    const auto angleTo = [&u] (const HrtfMeasurement& m)
    { return angleBetweenDirections (u, directionFromAzimuthElevation (m.azimuth, m.elevation)); };

    // A tree that does not cover exactly these measurements could name indices that do not exist: scan instead.
    if (dataset.tree.root >= 0 && dataset.tree.nodes.size() == measurements.size())
    {
        // The tree leaves squared chord distances in the list; the loop below replaces each with
        // the great-circle angle.
        const int n = dataset.tree.findNearest (u[0], u[1], u[2], k, list);
        for (int i = 0; i < n; ++i)
        {
            auto& entry = list[(size_t) i];
            entry.distance = angleTo (measurements[(size_t) entry.measurementIndex]);
        }
        // Chord order and angle order agree in exact arithmetic; rounding can swap near-ties, so sort again.
        sortByDistanceThenIndex (list, n);
        return n;
    }

    for (size_t i = 0; i < measurements.size(); ++i)
    {
        const double angle = angleTo (measurements[i]);
        // Once the list is full, an angle equal to the worst one is rejected; the insertion goes
        // after every entry with an equal angle, so equal directions keep file order.
        if (! (angle < list[(size_t) k - 1].distance))
            continue;

        int pos = 0;
        while (pos < k && ! (list[(size_t) pos].distance > angle))
            ++pos;
        for (int j = k - 1; j > pos; --j)
            list[(size_t) j] = list[(size_t) j - 1];
        list[(size_t) pos] = { (int64_t) i, angle };
    }
    // Fewer measurements than k leave the trailing slots at {0, DBL_MAX}, and the count excludes
    // them.
    return (int) std::min (measurements.size(), (size_t) k);
}
} // namespace arv

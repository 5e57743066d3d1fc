/*
 * Finds specular early reflections by the image-source method. Each usable loudspeaker is mirrored
 * in one wall, or in two different walls for second order. The path counts only if the straight
 * line from the listener to that image crosses the walls, in reverse order, inside their
 * rectangles. Each surviving path gets a length, a delay, an arrival direction, and an amplitude
 * from wall absorption and distance; quiet paths are dropped. The rest are ranked by amplitude,
 * picked in priority passes that cap second order, and returned ordered by delay.
 */
#include "ImageSources.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Slack of 0.1 mm when checking that a hit point lies on the wall plane and within the wall's
// rectangle.
constexpr float wallTolerance = 0.0001f;
constexpr float minPathLength = 0.0001f;
// This cap is added on top of however many first-order paths were picked, and the result is still
// bounded by params.maxPaths.
constexpr int maxSecondOrderPaths = 20; // second order adds detail, first order carries the image
constexpr int lfeSpeakerType = 4;

// Walls pair up by axis: wall / 2 gives 0 for x, 1 for y and 2 for z, and an even index is the min
// face.
bool isValidWall (int wall) noexcept { return wall >= 0 && wall < numRoomWalls; }

float& axisOf (Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
float axisOf (const Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// Callers check isValidWall first, so the default case is reached only for wall 5 (maxZ).
float wallPlane (const RoomBox& box, int wall) noexcept
{
    switch (wall)
    {
        case 0: return box.minX;
        case 1: return box.maxX;
        case 2: return box.minY;
        case 3: return box.maxY;
        case 4: return box.minZ;
        default: return box.maxZ;
    }
}

bool insideBox (const Vec3& p, const RoomBox& box, float tolerance) noexcept
{
    return p.x >= box.minX - tolerance && p.x <= box.maxX + tolerance && p.y >= box.minY - tolerance && p.y <= box.maxY + tolerance &&
           p.z >= box.minZ - tolerance && p.z <= box.maxZ + tolerance;
}

// Gives a pressure factor from an energy absorption. For example, a = 0.19 gives sqrt(0.81) = 0.9.
// Values outside 0..1 are clamped, so 1.5 gives 0 and -0.2 gives 1.
float wallFactor (const std::array<float, numRoomWalls>& absorptions, int wall) noexcept
{
    const auto a = absorptions[(size_t) wall];
    // A corrupt absorption must not turn into a NaN level: treat it as a wall that reflects nothing.
    if (! std::isfinite (a))
        return 0.0f;
    return std::sqrt (1.0f - std::clamp (a, 0.0f, 1.0f));
}

// Besides the LFE flag, type 4 is also excluded. The position must lie within the box with zero
// tolerance.
bool isUsableSpeaker (const VirtualSpeaker& s, const RoomBox& box) noexcept
{
    return s.enabled && ! s.isLfe && s.type != lfeSpeakerType && insideBox (s.position, box, 0.0f);
}

bool isFrontSpeakerType (SpeakerType type) noexcept { return type == 1 || type == 2 || type == 3; }

// The 1e-9 floor (-180 dB) keeps the logarithm finite for a zero amplitude.
float levelDb (float amplitude) noexcept { return 20.0f * std::log10 (std::max (1.0e-9f, amplitude)); }
} // namespace

// Example: with box.minX = 0 and point.x = 1, wall 0 gives x = 2*0 - 1 = -1. With maxX = 5, wall 1
// gives 10 - 1 = 9. The other axes are unchanged.
Vec3 mirrorAcrossWall (const Vec3& point, const RoomBox& box, int wall) noexcept
{
    if (! isValidWall (wall))
        return point;

    auto result = point;
    auto& c = axisOf (result, wall / 2);
    c = 2.0f * wallPlane (box, wall) - c;
    return result;
}

// The crossing is at parameter t = (plane - from) / d along the segment. A segment almost parallel
// to the plane (|d| < 1e-7) has no crossing.
bool intersectWall (const Vec3& from, const Vec3& to, const RoomBox& box, int wall, Vec3& hit) noexcept
{
    if (! isValidWall (wall))
        return false;

    const auto axis = wall / 2;
    const auto plane = wallPlane (box, wall);
    const auto delta = to - from;
    const auto d = axisOf (delta, axis);

    if (std::abs (d) < 1.0e-7f)
        return false;

    const auto t = (plane - axisOf (from, axis)) / d;

    // The ends themselves do not count: a loudspeaker standing on a wall has no reflection in it.
    if (! (t > 0.00001f && t < 0.99999f))
        return false;

    const auto candidate = from + delta * t;

    // The recomputed point must sit on the plane and within every face of the box. This second
    // test is what rejects crossings outside the wall's rectangle.
    if (! (std::abs (axisOf (candidate, axis) - plane) <= wallTolerance) || ! insideBox (candidate, box, wallTolerance))
        return false;

    hit = candidate;
    return true;
}

ReflectionSet computeEarlyReflections (const RoomBox& box, const std::array<float, numRoomWalls>& wallAbsorptions,
                                       const SpeakerLayout& speakers, const Vec3& listener, const ReflectionParams& params)
{
    ReflectionSet result;

    // Each of these cases returns an empty set: an invalid room, a listener outside it, a bad
    // speed of sound, or no path budget.
    if (! isValidRoomBox (box) || ! insideBox (listener, box, 0.0f) || ! std::isfinite (params.speedOfSound) ||
        params.speedOfSound <= 0.0f || params.maxPaths <= 0)
        return result;

    const auto maxOrder = std::clamp (params.maxOrder, 1, 2);
    const auto maxPaths = (size_t) params.maxPaths;
    const auto numSpeakers = (int) speakers.speakers.size();

    std::vector<ReflectionPath> candidates;
    // For each speaker: 6 first-order paths plus 6 × 5 = 30 ordered wall pairs for second order.
    candidates.reserve ((size_t) numSpeakers * (maxOrder == 2 ? 36u : 6u));

    // Example: gain 1, factor 0.9 and length 3 m give amplitude 0.3, about -10.5 dB, which is kept
    // at the default -48 dB floor. The 0.1 m floor on length bounds the 1/r term for very short
    // paths.
    const auto addIfAudible = [&] (ReflectionPath& path, float speakerGain)
    {
        path.delaySeconds = path.lengthM / params.speedOfSound;
        path.amplitude = std::max (std::abs (speakerGain), 0.0f) * path.reflectionFactor / std::max (0.1f, path.lengthM);

        // A non-finite level (a corrupt speaker gain) would break the ranking below; such a path is not heard.
        if (! std::isfinite (path.amplitude) || ! std::isfinite (path.delaySeconds))
            return;

        if (params.minLevelDb <= levelDb (path.amplitude))
            candidates.push_back (path);
    };

    for (int i = 0; i < numSpeakers; ++i)
    {
        const auto& speaker = speakers.speakers[(size_t) i];

        if (! isUsableSpeaker (speaker, box))
            continue;

        const auto source = speaker.position;

        for (int w = 0; w < numRoomWalls; ++w)
        {
            ReflectionPath path;
            path.speakerIndex = i;
            path.order = 1;
            path.wallA = w;
            path.imageSource = mirrorAcrossWall (source, box, w);

            // The reflection point is where the line from the listener to the image meets wall w.
            // If the image does not show through that wall's rectangle, there is no path.
            if (! intersectWall (listener, path.imageSource, box, w, path.hitA))
                continue;

            // Mirroring keeps distances, so the image-to-listener distance equals the folded path
            // via hitA.
            path.lengthM = (path.imageSource - listener).length();

            if (! std::isfinite (path.lengthM) || path.lengthM <= minPathLength)
                continue;

            // hitA lies on the listener-to-image line, so this is also the direction of the image.
            path.arrivalDirection = (path.hitA - listener).normalised();
            path.reflectionFactor = wallFactor (wallAbsorptions, w);
            addIfAudible (path, speaker.gain);
        }

        if (maxOrder < 2)
            continue;

        for (int a = 0; a < numRoomWalls; ++a)
        {
            const auto image1 = mirrorAcrossWall (source, box, a);

            for (int b = 0; b < numRoomWalls; ++b)
            {
                if (a == b)
                    continue;

                ReflectionPath path;
                path.speakerIndex = i;
                path.order = 2;
                path.wallA = a;
                path.wallB = b;
                path.imageSource = mirrorAcrossWall (image1, box, b);

                // The path is traced backwards from the listener. The line to the double image
                // must cross wall b first, and the line from that hit to the single image must
                // then cross wall a.
                if (! intersectWall (listener, path.imageSource, box, b, path.hitB) ||
                    ! intersectWall (path.hitB, image1, box, a, path.hitA))
                    continue;

                // The three legs are summed explicitly, from speaker to hitA, hitA to hitB, and
                // hitB to listener.
                path.lengthM = (source - path.hitA).length() + (path.hitA - path.hitB).length() + (path.hitB - listener).length();

                if (! std::isfinite (path.lengthM) || path.lengthM <= minPathLength)
                    continue;

                path.arrivalDirection = (path.hitB - listener).normalised();
                // Both walls attenuate, for example 0.9 × 0.8 = 0.72.
                path.reflectionFactor = wallFactor (wallAbsorptions, b) * wallFactor (wallAbsorptions, a);
                addIfAudible (path, speaker.gain);
            }
        }
    }

    // Stable throughout, so that equal candidates keep their speaker and wall order and the engine's
    // slot matching is repeatable from one computation to the next.
    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const ReflectionPath& x, const ReflectionPath& y)
                      {
                          // Louder first; on equal amplitude lower order, then the shorter path.
                          if (x.amplitude != y.amplitude)
                              return x.amplitude > y.amplitude;
                          if (x.order != y.order)
                              return x.order < y.order;
                          return x.lengthM < y.lengthM;
                      });

    // Speakers of types 1, 2 and 3 form the group that the passes below favour.
    const auto isFront = [&] (const ReflectionPath& p)
    { return p.speakerIndex >= 0 && p.speakerIndex < numSpeakers && isFrontSpeakerType (speakers.speakers[(size_t) p.speakerIndex].type); };

    std::vector<bool> picked (candidates.size(), false);
    auto& paths = result.paths;
    paths.reserve (std::min (maxPaths, candidates.size()));

    // Walks candidates in rank order and takes those of the given order and group until
    // paths.size() reaches limit. The picked flags stop a candidate from being taken twice.
    const auto pickPass = [&] (int order, bool front, size_t limit)
    {
        for (size_t k = 0; k < candidates.size() && paths.size() < limit; ++k)
        {
            const auto& c = candidates[k];
            if (! picked[k] && c.order == order && isFront (c) == front)
            {
                picked[k] = true;
                paths.push_back (c);
            }
        }
    };

    pickPass (1, true, maxPaths);
    pickPass (1, false, maxPaths);

    // Example: 30 first-order paths picked with maxPaths 64 gives min(50, 64) = 50, so 20
    // second-order slots. With 60 picked, the limit is 64 and only 4 slots remain.
    const auto secondOrderLimit = std::min (paths.size() + (size_t) maxSecondOrderPaths, maxPaths);
    pickPass (2, true, secondOrderLimit);
    pickPass (2, false, secondOrderLimit);

    // Output is ordered by arrival; stable, so equal delays keep their priority order.
    std::stable_sort (paths.begin(), paths.end(),
                      [] (const ReflectionPath& x, const ReflectionPath& y) { return x.delaySeconds < y.delaySeconds; });

    return result;
}
} // namespace arv

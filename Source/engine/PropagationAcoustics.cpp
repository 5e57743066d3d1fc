#include "PropagationAcoustics.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Air absorption per band in dB per metre: bass travels freely, the top octaves are lost.
constexpr std::array<float, numPropagationBands> airAbsorptionDbPerMetre { 0.0f, 0.0003f, 0.003f, 0.025f };

// Air loss of the reflected path beyond the direct sound, dB per metre, per band.
constexpr std::array<float, numPropagationBands> airLossDbPerMetre { 0.0f, 0.001f, 0.004f, 0.015f };

// A typical studio monitor's cabinet size: larger sources beam more, smaller ones less.
constexpr float referenceSizeM = 0.12f;
} // namespace

float sourceBeaming (float sizeM) noexcept { return std::isfinite (sizeM) ? std::clamp (sizeM / referenceSizeM, 0.5f, 2.0f) : 1.0f; }

BandGains airAbsorptionGains (float pathLengthM) noexcept
{
    // Written so that a NaN length counts as the shortest path rather than poisoning the gains.
    const auto length = pathLengthM >= minPropagationPathM ? std::min (pathLengthM, maxPropagationPathM) : minPropagationPathM;

    BandGains gains {};
    for (size_t b = 0; b < gains.size(); ++b)
        gains[b] = std::pow (10.0f, -(length * airAbsorptionDbPerMetre[b]) / 20.0f);
    return gains;
}

BandGains sourceDirectivityGains (const VirtualSpeaker& source, const Vec3& emission) noexcept
{
    BandGains gains { 1.0f, 1.0f, 1.0f, 1.0f };

    const auto facingLength = source.facing.length();
    const auto emissionLength = emission.length();
    if (source.isLfe || ! (facingLength > 1.0e-5f) || ! (emissionLength > 1.0e-5f) || ! std::isfinite (facingLength) ||
        ! std::isfinite (emissionLength))
        return gains;

    // 1 on axis, 0.5 at right angles, 0 straight behind.
    const auto cosine = (source.facing / facingLength).dot (emission / emissionLength);
    const auto c = std::clamp ((cosine + 1.0f) * 0.5f, 0.0f, 1.0f);
    const auto l = sourceBeaming (source.sizeM);

    gains[1] = 0.88f + (1.0f - 0.88f) * std::pow (c, 0.4f * l);
    gains[2] = 0.56f + 0.44f * std::pow (c, 1.15f * l);
    gains[3] = 0.24f + 0.76f * std::pow (c, 2.35f * l);
    return gains;
}

BandGains pathBandGains (const ReflectionPath& path, const RoomPreset& materials, const SpeakerLayout& speakers)
{
    BandGains gains { 1.0f, 1.0f, 1.0f, 1.0f };

    // Each band of the engine spans two octave bands of the material table.
    const int walls[] { path.wallA, path.wallB };
    const auto numWalls = path.order == 2 ? 2 : 1;

    for (int w = 0; w < numWalls; ++w)
    {
        if (walls[w] < 0 || walls[w] >= numRoomWalls)
            continue;

        const auto& material = surfaceMaterialAt (materials.materials[(size_t) walls[w]]);

        for (size_t b = 0; b < gains.size(); ++b)
        {
            const auto& lo = material.bands[2 * b];
            const auto& hi = material.bands[2 * b + 1];
            const auto a = std::clamp ((lo.absorption + hi.absorption) * 0.5f, 0.0f, 1.0f);
            const auto s = std::clamp ((lo.scattering + hi.scattering) * 0.5f, 0.0f, 1.0f);
            gains[b] *= std::sqrt (std::max ((1.0f - a) * (1.0f - s), 0.0f));
        }
    }

    for (size_t b = 0; b < gains.size(); ++b)
        gains[b] *= std::pow (10.0f, -airLossDbPerMetre[b] * path.lengthM / 20.0f);

    if (path.speakerIndex >= 0 && path.speakerIndex < (int) speakers.speakers.size())
    {
        const auto& speaker = speakers.speakers[(size_t) path.speakerIndex];
        const auto directivity = sourceDirectivityGains (speaker, path.hitA - speaker.position);
        const auto air = airAbsorptionGains (speaker.calibrationDistanceM);

        for (size_t b = 0; b < gains.size(); ++b)
            gains[b] *= directivity[b] / std::max (0.00001f, air[b]);
    }

    return gains;
}
} // namespace arv

#include "EarlyReflectionEngine.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
    // Air loss of the reflected path beyond the direct sound, dB per metre, per band.
    constexpr std::array<float, 4> airLossDbPerMetre { 0.0f, 0.001f, 0.004f, 0.015f };
} // namespace

BandGains EarlyReflectionEngine::pathBandGains (const ReflectionPath& path, const RoomPreset& materials, const SpeakerLayout& speakers)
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

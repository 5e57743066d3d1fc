/*
 * Holds the per-octave absorption and scattering tables of four surface materials and four room
 * presets, with lookups that send any out-of-range index to row 3. From a room box and a preset,
 * it computes the Eyring reverberation time per octave band and the low-band mean of it. It also
 * derives broadband wall absorptions offset from timber panel's mean.
 */
#include "RoomMaterials.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// Pairs each band's absorption and scattering with its octave centre, in the same band order as
// octaveBandCentresHz.
constexpr SurfaceMaterial material (std::int64_t index, const char* name, const std::array<float, numOctaveBands>& absorption,
                                    const std::array<float, numOctaveBands>& scattering)
{
    constexpr std::array<float, numOctaveBands> centres { 63.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f };
    SurfaceMaterial m { index, name, {} };
    for (size_t i = 0; i < numOctaveBands; ++i)
        m.bands[i] = { centres[i], absorption[i], scattering[i] };
    return m;
}

// Serves both the material and the preset tables, which both have four rows.
int tableRow (int index) noexcept { return index >= 0 && index < 4 ? index : 3; }
} // namespace

const std::array<float, numOctaveBands> octaveBandCentresHz { 63.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f };

const std::array<SurfaceMaterial, numSurfaceMaterials> surfaceMaterials {
    material (0, "Timber panel", { 0.05f, 0.06f, 0.08f, 0.12f, 0.16f, 0.18f, 0.20f, 0.22f },
              { 0.10f, 0.12f, 0.15f, 0.18f, 0.20f, 0.22f, 0.25f, 0.28f }),
    material (1, "Timber floor", { 0.04f, 0.05f, 0.06f, 0.08f, 0.10f, 0.11f, 0.12f, 0.12f },
              { 0.08f, 0.09f, 0.10f, 0.12f, 0.14f, 0.16f, 0.18f, 0.20f }),
    material (2, "Bare concrete", { 0.01f, 0.01f, 0.02f, 0.02f, 0.02f, 0.03f, 0.04f, 0.05f },
              { 0.03f, 0.03f, 0.04f, 0.04f, 0.05f, 0.06f, 0.08f, 0.10f }),
    material (3, "35 cm polyester treatment (estimated)", { 0.25f, 0.65f, 0.90f, 0.97f, 0.98f, 0.98f, 0.97f, 0.95f },
              { 0.08f, 0.10f, 0.12f, 0.15f, 0.18f, 0.20f, 0.22f, 0.24f }),
};

const std::array<RoomPreset, numRoomPresets> roomPresets { {
    { 0, "Nice Studio", { 3, 3, 0, 0, 0, 0 } },
    { 1, "Wood Studio", { 0, 0, 0, 0, 1, 0 } },
    { 2, "Concrete Room", { 2, 2, 2, 2, 2, 2 } },
    { 3, "Heavy Polyester Treatment", { 3, 3, 3, 3, 1, 3 } },
} };

const SurfaceMaterial& surfaceMaterialAt (int index) noexcept { return surfaceMaterials[(size_t) tableRow (index)]; }

const RoomPreset& roomPresetAt (int index) noexcept { return roomPresets[(size_t) tableRow (index)]; }

RoomPreset makeCustomRoomPreset (const std::array<std::int32_t, numRoomSurfaces>& materials) noexcept
{
    return { 1, "Custom Materials", materials };
}

float meanMaterialAbsorption (int index) noexcept
{
    float sum = 0.0f;
    for (const auto& band : surfaceMaterialAt (index).bands)
        sum += band.absorption;
    // Unweighted mean of the eight bands; for timber panel 1.07 / 8 = 0.13375.
    return sum / (float) numOctaveBands;
}

Rt60Set computeRt60Set (const RoomBox& box, const RoomPreset& materials) noexcept
{
    Rt60Set set;
    if (! isValidRoomBox (box))
        return set;

    const auto lx = box.maxX - box.minX;
    const auto ly = box.maxY - box.minY;
    const auto lz = box.maxZ - box.minZ;
    // Areas in surface order: left and right are y-z faces, front and back x-z, floor and ceiling
    // x-y.
    const std::array<float, numRoomSurfaces> areas { ly * lz, ly * lz, lx * lz, lx * lz, lx * ly, lx * ly };

    set.volumeM3 = lx * ly * lz;
    set.surfaceAreaM2 = 0.0f;
    for (auto a : areas)
        set.surfaceAreaM2 += a;

    // Catches a degenerate box that isValidRoomBox still accepts, leaving the set invalid.
    if (! (set.volumeM3 > 0.0f && set.surfaceAreaM2 > 0.0f))
        return set;

    for (size_t band = 0; band < numOctaveBands; ++band)
    {
        float weighted = 0.0f;
        for (size_t s = 0; s < numRoomSurfaces; ++s)
            weighted += areas[s] * std::clamp (surfaceMaterialAt (materials.materials[s]).bands[band].absorption, 0.0f, 1.0f);

        // Capped at 0.999 so the log stays finite; the 0.0001 floor below guards the same.
        const auto mean = std::clamp (weighted / set.surfaceAreaM2, 0.0f, 0.999f);
        const auto logTerm = std::log (std::max (1.0f - mean, 0.0001f));
        // Example: a 5 x 4 x 3 m bare concrete room has V = 60 and S = 94. At 63 Hz, a = 0.01, so
        // t = 0.161 * 60 / (94 * 0.01005), about 10.2 s.
        const auto denominator = -set.surfaceAreaM2 * logTerm;

        // Eyring: T = 0.161 V / (-S ln(1 - a)); a perfectly reflective room gets the longest time we model.
        auto t = denominator > 0.0f ? 0.161f * set.volumeM3 / denominator : 12.0f;
        t = std::clamp (t, 0.1f, 12.0f);

        set.bands[band] = { octaveBandCentresHz[band], mean, t };
    }

    set.valid = true;
    return set;
}

std::array<float, numRoomSurfaces> surfaceAbsorptions (const RoomPreset& materials) noexcept
{
    std::array<float, numRoomSurfaces> result;
    // Timber panel's mean, 0.13375, maps to 0.2. Polyester treatment (mean 0.83125) maps to 0.2 +
    // 0.83125 - 0.13375 = 0.8975, inside the 0.01..0.98 clamp.
    const auto reference = meanMaterialAbsorption (0);
    for (size_t s = 0; s < numRoomSurfaces; ++s)
        result[s] = std::clamp (0.2f + meanMaterialAbsorption (materials.materials[s]) - reference, 0.01f, 0.98f);
    return result;
}

float lowBandRt60 (const RoomBox& box, const RoomPreset& materials) noexcept
{
    const auto set = computeRt60Set (box, materials);
    if (! set.valid)
        return 1.0f;
    // Bands 0 and 1 are 63 Hz and 125 Hz.
    return 0.5f * (set.bands[0].rt60Seconds + set.bands[1].rt60Seconds);
}

// Any preset index outside 0..3 uses preset 3.
float lowBandRt60ForPreset (const RoomBox& box, int presetIndex) noexcept { return lowBandRt60 (box, roomPresetAt (presetIndex)); }
} // namespace arv

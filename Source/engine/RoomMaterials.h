#pragma once

#include "Geometry.h"

#include <array>
#include <cstdint>

namespace arv
{
constexpr int numOctaveBands = 8; // 63 Hz .. 8 kHz
constexpr int numSurfaceMaterials = 4;
constexpr int numRoomPresets = 4;
constexpr int numRoomSurfaces = 6; // left, right, front, back, floor, ceiling

struct MaterialBand
{
    float centreHz = 0.0f;
    float absorption = 0.0f;
    float scattering = 0.0f;
};

struct SurfaceMaterial
{
    std::int64_t index = 0;
    const char* name = "";
    std::array<MaterialBand, numOctaveBands> bands {};
};

/**
    A material per surface, in the order left (min x), right (max x), front (min y, behind the
    listener), back (max y, the wall the listener faces), floor (min z), ceiling (max z).
*/
struct RoomPreset
{
    std::int64_t index = 0;
    const char* name = "";
    std::array<std::int32_t, numRoomSurfaces> materials {};
};

extern const std::array<SurfaceMaterial, numSurfaceMaterials> surfaceMaterials;
extern const std::array<RoomPreset, numRoomPresets> roomPresets;
extern const std::array<float, numOctaveBands> octaveBandCentresHz;

/** Row lookups: any index outside 0..3 reads row 3. */
const SurfaceMaterial& surfaceMaterialAt (int index) noexcept;
const RoomPreset& roomPresetAt (int index) noexcept;

/** The "Custom Materials" record built from six material indices. */
RoomPreset makeCustomRoomPreset (const std::array<std::int32_t, numRoomSurfaces>& materials) noexcept;

float meanMaterialAbsorption (int index) noexcept;

struct Rt60Band
{
    float frequencyHz = 1000.0f;
    float meanAbsorption = 0.0f; // area-weighted, 0..0.999
    float rt60Seconds = 0.0f;    // 0.1..12
};

struct Rt60Set
{
    std::array<Rt60Band, numOctaveBands> bands {};
    float volumeM3 = 0.0f;
    float surfaceAreaM2 = 0.0f;
    bool valid = false;
};

/** Eyring reverberation time per octave band; the default (invalid) set for an invalid box. */
Rt60Set computeRt60Set (const RoomBox& box, const RoomPreset& materials) noexcept;

/** Broadband wall absorptions relative to timber panel, for ranking and weighting reflections. */
std::array<float, numRoomSurfaces> surfaceAbsorptions (const RoomPreset& materials) noexcept;

/** Mean of the 63 Hz and 125 Hz reverberation times; 1 s when the room is invalid. */
float lowBandRt60 (const RoomBox& box, const RoomPreset& materials) noexcept;
float lowBandRt60ForPreset (const RoomBox& box, int presetIndex) noexcept;
} // namespace arv

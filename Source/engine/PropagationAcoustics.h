#pragma once

#include "Geometry.h"
#include "ImageSources.h"
#include "RoomMaterials.h"
#include "SpeakerLayout.h"

#include <array>

// How sound is coloured on its way from a loudspeaker, directly or off the walls: pure functions,
// shared by the propagation filter, the early reflections and the room response model.

namespace arv
{
/** Bands below 180 Hz, 180-710 Hz, 710-2800 Hz and above 2800 Hz. */
constexpr int numPropagationBands = 4;
using BandGains = std::array<float, numPropagationBands>;

/** Path lengths that air absorption is computed for; shorter and longer paths are clamped to them. */
constexpr float minPropagationPathM = 0.1f;
constexpr float maxPropagationPathM = 20.0f;

/** Source size relative to a typical studio monitor's cabinet (0.12 m), 0.5..2: larger sources beam
    more, smaller ones less. A missing size counts as typical. */
float sourceBeaming (float sizeM) noexcept;

/**
    Treble loss of a loudspeaker's sound leaving it along `emission` (from the source toward the
    receiving point): a source beams its highs forward, the more so the larger it is. All ones
    for an LFE speaker or a source without a facing direction.
*/
BandGains sourceDirectivityGains (const VirtualSpeaker& source, const Vec3& emission) noexcept;

/** Air absorption over a path of pathLengthM metres (clamped to 0.1..20 m). */
BandGains airAbsorptionGains (float pathLengthM) noexcept;

/**
    Any thread: the four band gains of a reflection path (below 180 Hz, 180-710 Hz, 710-2800 Hz,
    above 2800 Hz): wall absorption and scattering, air loss over the path, and the loudspeaker's
    directivity toward its first wall, relative to its air absorption at its calibration distance.
*/
BandGains pathBandGains (const ReflectionPath& path, const RoomPreset& materials, const SpeakerLayout& speakers);
} // namespace arv

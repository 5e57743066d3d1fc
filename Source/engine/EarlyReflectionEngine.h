#pragma once

#include "ImageSources.h"
#include "RoomMaterials.h"
#include "SpeakerLayout.h"
#include "SpeakerPropagationFilter.h"

namespace arv
{
/**
    Renders the first- and second-order wall reflections of the loudspeaker feeds binaurally.
    So far it offers the per-path band shaping that the room response model shares with it.
*/
class EarlyReflectionEngine
{
public:
    static constexpr int numBands = numPropagationBands;

    /**
        Any thread: the four band gains of a path (below 180 Hz, 180-710 Hz, 710-2800 Hz, above 2800 Hz): wall
        absorption and scattering, air loss over the path, and the loudspeaker's directivity toward its first wall,
        relative to its air absorption at its calibration distance.
    */
    static BandGains pathBandGains (const ReflectionPath& path, const RoomPreset& materials, const SpeakerLayout& speakers);
};
} // namespace arv

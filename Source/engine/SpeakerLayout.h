#pragma once

#include "Geometry.h"

#include <array>
#include <string>
#include <vector>

namespace arv
{
/** Channel of a loudspeaker; see speakerTypeLabel for the names. */
using SpeakerType = int;

/** Label of a speaker type ("L", "Rtf", ...), "?" for an unknown type. */
const char* speakerTypeLabel (SpeakerType type) noexcept;

/** One catalogue entry; angles in degrees, azimuth negative to the left. */
struct SpeakerDef
{
    SpeakerType type = 0;
    float azimuthDeg = 0.0f;
    float elevationDeg = 0.0f;
    float distanceM = 2.0f;
    bool isLfe = false;
};

/** One placed loudspeaker or virtual source: the common currency of the engine's renderers. */
struct VirtualSpeaker
{
    int id = 0;
    std::string label;
    Vec3 position;
    Vec3 facing; // unit vector toward the listener, or zero for a source without directivity
    SpeakerType type = 0;
    int inputChannel = 0;
    float azimuthRad = 0.0f;
    float elevationRad = 0.0f;
    float distanceM = 2.0f;
    float gain = 1.0f;
    bool isLfe = false;
    bool enabled = true;
    float alignmentDelaySeconds = 0.0f;
    float sizeM = 0.12f;
    float calibrationDistanceM = 2.0f;

    /** Distance (at least 5 cm), azimuth and elevation as seen from the listener position. */
    void updatePolar (const Vec3& listenerPosition) noexcept;

    /** Points the speaker at the listener; returns the unclamped distance. */
    float updateFacing (const Vec3& listenerPosition) noexcept;
};

struct SpeakerLayout
{
    std::string name;
    std::vector<VirtualSpeaker> speakers;
};

constexpr int numSpeakerLayouts = 6;
extern const std::array<const char*, numSpeakerLayouts> speakerLayoutNames;

/** Catalogue list of a layout; the index is clamped to 0..5. */
const std::vector<SpeakerDef>& layoutDefinition (int index);

/** Places a catalogue layout around the listener's current head direction. */
SpeakerLayout buildSpeakerLayout (int index, const ListenerPose& listener);

/** A copy of the layout moved into the listener's head frame (origin at the head, y ahead of the face). */
SpeakerLayout transformToHeadFrame (const SpeakerLayout& layout, const ListenerPose& listener);

/** The processor's chosen layout; per-speaker edits live until the next rebuild. */
struct SelectedSpeakerLayout
{
    explicit SelectedSpeakerLayout (const ListenerPose& listener);

    void rebuild (const ListenerPose& listener);
    void setLayoutIndex (int index, const ListenerPose& listener);

    int layoutIndex = 0;
    SpeakerLayout layout;
};
} // namespace arv

/*
 * Describes the fixed speaker layouts, from 2.0 to 9.1.6, as lists of speakers by azimuth,
 * elevation and distance. It places each speaker in world space around a listener pose, as a
 * VirtualSpeaker. transformToHeadFrame expresses a layout relative to the listener's head and
 * recomputes each speaker's polar coordinates. SelectedSpeakerLayout keeps a chosen layout index
 * and the layout built from it. Every layout index is clamped to the valid range.
 */
#include "SpeakerLayout.h"

#include "DspConstants.h"

#include <algorithm>
#include <cmath>

namespace arv
{
namespace
{
// The float nearest 2 * sqrt(2): a height speaker stands 2 m out and 2 m up.
constexpr float heightDistance = 2.828427f;

// Fields: type (an index into speakerTypeLabel's labels), azimuth in degrees, elevation, distance
// in metres, LFE flag. A negative azimuth lands on negative x, with y straight ahead and z up.
const SpeakerDef L { 1, -30.0f, 0.0f, 2.0f, false };
const SpeakerDef R { 2, 30.0f, 0.0f, 2.0f, false };
const SpeakerDef C { 3, 0.0f, 0.0f, 2.0f, false };
// The LFE gets the centre's position and is marked by its flag.
const SpeakerDef LFE { 4, 0.0f, 0.0f, 2.0f, true };
const SpeakerDef Lss { 5, -110.0f, 0.0f, 2.0f, false };
const SpeakerDef Rss { 6, 110.0f, 0.0f, 2.0f, false };
const SpeakerDef Lrs { 7, -150.0f, 0.0f, 2.0f, false };
const SpeakerDef Rrs { 8, 150.0f, 0.0f, 2.0f, false };
const SpeakerDef Lw { 9, -60.0f, 0.0f, 2.0f, false };
const SpeakerDef Rw { 10, 60.0f, 0.0f, 2.0f, false };
const SpeakerDef Ltf { 11, -45.0f, 45.0f, heightDistance, false };
const SpeakerDef Rtf { 12, 45.0f, 45.0f, heightDistance, false };
const SpeakerDef Ltm { 13, -90.0f, 45.0f, heightDistance, false };
const SpeakerDef Rtm { 14, 90.0f, 45.0f, heightDistance, false };
const SpeakerDef Ltr { 15, -135.0f, 45.0f, heightDistance, false };
const SpeakerDef Rtr { 16, 135.0f, 45.0f, heightDistance, false };
} // namespace

// Shares its index with layoutDefinition's table: entry i names layout i.
const std::array<const char*, numSpeakerLayouts> speakerLayoutNames { "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" };

const char* speakerTypeLabel (SpeakerType type) noexcept
{
    static constexpr const char* labels[] = { "M",  "L",  "R",   "C",   "LFE", "Lss", "Rss", "Lrs", "Rrs",
                                              "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" };
    // Any type outside the table's 17 labels reads "?".
    return type >= 0 && type < static_cast<int> (std::size (labels)) ? labels[type] : "?";
}

const std::vector<SpeakerDef>& layoutDefinition (int index)
{
    // 2, 6, 8, 12, 14 and 16 speakers. The listed order is also the input channel order, so the
    // LFE is channel 3 in every layout but 2.0.
    static const std::vector<SpeakerDef> layouts[numSpeakerLayouts] = {
        { L, R },
        { L, R, C, LFE, Lss, Rss },
        { L, R, C, LFE, Lss, Rss, Lrs, Rrs },
        { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr },
        { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltr, Rtr },
        { L, R, C, LFE, Lss, Rss, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr },
    };
    // An index out of range clamps to an end: -1 gives 2.0, 99 gives 9.1.6.
    return layouts[std::clamp (index, 0, numSpeakerLayouts - 1)];
}

SpeakerLayout buildSpeakerLayout (int index, const ListenerPose& listener)
{
    index = std::clamp (index, 0, numSpeakerLayouts - 1);
    const auto& defs = layoutDefinition (index);

    SpeakerLayout layout;
    layout.name = speakerLayoutNames[(size_t) index];
    layout.speakers.reserve (defs.size());

    for (size_t i = 0; i < defs.size(); ++i)
    {
        const auto& def = defs[i];
        const auto a = degreesToRadians (def.azimuthDeg);
        const auto e = degreesToRadians (def.elevationDeg);
        const auto d = def.distanceM;
        // Example: L at -30°, elevation 0, 2 m gives (-1, 1.732, 0).
        const Vec3 offset { std::sin (a) * std::cos (e) * d, std::cos (a) * std::cos (e) * d, std::sin (e) * d };

        VirtualSpeaker s;
        s.id = (int) i;
        s.label = speakerTypeLabel (def.type);
        // The offset turns with the listener's orientation, then moves to the listener's position,
        // as the pose stands at build time.
        s.position = listener.orientation.rotate (offset) + listener.position;
        s.facing = (listener.position - s.position).normalised();
        s.type = def.type;
        s.inputChannel = (int) i;
        // The polar fields keep the definition's values relative to the listener, not world
        // coordinates.
        s.azimuthRad = a;
        s.elevationRad = e;
        s.distanceM = d;
        s.isLfe = def.isLfe;
        layout.speakers.push_back (std::move (s));
    }

    return layout;
}

SpeakerLayout transformToHeadFrame (const SpeakerLayout& layout, const ListenerPose& listener)
{
    // The conjugate undoes the listener's rotation, bringing world offsets into the head frame.
    auto r = listener.orientation.normalised().conjugate().normalised();
    // A degenerate or NaN orientation, which fails this comparison, falls back to a
    // default-constructed quaternion.
    if (! (std::sqrt (r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z) > 1.0e-8f))
        r = {};

    SpeakerLayout result = layout;
    for (auto& s : result.speakers)
    {
        s.position = r.rotate (s.position - listener.position);
        s.facing = r.rotate (s.facing);
        const auto& p = s.position;
        // 0 is straight ahead and right is positive: (-1, 1.732, 0) reads as -30°.
        s.azimuthRad = std::atan2 (p.x, p.y);
        s.elevationRad = std::atan2 (p.z, std::hypot (p.x, p.y));
        s.distanceM = p.length();
    }
    return result;
}

void VirtualSpeaker::updatePolar (const Vec3& listenerPosition) noexcept
{
    const auto d = position - listenerPosition;
    // The 5 cm floor keeps the division below finite for a speaker at the listener's position.
    distanceM = std::max (d.length(), 0.05f);
    azimuthRad = std::atan2 (d.x, d.y);
    // The clamp keeps rounding just past ±1 out of asin.
    elevationRad = std::asin (std::clamp (d.z / distanceM, -1.0f, 1.0f));
}

float VirtualSpeaker::updateFacing (const Vec3& listenerPosition) noexcept
{
    const auto v = listenerPosition - position;
    const auto r = v.length();
    // A speaker at the listener gets a zero facing vector rather than a division by zero; the
    // distance is returned without a floor.
    facing = r > 1.0e-8f ? v / r : Vec3 {};
    return r;
}

SelectedSpeakerLayout::SelectedSpeakerLayout (const ListenerPose& listener)
    : layout (buildSpeakerLayout (0, listener))
{
}

void SelectedSpeakerLayout::rebuild (const ListenerPose& listener) { layout = buildSpeakerLayout (layoutIndex, listener); }

void SelectedSpeakerLayout::setLayoutIndex (int index, const ListenerPose& listener)
{
    layoutIndex = std::clamp (index, 0, numSpeakerLayouts - 1);
    rebuild (listener);
}
} // namespace arv

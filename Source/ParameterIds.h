#pragma once

#include <array>
#include <cstddef>

// The plug-in's parameters, written once: the processor's layout, its cached value pointers, the
// state code, the window's attachments and the host tool's checks all read this table. It includes
// nothing, so that tools which do not link the plug-in can read it too.

namespace arv
{
/** Index of a parameter in parameterTable, in host order. */
enum class Parameter : int
{
    debugDownmixEnabled,
    hrtfOutputEnabled,
    inputGainDb,
    debugOutputGainDb,
    speakerLayout,
    roomModesAmount,
    roomPreset,
    virtualReverbAmount,
    reverbLowCutHz,
    reverbHighCutHz,
    roomModesMaximumFrequency,
    modalDamping,
    earlyReflectionsAmount,
    distanceDrrAmount,
    directionalReverbAmount,
    ambientAmount,
    reflectionMixAmount,
    roomInfluenceFrequencyHz,
    roomWidthMetres,
    roomLengthMetres,
    roomHeightMetres,
    customRoomMaterialsEnabled,
    leftWallMaterial,
    rightWallMaterial,
    frontWallMaterial,
    backWallMaterial,
    floorMaterial,
    ceilingMaterial,
};

constexpr int numParameters = static_cast<int> (Parameter::ceilingMaterial) + 1;

enum class ParameterKind
{
    toggle, // off or on; start 0, end 1, default 0 or 1
    real,   // a normalisable float range
    choice, // an item index 0 .. end; the item names come from the table named by ParameterChoices
};

/** Where a choice parameter's item names come from (the engine's tables, in their order). */
enum class ParameterChoices
{
    none,
    speakerLayouts,   // the layout catalogue
    roomPresets,      // the room-preset table
    surfaceMaterials, // the surface-material table
};

/** One row: what the host shows of a parameter. */
struct ParameterRow
{
    Parameter index;
    const char* id;
    const char* name;
    ParameterKind kind;
    float start, end, interval, skew;
    float defaultValue; // real: the value; toggle: 0 or 1; choice: the item index
    const char* label;
    ParameterChoices choices;
};

namespace parameter_rows
{
using K = ParameterKind;
using C = ParameterChoices;
using P = Parameter;
constexpr auto none = C::none;

// clang-format off
inline constexpr std::array<ParameterRow, numParameters> rows { {
    //                                ID                            name                          kind       start    end       interval skew  default   label
    { P::debugDownmixEnabled,        "debugDownmixEnabled",        "Debug Downmix Fallback",     K::toggle, 0.0f,    1.0f,     1.0f,    1.0f, 1.0f,     "",   none },
    { P::hrtfOutputEnabled,          "hrtfOutputEnabled",          "Enable HRTF Output",         K::toggle, 0.0f,    1.0f,     1.0f,    1.0f, 1.0f,     "",   none },
    { P::inputGainDb,                "inputGainDb",                "Input Gain",                 K::real,   -24.0f,  6.0f,     0.1f,    1.0f, 0.0f,     "dB", none },
    { P::debugOutputGainDb,          "debugOutputGainDb",          "Output Gain",                K::real,   -24.0f,  6.0f,     0.1f,    1.0f, 0.0f,     "dB", none },
    { P::speakerLayout,              "speakerLayout",              "Speaker Layout",             K::choice, 0.0f,    5.0f,     1.0f,    1.0f, 0.0f,     "",   C::speakerLayouts },
    { P::roomModesAmount,            "roomModesAmount",            "Room Modes Amount",          K::real,   0.0f,    100.0f,   0.1f,    1.0f, 30.0f,    "%",  none },
    { P::roomPreset,                 "roomPreset",                 "Room Preset",                K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::roomPresets },
    { P::virtualReverbAmount,        "virtualReverbAmount",        "Reverb",                     K::real,   0.0f,    100.0f,   0.1f,    1.0f, 100.0f,   "%",  none },
    { P::reverbLowCutHz,             "reverbLowCutHz",             "Low Cut",                    K::real,   20.0f,   500.0f,   1.0f,    0.45f, 80.0f,   "Hz", none },
    { P::reverbHighCutHz,            "reverbHighCutHz",            "High Cut",                   K::real,   1000.0f, 20000.0f, 10.0f,   0.45f, 16000.0f, "Hz", none },
    { P::roomModesMaximumFrequency,  "roomModesMaximumFrequency",  "Room Modes Max Frequency",   K::real,   20.0f,   500.0f,   1.0f,    0.45f, 300.0f,  "Hz", none },
    { P::modalDamping,               "modalDamping",               "Modal Damping",              K::real,   0.0f,    100.0f,   0.1f,    1.0f, 0.0f,     "%",  none },
    { P::earlyReflectionsAmount,     "earlyReflectionsAmount",     "Early Reflections Amount",   K::real,   0.0f,    100.0f,   0.1f,    1.0f, 100.0f,   "%",  none },
    { P::distanceDrrAmount,          "distanceDrrAmount",          "Distance",                   K::real,   0.0f,    100.0f,   0.1f,    1.0f, 100.0f,   "%",  none },
    { P::directionalReverbAmount,    "directionalReverbAmount",    "Directional Reverb Amount",  K::real,   0.0f,    100.0f,   0.1f,    1.0f, 100.0f,   "%",  none },
    { P::ambientAmount,              "ambientAmount",              "Ambient",                    K::real,   0.0f,    100.0f,   0.1f,    1.0f, 100.0f,   "%",  none },
    { P::reflectionMixAmount,        "reflectionMixAmount",        "Reflection Mix",             K::real,   0.0f,    100.0f,   0.1f,    1.0f, 10.0f,    "%",  none },
    { P::roomInfluenceFrequencyHz,   "roomInfluenceFrequencyHz",   "Room Influence Frequency",   K::real,   20.0f,   20000.0f, 1.0f,    0.25f, 20000.0f, "Hz", none },
    { P::roomWidthMetres,            "roomWidthMetres",            "Room X",                     K::real,   2.0f,    10.0f,    0.01f,   1.0f, 5.3f,     "m",  none },
    { P::roomLengthMetres,           "roomLengthMetres",           "Room Y",                     K::real,   2.0f,    10.0f,    0.01f,   1.0f, 7.0f,     "m",  none },
    { P::roomHeightMetres,           "roomHeightMetres",           "Room Z",                     K::real,   2.0f,    10.0f,    0.01f,   1.0f, 3.8f,     "m",  none },
    { P::customRoomMaterialsEnabled, "customRoomMaterialsEnabled", "Use Custom Room Materials",  K::toggle, 0.0f,    1.0f,     1.0f,    1.0f, 0.0f,     "",   none },
    { P::leftWallMaterial,           "leftWallMaterial",           "Room Surface Material 1",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
    { P::rightWallMaterial,          "rightWallMaterial",          "Room Surface Material 2",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
    { P::frontWallMaterial,          "frontWallMaterial",          "Room Surface Material 3",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
    { P::backWallMaterial,           "backWallMaterial",           "Room Surface Material 4",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
    { P::floorMaterial,              "floorMaterial",              "Room Surface Material 5",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
    { P::ceilingMaterial,            "ceilingMaterial",            "Room Surface Material 6",    K::choice, 0.0f,    3.0f,     1.0f,    1.0f, 0.0f,     "",   C::surfaceMaterials },
} };
// clang-format on
} // namespace parameter_rows

/** The 28 parameters in host order. */
inline constexpr const std::array<ParameterRow, numParameters>& parameterTable = parameter_rows::rows;

constexpr const ParameterRow& parameterRow (Parameter p) noexcept { return parameterTable[static_cast<std::size_t> (p)]; }
constexpr const char* parameterId (Parameter p) noexcept { return parameterRow (p).id; }

/** The six surface-material parameters in surface order: left, right, front, back, floor, ceiling. */
inline constexpr std::array<Parameter, 6> surfaceMaterialParameters { Parameter::leftWallMaterial,  Parameter::rightWallMaterial,
                                                                      Parameter::frontWallMaterial, Parameter::backWallMaterial,
                                                                      Parameter::floorMaterial,     Parameter::ceilingMaterial };

namespace parameter_rows
{
constexpr bool rowsFollowTheEnumeration() noexcept
{
    for (int i = 0; i < numParameters; ++i)
        if (static_cast<int> (rows[static_cast<std::size_t> (i)].index) != i)
            return false;
    return true;
}
static_assert (rowsFollowTheEnumeration(), "each row must sit at its own Parameter index");
static_assert (numParameters == 28, "hosts and saved projects know 28 parameters");
} // namespace parameter_rows
} // namespace arv

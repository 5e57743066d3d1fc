#pragma once

/** Identifiers of the plug-in's parameters, in host order. */
namespace arv::ParameterIds
{
inline constexpr const char* debugDownmixEnabled = "debugDownmixEnabled";
inline constexpr const char* hrtfOutputEnabled = "hrtfOutputEnabled";
inline constexpr const char* inputGainDb = "inputGainDb";
inline constexpr const char* debugOutputGainDb = "debugOutputGainDb";
inline constexpr const char* speakerLayout = "speakerLayout";
inline constexpr const char* roomModesAmount = "roomModesAmount";
inline constexpr const char* roomPreset = "roomPreset";
inline constexpr const char* virtualReverbAmount = "virtualReverbAmount";
inline constexpr const char* reverbLowCutHz = "reverbLowCutHz";
inline constexpr const char* reverbHighCutHz = "reverbHighCutHz";
inline constexpr const char* roomModesMaximumFrequency = "roomModesMaximumFrequency";
inline constexpr const char* modalDamping = "modalDamping";
inline constexpr const char* earlyReflectionsAmount = "earlyReflectionsAmount";
inline constexpr const char* distanceDrrAmount = "distanceDrrAmount";
inline constexpr const char* directionalReverbAmount = "directionalReverbAmount";
inline constexpr const char* ambientAmount = "ambientAmount";
inline constexpr const char* reflectionMixAmount = "reflectionMixAmount";
inline constexpr const char* roomInfluenceFrequencyHz = "roomInfluenceFrequencyHz";
inline constexpr const char* roomWidthMetres = "roomWidthMetres";
inline constexpr const char* roomLengthMetres = "roomLengthMetres";
inline constexpr const char* roomHeightMetres = "roomHeightMetres";
inline constexpr const char* customRoomMaterialsEnabled = "customRoomMaterialsEnabled";
inline constexpr const char* leftWallMaterial = "leftWallMaterial";
inline constexpr const char* rightWallMaterial = "rightWallMaterial";
inline constexpr const char* frontWallMaterial = "frontWallMaterial";
inline constexpr const char* backWallMaterial = "backWallMaterial";
inline constexpr const char* floorMaterial = "floorMaterial";
inline constexpr const char* ceilingMaterial = "ceilingMaterial";

/** The six surface-material parameters in surface order: left, right, front, back, floor, ceiling. */
inline constexpr const char* surfaceMaterials[] = { leftWallMaterial, rightWallMaterial, frontWallMaterial,
                                                    backWallMaterial, floorMaterial,     ceilingMaterial };
} // namespace arv::ParameterIds

/*
 * Checks the reverberation-time model: computeRt60Set on one fixed box with several presets, its
 * fallback for degenerate boxes, the row read for out-of-range indices, per-surface absorptions
 * and the low-band helpers. Presets come by index from roomPresetAt, and custom ones from six
 * surface indices through makeCustomRoomPreset.
 */
#include "engine/RoomMaterials.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace arv;

namespace
{
// 5.3 x 7.5 x 3.5 m gives volume 5.3 * 7.5 * 3.5 = 139.125 m3 and surface 2 * (39.75 + 18.55 +
// 26.25) = 169.1 m2, the values the first test expects.
const RoomBox referenceBox = makeRoomBox (5.3f, 7.5f, 3.5f);
}

TEST (RoomMaterials, ConcreteRoomReverberationTimes)
{
    const auto set = computeRt60Set (referenceBox, roomPresetAt (2));
    ASSERT_TRUE (set.valid);
    EXPECT_NEAR (set.volumeM3, 139.125f, 1e-3f);
    EXPECT_NEAR (set.surfaceAreaM2, 169.1f, 1e-3f);
    EXPECT_NEAR (set.bands[0].meanAbsorption, 0.01f, 1e-6f);
    EXPECT_NEAR (set.bands[1].meanAbsorption, 0.01f, 1e-6f);
    EXPECT_FLOAT_EQ (set.bands[0].rt60Seconds, 12.0f); // 13.18 s before the clamp
    EXPECT_NEAR (set.bands[2].rt60Seconds, 6.56f, 0.01f);
    EXPECT_FLOAT_EQ (set.bands[4].frequencyHz, 1000.0f);
}

TEST (RoomMaterials, HeavyTreatmentReachesTheFloor)
{
    const auto set = computeRt60Set (referenceBox, roomPresetAt (3));
    ASSERT_TRUE (set.valid);
    EXPECT_NEAR (set.bands[0].rt60Seconds, 0.59f, 0.01f);
    EXPECT_NEAR (set.bands[1].rt60Seconds, 0.19f, 0.01f);
    // From band 3 upward every band sits exactly on the 0.1 s floor, so exact float equality holds
    // there.
    for (size_t b = 3; b < numOctaveBands; ++b)
        EXPECT_FLOAT_EQ (set.bands[b].rt60Seconds, 0.1f) << b;
}

TEST (RoomMaterials, InvalidBoxGivesTheDefaultSet)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Two degenerate boxes, one with a NaN last extent and one with a zero one; both must take the
    // invalid path.
    for (const RoomBox& box : { RoomBox { -1, -1, 0, 1, 1, nan }, RoomBox { -1, -1, 0, 1, 1, 0 } })
    {
        const auto set = computeRt60Set (box, roomPresetAt (0));
        EXPECT_FALSE (set.valid);
        for (const auto& band : set.bands)
        {
            EXPECT_EQ (band.frequencyHz, 1000.0f);
            EXPECT_EQ (band.rt60Seconds, 0.0f);
        }
        // Unlike the set, whose times read 0 s, the low-band helper falls back to 1 s for an
        // invalid box.
        EXPECT_EQ (lowBandRt60 (box, roomPresetAt (0)), 1.0f);
    }
}

TEST (RoomMaterials, OutOfRangeIndicesReadRowThree)
{
    // Index 7 and index -1 both resolve to row 3, so an index outside the table does not clamp to
    // the nearer end.
    EXPECT_EQ (&surfaceMaterialAt (7), &surfaceMaterials[3]);
    EXPECT_EQ (&surfaceMaterialAt (-1), &surfaceMaterials[3]);
    EXPECT_EQ (&roomPresetAt (4), &roomPresets[3]);

    // Out-of-range surface indices in a custom preset read the same row, so the times must match
    // an all-3 preset exactly.
    auto custom = makeCustomRoomPreset ({ 7, -1, 3, 3, 3, 3 });
    const auto a = computeRt60Set (referenceBox, custom);
    const auto b = computeRt60Set (referenceBox, makeCustomRoomPreset ({ 3, 3, 3, 3, 3, 3 }));
    for (size_t i = 0; i < numOctaveBands; ++i)
        EXPECT_EQ (a.bands[i].rt60Seconds, b.bands[i].rt60Seconds);
}

TEST (RoomMaterials, WallAbsorptionsRelativeToTimberPanel)
{
    // Each surface of preset 2 expects 0.2 + 0.025 - 0.13375 = 0.09125.
    for (auto a : surfaceAbsorptions (roomPresetAt (2)))
        EXPECT_NEAR (a, 0.2f + 0.025f - 0.13375f, 1e-6f);

    const auto nice = surfaceAbsorptions (roomPresetAt (0));
    EXPECT_NEAR (nice[0], 0.8975f, 1e-6f); // polyester side walls
    EXPECT_NEAR (nice[2], 0.2f, 1e-6f);    // timber panel front
}

TEST (RoomMaterials, FrontAndBackSwapLeavesReverberationUnchanged)
{
    const auto a = computeRt60Set (referenceBox, makeCustomRoomPreset ({ 0, 0, 2, 3, 1, 0 }));
    const auto b = computeRt60Set (referenceBox, makeCustomRoomPreset ({ 0, 0, 3, 2, 1, 0 }));
    for (size_t i = 0; i < numOctaveBands; ++i)
        EXPECT_FLOAT_EQ (a.bands[i].rt60Seconds, b.bands[i].rt60Seconds);
    // The times depend only on the surfaces taken together, yet the absorption stored for surface
    // 2 must still follow the swap.
    EXPECT_NE (surfaceAbsorptions (makeCustomRoomPreset ({ 0, 0, 2, 3, 1, 0 }))[2],
               surfaceAbsorptions (makeCustomRoomPreset ({ 0, 0, 3, 2, 1, 0 }))[2]);
}

TEST (RoomMaterials, LowBandTimeIsTheMeanOfTheTwoLowestBands)
{
    const auto set = computeRt60Set (referenceBox, roomPresetAt (3));
    EXPECT_FLOAT_EQ (lowBandRt60ForPreset (referenceBox, 3), 0.5f * (set.bands[0].rt60Seconds + set.bands[1].rt60Seconds));
    // Both low bands of preset 2 have mean absorption 0.01 and land on the 12 s ceiling, so their
    // mean is exactly 12.
    EXPECT_FLOAT_EQ (lowBandRt60ForPreset (referenceBox, 2), 12.0f);
}

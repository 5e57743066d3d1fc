#include "engine/EarlyReflectionEngine.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace arv;

TEST (EarlyReflectionPathGains, PathBandGainsFollowMaterialsAirAndDirectivity)
{
    const auto concrete = roomPresetAt (2);
    // Facing the wall it reflects from, the speaker radiates on axis: no directivity loss.
    VirtualSpeaker s;
    s.type = 3;
    s.position = { 0.0f, 2.0f, 1.2f };
    s.facing = { 0.0f, 1.0f, 0.0f };
    const SpeakerLayout layout { "one", { s } };

    ReflectionPath path;
    path.speakerIndex = 0;
    path.order = 1;
    path.wallA = 3;
    path.hitA = { 0.0f, 3.5f, 1.2f };
    path.lengthM = 10.0f;

    // Concrete, per band: mean absorption and scattering of the two octaves; air k = 0, .001, .004, .015 dB/m
    // over 10 m; relative to the speaker's air absorption at 2 m (0, .0003, .003, .025 dB/m).
    const float absorption[] { 0.01f, 0.02f, 0.025f, 0.045f };
    const float scattering[] { 0.03f, 0.04f, 0.055f, 0.09f };
    const float airDb[] { 0.0f, 0.01f, 0.04f, 0.15f };
    const float calibrationDb[] { 0.0f, 0.0006f, 0.006f, 0.05f };

    const auto g = EarlyReflectionEngine::pathBandGains (path, concrete, layout);
    for (size_t b = 0; b < 4; ++b)
    {
        const auto wall = std::sqrt ((1.0f - absorption[b]) * (1.0f - scattering[b]));
        EXPECT_NEAR (g[b], wall * std::pow (10.0f, (calibrationDb[b] - airDb[b]) / 20.0f), 1e-5f) << b;
    }

    // A second wall multiplies its own factor; facing away from the wall, the speaker's treble is lost.
    auto second = path;
    second.order = 2;
    second.wallB = 4;
    const auto g2 = EarlyReflectionEngine::pathBandGains (second, concrete, layout);
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR (g2[b], g[b] * std::sqrt ((1.0f - absorption[b]) * (1.0f - scattering[b])), 1e-5f) << b;

    auto away = layout;
    away.speakers[0].facing = { 0.0f, -1.0f, 0.0f };
    const auto g3 = EarlyReflectionEngine::pathBandGains (path, concrete, away);
    const float behind[] { 1.0f, 0.88f, 0.56f, 0.24f };
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR (g3[b], g[b] * behind[b], 1e-5f) << b;

    // A path of no speaker of the layout keeps only walls and air.
    auto orphan = path;
    orphan.speakerIndex = 7;
    const auto g4 = EarlyReflectionEngine::pathBandGains (orphan, concrete, layout);
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR (g4[b], std::sqrt ((1.0f - absorption[b]) * (1.0f - scattering[b])) * std::pow (10.0f, -airDb[b] / 20.0f), 1e-5f) << b;
}

/*
 * Times the head-pose steps that turn face landmarks or a face transform matrix into angles, and
 * the conditioner that smooths a stream of raw poses. makeFace builds a 1280x720 frame by
 * projecting six model points through a pinhole camera. poseFromLandmarks is solved once before
 * timing to check that this input is usable. The conditioner benchmark feeds one raw pose per
 * iteration, with 30 fps timestamps and slowly varying yaw and x.
 */
#include "tracking/HeadPoseConditioner.h"
#include "tracking/HeadPoseSolver.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace arv;

namespace
{
constexpr int width = 1280;
constexpr int height = 720;

// A face slightly turned, at 60 cm, seen by a 60-degree camera: the six solver landmarks projected,
// the rest of the mesh left at the image centre.
std::vector<FaceLandmark> makeFace()
{
    // Each row holds a full-mesh landmark index, then that point's model x, y and z.
    const double model[6][4] = { { 1, 0, 0, -25 },    { 152, 0, 65, 0 },  { 33, -35, -28, 0 },
                                 { 263, 35, -28, 0 }, { 61, -24, 30, 0 }, { 291, 24, 30, 0 } };
    const auto f = cameraFocalLengthPx (width, 60.0f);
    const auto yaw = 0.2, c = std::cos (yaw), s = std::sin (yaw);

    std::vector<FaceLandmark> face ((size_t) FaceMeshIndex::fullMeshCount, FaceLandmark { 0.5f, 0.5f, 0.0f, 1.0f });
    for (const auto& p : model)
    {
        // Rotates about the vertical axis by 0.2 rad and pushes the point 600 units away; for row
        // 33, x = 0.980 × −35 ≈ −34.3 and z = 600 + 0.199 × 35 ≈ 607.0.
        const auto x = c * p[1] + s * p[3];
        const auto z = -s * p[1] + c * p[3] + 600.0;
        // Pinhole projection to pixels about the image centre, divided by the image size to give
        // the 0 to 1 coordinates that the landmarks hold.
        face[(size_t) p[0]].x = (float) ((f * x / z + width * 0.5) / width);
        face[(size_t) p[0]].y = (float) ((f * p[2] / z + height * 0.5) / height);
    }
    return face;
}
} // namespace

static void BM_PoseFromLandmarks (benchmark::State& state)
{
    const auto face = makeFace();
    if (! poseFromLandmarks (face, width, height, 60.0f, 25.0f, 1.0).valid)
        state.SkipWithError ("the benchmark face does not solve");

    for (auto _ : state)
        benchmark::DoNotOptimize (poseFromLandmarks (face, width, height, 60.0f, 25.0f, 1.0));
}
BENCHMARK (BM_PoseFromLandmarks)->Unit (benchmark::kMicrosecond);

static void BM_PoseFromTransformMatrix (benchmark::State& state)
{
    const FaceTransformMatrix m { 0.98f, 0.0f, 0.2f, 3.0f, 0.0f, 1.0f, 0.0f, -2.0f, -0.2f, 0.0f, 0.98f, -60.0f, 0, 0, 0, 1 };
    for (auto _ : state)
        benchmark::DoNotOptimize (poseFromTransformMatrix (m, 0.8f, 1.0));
}
BENCHMARK (BM_PoseFromTransformMatrix)->Unit (benchmark::kMicrosecond);

static void BM_ConditionerProcess (benchmark::State& state)
{
    HeadPoseConditioner conditioner;
    HeadPoseAngles raw;
    raw.valid = true;
    raw.confidence = 0.9f;
    raw.hasTranslation = true;
    auto frame = 0;

    for (auto _ : state)
    {
        ++frame;
        // Timestamps step by 1/30 s, and yaw and x change every frame, so the conditioner never
        // sees a repeated input.
        raw.timestamp = frame / 30.0;
        raw.yaw = 0.1f * std::sin (frame * 0.05f);
        raw.x = 0.02f * std::cos (frame * 0.03f);
        benchmark::DoNotOptimize (conditioner.process (raw));
    }
}
BENCHMARK (BM_ConditionerProcess)->Unit (benchmark::kMicrosecond);

#include "engine/BinauralRenderer.h"
#include "engine/SofaLoader.h"
#include "support/SyntheticHrtfRender.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace arv;
using namespace arv::test;

namespace
{
double energy (const std::vector<float>& x, size_t from, size_t to)
{
    double e = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        e += (double) x[i] * x[i];
    return e;
}
} // namespace

TEST (BinauralBuiltInHrtf, NineOneSixLayoutRendersEachSpeakerFromItsSide)
{
    SofaLoader loader;
    const auto loaded = loader.loadBuiltIn (48000.0);
    ASSERT_NE (loaded.dataset, nullptr) << loaded.errorMessage;
    EXPECT_EQ (loaded.dataset->irLength, 256);

    const ListenerPose listener;
    const auto headFrame = transformToHeadFrame (buildSpeakerLayout (5, listener), listener);
    ASSERT_EQ (headFrame.speakers.size(), 16u);

    BinauralRenderer renderer;
    renderer.prepare (48000.0, 256);
    ASSERT_TRUE (renderer.installFilterSet (*loaded.dataset, headFrame, true, 2));

    // Speaker 0 is front left (-30 degrees), speaker 1 front right, speaker 5 right side (110 degrees), all at 2 m.
    for (int speaker : { 0, 1, 5 })
    {
        renderer.reset();
        const auto out = renderInBlocks (renderer, makeImpulseFeeds (16, 2048, speaker), 16, 256);

        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i])) << i;
        }

        // Nothing arrives before the 2 m travel time (280 samples); the response has ended its onset delay, 256 taps
        // and the interaural low-cut's ring-out later.
        EXPECT_LT (energy (out.left, 0, 270) + energy (out.right, 0, 270), 1.0e-12) << "speaker " << speaker;
        const double left = energy (out.left, 270, 2048);
        const double right = energy (out.right, 270, 2048);
        EXPECT_GT (left + right, 1.0e-4) << "speaker " << speaker;

        const bool onTheLeft = headFrame.speakers[(size_t) speaker].azimuthRad < 0.0f;
        EXPECT_GT (onTheLeft ? left : right, 1.5 * (onTheLeft ? right : left)) << "speaker " << speaker;
    }
}

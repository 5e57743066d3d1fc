/*
 * Runs a RoutingMatrix set up with 16-by-16 default routing at 48 kHz in 128-sample blocks. An
 * editor thread loops over every kind of edit, including a toValueTree/fromValueTree round trip
 * and re-applied default routing, until an atomic flag stops it. Meanwhile the main thread renders
 * 1500 blocks of sine inputs and checks every speaker-feed sample.
 */
#include "engine/RoutingMatrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace arv;

// The message thread edits routes, solo, mute, alignment and counts while the audio thread
// renders; nothing may tear, block or produce a non-finite sample.
TEST (RoutingMatrixThreads, EditsWhileRenderingStayFinite)
{
    auto matrix = std::make_unique<RoutingMatrix>();
    matrix->applyDefaultRouting (16, 16, true);
    matrix->prepare (48000.0, 128);

    std::atomic<bool> stop { false };
    std::thread editor (
        [&]
        {
            int n = 0;
            while (! stop.load())
            {
                RouteInfo r;
                r.active = (n & 1) == 0;
                // Even n makes the route both active and NaN-gained, so the matrix sees non-finite
                // gains on live routes.
                r.gainDb = (n % 2 == 0) ? std::nanf ("") : -6.0f + (float) (n % 7);
                r.delaySeconds = 0.001f * (float) (n % 11);
                r.polarityInverted = (n % 3) == 0;
                matrix->setRoute (n % 16, (n / 3) % 16, r);
                matrix->setSpeakerSolo (n % 16, (n % 5) == 0);
                matrix->setSpeakerMute ((n + 3) % 16, (n % 4) == 0);
                matrix->setAlignmentDelay (n % 16, 0.0001f * (float) (n % 13));
                if (n % 50 == 0)
                {
                    const auto state = matrix->toValueTree();
                    matrix->fromValueTree (state);
                }
                if (n % 97 == 0)
                    matrix->applyDefaultRouting (16, 8 + n % 9, n % 2 == 0);
                ++n;
            }
        });

    std::vector<std::vector<float>> inputs (16, std::vector<float> (128));
    std::vector<const float*> pointers;
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        for (size_t j = 0; j < 128; ++j)
            inputs[i][j] = std::sin (0.01f * (float) (j * (i + 1)));
        pointers.push_back (inputs[i].data());
    }

    bool allFinite = true;
    for (int block = 0; block < 1500; ++block)
    {
        // Every 40th block declares 12 inputs while still passing 16 pointers.
        matrix->setInputCount (block % 40 == 0 ? 12 : 16);
        matrix->process (pointers.data(), 16, 128, 1.0f);
        const auto& feeds = matrix->getSpeakerFeeds();
        for (int s = 0; s < 16; ++s)
            for (int j = 0; j < 128; ++j)
                allFinite = allFinite && std::isfinite (feeds.getSample (s, j));
    }

    stop.store (true);
    // Joined before the matrix is destroyed at scope end, so the editor never touches a freed
    // object.
    editor.join();
    EXPECT_TRUE (allFinite);
}

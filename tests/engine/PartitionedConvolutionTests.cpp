#include "engine/PartitionedConvolutionEngine.h"
#include "engine/PartitionedFilterSet.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{
std::vector<float> noise (int length, unsigned seed, float level = 1.0f)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-level, level);
    std::vector<float> v ((size_t) length);
    for (auto& x : v)
        x = uniform (random);
    return v;
}

/** A decaying response, so late taps are small as in a measured one, yet none is zero. */
std::vector<float> response (int length, unsigned seed)
{
    auto h = noise (length, seed);
    for (int n = 0; n < length; ++n)
        h[(size_t) n] *= std::exp (-3.0f * (float) n / (float) std::max (1, length)) + 0.05f;
    return h;
}

std::vector<double> directConvolution (const std::vector<float>& x, const std::vector<float>& h, float scale)
{
    std::vector<double> y (x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
    {
        double acc = 0.0;
        for (size_t t = 0; t < h.size() && t <= n; ++t)
            acc += (double) h[t] * (double) x[n - t];
        y[n] = acc * scale;
    }
    return y;
}

struct EarSignals
{
    std::vector<float> left, right;
};

/** Runs the inputs through one set in host blocks of hostBlock samples, each cut at partition boundaries as the
    renderer cuts them. */
EarSignals render (PartitionedConvolutionEngine& engine, PartitionedFilterSet& set, const std::vector<std::vector<float>>& inputs,
                   int hostBlock, const float* earWeights = nullptr)
{
    const int total = (int) inputs[0].size();
    EarSignals out { std::vector<float> ((size_t) total), std::vector<float> ((size_t) total) };
    std::vector<const float*> pointers (inputs.size());
    for (int done = 0; done < total;)
    {
        const int host = std::min (hostBlock, total - done);
        for (int inHost = 0; inHost < host;)
        {
            const int piece = std::min (host - inHost, engine.getPieceLimit());
            for (size_t i = 0; i < inputs.size(); ++i)
                pointers[i] = inputs[i].data() + done + inHost;
            engine.analyse (pointers.data(), (int) inputs.size(), piece);
            set.render (engine, earWeights, out.left.data() + done + inHost, out.right.data() + done + inHost);
            engine.advance();
            inHost += piece;
        }
        done += host;
    }
    return out;
}

double peakOf (const std::vector<double>& v)
{
    double peak = 0.0;
    for (double x : v)
        peak = std::max (peak, std::abs (x));
    return peak;
}
} // namespace

TEST (PartitionedConvolution, MatchesDirectConvolutionForEveryLengthAndBlockSize)
{
    struct BlockCase
    {
        int partition;
        int hostBlock;
    };
    // Host blocks equal to the partition, and odd ones: shorter, not dividing it, and a single sample.
    const BlockCase blocks[] = { { 1, 1 },   { 32, 32 }, { 64, 64 }, { 128, 128 }, { 512, 512 },
                                 { 64, 48 }, { 64, 13 }, { 128, 1 }, { 512, 100 }, { 512, 511 } };

    for (const auto& b : blocks)
    {
        const int B = b.partition;
        for (int length : { 1, B - 1, B, B + 1, 558, 2 * 558 })
        {
            if (length < 1)
                continue;
            const std::string what =
                "partition " + std::to_string (B) + ", host " + std::to_string (b.hostBlock) + ", " + std::to_string (length) + " taps";

            // Two sources with different responses per ear; the second falls silent long enough to skip its work
            // and then starts again, which must leave no trace of its earlier history.
            const int total = 3 * length + 4 * B + 700;
            auto a = noise (total, 1);
            auto c = noise (total, 2, 0.5f);
            const int gapStart = total / 4;
            const int gapEnd = std::min (total, gapStart + length + 3 * B + 10);
            std::fill (c.begin() + gapStart, c.begin() + gapEnd, 0.0f);

            const auto ha = response (length, 11);
            const auto hb = response (std::max (1, length - 1), 12);
            const auto hc = response (length, 13);
            const auto hd = response (length, 14);

            PartitionedConvolutionEngine engine;
            engine.prepare (B, 2);
            PartitionedFilterSet set;
            set.build (engine, { { ha.data(), (int) ha.size(), hb.data(), (int) hb.size(), 0.5f },
                                 { hc.data(), (int) hc.size(), hd.data(), (int) hd.size(), 2.0f } });

            const auto out = render (engine, set, { a, c }, b.hostBlock);

            auto expectedLeft = directConvolution (a, ha, 0.5f);
            auto expectedRight = directConvolution (a, hb, 0.5f);
            const auto cLeft = directConvolution (c, hc, 2.0f);
            const auto cRight = directConvolution (c, hd, 2.0f);
            for (size_t n = 0; n < expectedLeft.size(); ++n)
            {
                expectedLeft[n] += cLeft[n];
                expectedRight[n] += cRight[n];
            }

            const double tolerance = 1.0e-5 * std::max (peakOf (expectedLeft), peakOf (expectedRight));
            double worst = 0.0;
            for (size_t n = 0; n < expectedLeft.size(); ++n)
                worst = std::max ({ worst, std::abs (out.left[n] - expectedLeft[n]), std::abs (out.right[n] - expectedRight[n]) });
            EXPECT_LE (worst, tolerance) << what;
        }
    }
}

TEST (PartitionedConvolution, EarWeightsScaleEachEarAndSilentSetsSkipTheirTransforms)
{
    constexpr int B = 64;
    const auto h = response (150, 3);
    const auto x = noise (1000, 4);

    PartitionedConvolutionEngine engine;
    engine.prepare (B, 1);
    PartitionedFilterSet set;
    set.build (engine, { { h.data(), (int) h.size(), h.data(), (int) h.size(), 1.0f } });

    const float weights[] = { 0.5f, 1.25f };
    const auto weighted = render (engine, set, { x }, B, weights);
    const auto expected = directConvolution (x, h, 1.0f);
    const double tolerance = 1.0e-5 * peakOf (expected);
    for (size_t n = 0; n < x.size(); ++n)
    {
        ASSERT_NEAR (weighted.left[n], 0.5 * expected[n], tolerance) << n;
        ASSERT_NEAR (weighted.right[n], 1.25 * expected[n], tolerance) << n;
    }

    // One impulse at sample 3 through a response whose only tap is at 100: heard at 103, and once the impulse has
    // left both the input window and the delay line the set does no transform at all.
    std::vector<float> tap (101, 0.0f);
    tap[100] = 1.0f;
    PartitionedConvolutionEngine quietEngine;
    quietEngine.prepare (B, 1);
    PartitionedFilterSet quietSet;
    quietSet.build (quietEngine, { { tap.data(), 101, tap.data(), 101, 0.5f } });

    std::vector<float> impulse (8 * B, 0.0f);
    impulse[3] = 1.0f;
    std::vector<float> left (B), right (B);
    std::vector<bool> silent;
    for (int block = 0; block < 8; ++block)
    {
        const float* in = impulse.data() + block * B;
        quietEngine.analyse (&in, 1, B);
        quietSet.render (quietEngine, nullptr, left.data(), right.data());
        quietEngine.advance();
        silent.push_back (quietSet.wasLastRenderSilent());
        if (block == 1)
        {
            EXPECT_NEAR (left[103 - B], 0.5f, 1.0e-6f);
            EXPECT_NEAR (right[103 - B], 0.5f, 1.0e-6f);
        }
    }
    // Blocks 0 and 1 see the impulse in the window, block 2 through the delay line; from block 3 on nothing is left.
    EXPECT_EQ (silent, (std::vector<bool> { false, false, false, true, true, true, true, true }));
}

TEST (PartitionedConvolution, SetTakingOverAnotherSetsHistoryRendersAsIfItHadRunAllAlong)
{
    // From the piece where it takes over, the new set's output is the whole input convolved with its responses,
    // including the parts of the input that only the other set saw. Quiet stretches matter: the other set skips
    // silent windows and keeps track of how much of its line is zero.
    struct InputCase
    {
        const char* what;
        int silentFrom, silentTo; // samples of silence in the input before the takeover
    };
    const InputCase inputs[] = { { "continuous", 0, 0 },
                                 { "a gap shorter than the responses", 1000, 1200 },
                                 { "silence longer than the responses, then sound", 200, 1500 },
                                 { "silence right up to the takeover", 1100, 1800 } };
    constexpr int takeover = 1800;
    constexpr int total = 3200;

    for (const int B : { 64, 512 })
        for (const int hostBlock : { B, 48 })
            for (const auto& c : inputs)
            {
                const std::string what =
                    std::string (c.what) + ", partition " + std::to_string (B) + ", host " + std::to_string (hostBlock);
                auto x0 = noise (total, 21);
                auto x1 = noise (total, 22);
                for (int n = c.silentFrom; n < c.silentTo; ++n)
                    x0[(size_t) n] = x1[(size_t) n] = 0.0f;
                const auto shortH = response (300, 23);
                const auto longL = response (558, 24);
                const auto longR = response (558, 25);

                PartitionedConvolutionEngine engine;
                engine.prepare (B, 2);
                PartitionedFilterSet playing, next;
                const int history = (558 + B - 1) / B - 1;
                playing.build (engine,
                               { { shortH.data(), 300, shortH.data(), 300, 1.0f }, { shortH.data(), 300, shortH.data(), 300, 1.0f } },
                               history);
                next.build (engine, { { longL.data(), 558, longR.data(), 558, 0.5f }, { longR.data(), 558, longL.data(), 400, 1.0f } });

                std::vector<float> left ((size_t) total, 0.0f), right ((size_t) total, 0.0f), scratch ((size_t) hostBlock);
                for (int done = 0; done < total;)
                {
                    const int host = std::min (hostBlock, total - done);
                    for (int inHost = 0; inHost < host;)
                    {
                        const int at = done + inHost;
                        const int piece = std::min ({ host - inHost, engine.getPieceLimit(), at < takeover ? takeover - at : total });
                        if (at == takeover)
                            ASSERT_TRUE (next.takeHistoryFrom (playing)) << what;
                        const float* in[] = { x0.data() + at, x1.data() + at };
                        engine.analyse (in, 2, piece);
                        playing.render (engine, nullptr, scratch.data(), scratch.data());
                        if (at >= takeover)
                            next.render (engine, nullptr, left.data() + at, right.data() + at);
                        engine.advance();
                        inHost += piece;
                    }
                    done += host;
                }

                auto expectedLeft = directConvolution (x0, longL, 0.5f);
                auto expectedRight = directConvolution (x0, longR, 0.5f);
                const auto fromSecondL = directConvolution (x1, longR, 1.0f);
                const auto fromSecondR = directConvolution (x1, std::vector<float> (longL.begin(), longL.begin() + 400), 1.0f);
                for (size_t n = 0; n < expectedLeft.size(); ++n)
                {
                    expectedLeft[n] += fromSecondL[n];
                    expectedRight[n] += fromSecondR[n];
                }
                const double tolerance = 1.0e-5 * peakOf (expectedLeft);
                for (int n = takeover; n < total; ++n)
                {
                    ASSERT_NEAR (left[(size_t) n], expectedLeft[(size_t) n], tolerance) << what << ", sample " << n;
                    ASSERT_NEAR (right[(size_t) n], expectedRight[(size_t) n], tolerance) << what << ", sample " << n;
                }
            }
}

TEST (PartitionedConvolution, HistoryIsOnlyTakenWhereItReachesBackFarEnough)
{
    constexpr int B = 64;
    const auto h = response (558, 31);
    const auto x = noise (40 * B, 32);

    PartitionedConvolutionEngine engine;
    engine.prepare (B, 2);
    PartitionedFilterSet shallow, deep, silentSecond, longNext;
    shallow.build (engine, { { h.data(), 300, h.data(), 300, 1.0f }, { h.data(), 300, h.data(), 300, 1.0f } });
    deep.build (engine, { { h.data(), 300, h.data(), 300, 1.0f }, { h.data(), 300, h.data(), 300, 1.0f } }, 9);
    silentSecond.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 0.0f } }, 9);
    longNext.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 1.0f } });

    EXPECT_FALSE (longNext.canTakeHistoryFrom (deep)) << "a set that has not run yet has no history to give";
    std::vector<float> l (B), r (B);
    for (int i = 0; i < 40; ++i)
    {
        const float* in[] = { x.data() + i * B, x.data() + i * B };
        engine.analyse (in, 2, B);
        for (auto* set : { &shallow, &deep, &silentSecond })
            set->render (engine, nullptr, l.data(), r.data());
        engine.advance();
        if (i == 3)
            EXPECT_FALSE (longNext.canTakeHistoryFrom (deep)) << "four windows are not the eight that 558 taps reach back to";
    }

    EXPECT_FALSE (longNext.takeHistoryFrom (shallow)) << "300 taps keep four past windows, 558 need eight";
    EXPECT_FALSE (longNext.takeHistoryFrom (silentSecond)) << "a silent source keeps no history";
    EXPECT_TRUE (longNext.takeHistoryFrom (deep));

    PartitionedConvolutionEngine other;
    other.prepare (2 * B, 2);
    PartitionedFilterSet otherBlock;
    otherBlock.build (other, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 1.0f } });
    EXPECT_FALSE (otherBlock.canTakeHistoryFrom (deep)) << "another partition size";
}

TEST (PartitionedConvolution, RenderingAllocatesNothing)
{
    constexpr int B = 128;
    const auto h = response (558, 5);
    const auto x = noise (4 * B, 6);

    PartitionedConvolutionEngine engine;
    engine.prepare (B, 2);
    PartitionedFilterSet first;
    PartitionedFilterSet second;
    first.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 300, h.data(), 558, 1.0f } });
    second.build (engine, { { h.data(), 558, h.data(), 558, 0.5f }, { h.data(), 558, h.data(), 200, 1.0f } });

    std::vector<float> l (B), r (B);
    const float weights[] = { 1.1f, 0.9f, 1.0f, 1.0f };
    AllocationCounter counter;
    for (int i = 0; i < 4; ++i)
    {
        for (int piece : { 37, 91 })
        {
            const float* in[] = { x.data() + i * B, x.data() + i * B };
            engine.analyse (in, 2, std::min (piece, engine.getPieceLimit()));
            first.render (engine, weights, l.data(), r.data());
            second.render (engine, nullptr, l.data(), r.data());
            engine.advance();
        }
    }
    EXPECT_EQ (counter.count(), 0);
}

#include "engine/EightLaneSupport.h"
#include "engine/PartitionedConvolutionEngine.h"
#include "engine/PartitionedFilterSet.h"
#include "engine/SpectrumKernel.h"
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

/** Runs the inputs through one set in host calls of the given lengths (taken in turn), each cut into pieces as the
    renderer cuts them. */
EarSignals renderCalls (PartitionedConvolutionEngine& engine, PartitionedFilterSet& set, const std::vector<std::vector<float>>& inputs,
                        const std::vector<int>& calls, const float* earWeights = nullptr)
{
    const int total = (int) inputs[0].size();
    EarSignals out { std::vector<float> ((size_t) total), std::vector<float> ((size_t) total) };
    std::vector<const float*> pointers (inputs.size());
    for (int done = 0, call = 0; done < total; ++call)
    {
        const int host = std::min (calls[(size_t) call % calls.size()], total - done);
        for (int inHost = 0; inHost < host;)
        {
            const int piece = engine.getPieceLimit (host - inHost);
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

/** The same in host blocks of hostBlock samples. */
EarSignals render (PartitionedConvolutionEngine& engine, PartitionedFilterSet& set, const std::vector<std::vector<float>>& inputs,
                   int hostBlock, const float* earWeights = nullptr)
{
    return renderCalls (engine, set, inputs, { hostBlock }, earWeights);
}

/** Host calls of 1 to 64 samples, as hosts pass them when they split their blocks: a seeded sequence. */
std::vector<int> smallCalls (unsigned seed)
{
    std::mt19937 random (seed);
    std::vector<int> calls (997);
    for (auto& c : calls)
        c = 1 + (int) (random() % 64u);
    return calls;
}

double peakOf (const std::vector<double>& v)
{
    double peak = 0.0;
    for (double x : v)
        peak = std::max (peak, std::abs (x));
    return peak;
}

/** Two sources with different responses per ear (the first's `length` taps), the first scaled by 0.5 and the second
    by 2, each ear further by its weight; the second falls silent long enough to skip its work and then starts again,
    which must leave no trace of its earlier history. The inputs run long enough, for partitions of `partition`, to
    cover every partition of the responses. */
struct TwoSources
{
    TwoSources (int length, int partition, const float* earWeights)
    {
        const int total = 3 * length + 4 * partition + 700;
        a = noise (total, 1);
        c = noise (total, 2, 0.5f);
        const int gapStart = total / 4;
        const int gapEnd = std::min (total, gapStart + length + 3 * partition + 10);
        std::fill (c.begin() + gapStart, c.begin() + gapEnd, 0.0f);

        ha = response (length, 11);
        hb = response (std::max (1, length - 1), 12);
        hc = response (length, 13);
        hd = response (length, 14);

        const auto weight = [earWeights] (int i) { return earWeights != nullptr ? earWeights[i] : 1.0f; };
        expectedLeft = directConvolution (a, ha, 0.5f * weight (0));
        expectedRight = directConvolution (a, hb, 0.5f * weight (1));
        const auto cLeft = directConvolution (c, hc, 2.0f * weight (2));
        const auto cRight = directConvolution (c, hd, 2.0f * weight (3));
        for (size_t n = 0; n < expectedLeft.size(); ++n)
        {
            expectedLeft[n] += cLeft[n];
            expectedRight[n] += cRight[n];
        }
        tolerance = 1.0e-5 * std::max (peakOf (expectedLeft), peakOf (expectedRight));
    }

    std::vector<PartitionedFilterSet::SourceImpulses> impulses() const
    {
        return { { ha.data(), (int) ha.size(), hb.data(), (int) hb.size(), 0.5f },
                 { hc.data(), (int) hc.size(), hd.data(), (int) hd.size(), 2.0f } };
    }

    /** The largest difference of either ear from the direct convolution. */
    double worstError (const EarSignals& out) const
    {
        double worst = 0.0;
        for (size_t n = 0; n < expectedLeft.size(); ++n)
            worst = std::max ({ worst, std::abs (out.left[n] - expectedLeft[n]), std::abs (out.right[n] - expectedRight[n]) });
        return worst;
    }

    std::vector<float> a, c, ha, hb, hc, hd;
    std::vector<double> expectedLeft, expectedRight;
    double tolerance = 0.0;
};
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

            const TwoSources sources (length, B, nullptr);
            PartitionedConvolutionEngine engine;
            engine.prepare ({ B, B }, 2);
            PartitionedFilterSet set;
            set.build (engine, sources.impulses());

            const auto out = render (engine, set, { sources.a, sources.c }, b.hostBlock);
            EXPECT_LE (sources.worstError (out), sources.tolerance) << what;
        }
    }
}

TEST (PartitionedConvolution, CallsOfAnySizeMatchDirectConvolutionThroughShortAndLongPartitions)
{
    // The first long partition of each response cut into short partitions: small host calls go through them, calls
    // of half a long partition or more are convolved as one, and the two kinds follow each other in any order, also
    // in the middle of a partition of either kind. Whatever the calls, the output is the convolution. Responses
    // shorter than the short partition, ending inside the first long partition or just past it or several on.
    using Partitioning = PartitionedConvolutionEngine::Partitioning;
    const Partitioning partitionings[] = { { 2048, 32 }, { 512, 32 }, { 64, 32 }, { 1000, 50 }, { 992, 32 }, { 256, 64 } };

    for (const auto& p : partitionings)
    {
        const int T = p.longPartition;
        struct CallCase
        {
            const char* what;
            std::vector<int> calls;
        };
        const CallCase callCases[] = {
            { "calls of 1 to 64 samples", smallCalls (5) },
            { "single samples", { 1 } },
            { "whole long partitions", { T } },
            { "calls longer than the long partition", { 3 * T + 17 } },
            { "long and short calls in turn", { T - 5, 3, 1, T / 2 + 1, 40, 2 * T + 3, 7, T / 2 - 1 } },
        };

        std::vector<int> lengths { 1, 33, 524, T + 3 };
        if (T <= 512)
            lengths.push_back (2 * T + 600);

        for (const int length : lengths)
        {
            const float weights[] = { 0.5f, 1.25f, 2.0f, 0.75f };
            const TwoSources sources (length, T, weights);
            PartitionedConvolutionEngine engine;
            engine.prepare (p, 2);
            PartitionedFilterSet set;
            set.build (engine, sources.impulses());

            for (const auto& calls : callCases)
            {
                engine.reset();
                set.reset();
                const auto out = renderCalls (engine, set, { sources.a, sources.c }, calls.calls, weights);
                EXPECT_LE (sources.worstError (out), sources.tolerance)
                    << "partitions " << T << " and " << p.shortPartition << ", " << length << " taps, " << calls.what;
            }
        }
    }
}

TEST (PartitionedConvolution, PartitionsStayBoundedWhateverTheAnnouncedBlock)
{
    // A host's announced maximum sets the long partition only up to about 40 ms, and small pieces cost the transforms
    // of a short partition; a block the host passes whole keeps its size as the long partition when it can.
    struct Case
    {
        int announced;
        double rate;
        int longPartition, shortPartition;
    };
    const Case cases[] = { { 1, 48000.0, 1, 1 },         { 64, 48000.0, 64, 64 },       { 128, 48000.0, 128, 128 },
                           { 512, 48000.0, 512, 64 },    { 1000, 48000.0, 1000, 50 },   { 997, 48000.0, 960, 64 },
                           { 2048, 48000.0, 2048, 64 },  { 4096, 48000.0, 2048, 64 },   { 8192, 48000.0, 2048, 64 },
                           { 65536, 44100.0, 2048, 64 }, { 16384, 96000.0, 4096, 128 }, { 16384, 192000.0, 8192, 256 },
                           { 512, 192000.0, 512, 512 },  { 3000, 48000.0, 2048, 64 } };
    for (const auto& c : cases)
    {
        const auto p = PartitionedConvolutionEngine::choosePartitioning (c.announced, c.rate);
        EXPECT_EQ (p.longPartition, c.longPartition) << c.announced << " at " << c.rate;
        EXPECT_EQ (p.shortPartition, c.shortPartition) << c.announced << " at " << c.rate;
    }
    for (int announced = 1; announced <= 20000; announced += 37)
    {
        const auto p = PartitionedConvolutionEngine::choosePartitioning (announced, 48000.0);
        ASSERT_LE (p.longPartition, std::min (announced, 2048)) << announced;
        ASSERT_GE (p.longPartition, std::min (announced, 2048) - 63) << announced;
        if (p.longPartition == p.shortPartition)
            ASSERT_LT (p.longPartition, 3 * 64) << announced << ": one size only for small blocks";
        else
            ASSERT_TRUE (p.shortPartition >= 32 && p.shortPartition <= 64 && p.longPartition % p.shortPartition == 0) << announced;
    }
}

TEST (PartitionedConvolution, EarWeightsScaleEachEarAndSilentSetsSkipTheirTransforms)
{
    constexpr int B = 64;
    const auto h = response (150, 3);
    const auto x = noise (1000, 4);

    PartitionedConvolutionEngine engine;
    engine.prepare ({ B, B }, 1);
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
    quietEngine.prepare ({ B, B }, 1);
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

    // Partitions of the host block, and a long partition cut into short ones, which small calls go through: the short
    // partitions read the engine's past of the inputs, the long partitions beyond the first the other set's.
    struct CallCase
    {
        PartitionedConvolutionEngine::Partitioning partitioning;
        std::vector<int> calls;
        const char* what;
    };
    const CallCase callCases[] = {
        { { 64, 64 }, { 64 }, "whole partitions of 64" },
        { { 64, 64 }, { 48 }, "calls of 48 in partitions of 64" },
        { { 512, 512 }, { 512 }, "whole partitions of 512" },
        { { 512, 512 }, { 48 }, "calls of 48 in partitions of 512" },
        { { 512, 32 }, smallCalls (7), "calls of 1 to 64 in partitions of 512 and 32" },
        { { 256, 32 }, smallCalls (8), "calls of 1 to 64 in partitions of 256 and 32" },
        { { 2048, 32 }, smallCalls (9), "calls of 1 to 64 in partitions of 2048 and 32" },
        { { 2048, 32 }, { 700, 5, 2048, 1 }, "long and short calls in partitions of 2048 and 32" },
    };

    for (const auto& k : callCases)
        for (const auto& c : inputs)
        {
            const std::string what = std::string (c.what) + ", " + k.what;
            const int T = k.partitioning.longPartition;
            auto x0 = noise (total, 21);
            auto x1 = noise (total, 22);
            for (int n = c.silentFrom; n < c.silentTo; ++n)
                x0[(size_t) n] = x1[(size_t) n] = 0.0f;
            const auto shortH = response (300, 23);
            const auto longL = response (558, 24);
            const auto longR = response (558, 25);

            PartitionedConvolutionEngine engine;
            engine.prepare (k.partitioning, 2);
            PartitionedFilterSet playing, next;
            const int history = (558 + T - 1) / T - 1;
            playing.build (engine, { { shortH.data(), 300, shortH.data(), 300, 1.0f }, { shortH.data(), 300, shortH.data(), 300, 1.0f } },
                           history);
            next.build (engine, { { longL.data(), 558, longR.data(), 558, 0.5f }, { longR.data(), 558, longL.data(), 400, 1.0f } });

            std::vector<float> left ((size_t) total, 0.0f), right ((size_t) total, 0.0f), scratch ((size_t) total);
            for (int done = 0, call = 0; done < total; ++call)
            {
                const int host = std::min (k.calls[(size_t) call % k.calls.size()], total - done);
                for (int inHost = 0; inHost < host;)
                {
                    const int at = done + inHost;
                    const int piece = engine.getPieceLimit (std::min (host - inHost, at < takeover ? takeover - at : total));
                    if (at == takeover)
                    {
                        ASSERT_TRUE (next.takeHistoryFrom (playing, engine)) << what;
                    }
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
    engine.prepare ({ B, B }, 2);
    PartitionedFilterSet shallow, deep, silentSecond, longNext;
    shallow.build (engine, { { h.data(), 300, h.data(), 300, 1.0f }, { h.data(), 300, h.data(), 300, 1.0f } });
    deep.build (engine, { { h.data(), 300, h.data(), 300, 1.0f }, { h.data(), 300, h.data(), 300, 1.0f } }, 9);
    silentSecond.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 0.0f } }, 9);
    longNext.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 1.0f } });

    EXPECT_FALSE (longNext.canTakeHistoryFrom (deep, engine)) << "a set that has not run yet has no history to give";
    std::vector<float> l (B), r (B);
    for (int i = 0; i < 40; ++i)
    {
        const float* in[] = { x.data() + i * B, x.data() + i * B };
        engine.analyse (in, 2, B);
        for (auto* set : { &shallow, &deep, &silentSecond })
            set->render (engine, nullptr, l.data(), r.data());
        engine.advance();
        if (i == 3)
        {
            EXPECT_FALSE (longNext.canTakeHistoryFrom (deep, engine)) << "four windows are not the eight that 558 taps reach back to";
        }
    }

    EXPECT_FALSE (longNext.takeHistoryFrom (shallow, engine)) << "300 taps keep four past windows, 558 need eight";
    EXPECT_FALSE (longNext.takeHistoryFrom (silentSecond, engine)) << "a silent source keeps no history";
    EXPECT_TRUE (longNext.takeHistoryFrom (deep, engine));

    PartitionedConvolutionEngine other;
    other.prepare ({ 2 * B, 2 * B }, 2);
    PartitionedFilterSet otherBlock;
    otherBlock.build (other, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 1.0f } });
    EXPECT_FALSE (otherBlock.canTakeHistoryFrom (deep, engine)) << "another partition size";
}

TEST (PartitionedConvolution, HistoryIsNotTakenForAnInputTheEngineWasNotGiven)
{
    // The renderer gives the engine only the inputs some set in play hears. A set that hears one more input than the
    // playing set finds no past of it in the engine: were it heard at once, it would start that input from a silence
    // that never was. It warms up instead, and takes over once the engine has been given the input as long as the first
    // long partition of its responses reaches back.
    using Partitioning = PartitionedConvolutionEngine::Partitioning;
    for (const auto& p : { Partitioning { 2048, 32 }, Partitioning { 2048, 2048 } })
    {
        const auto h = response (558, 41);
        const auto x = noise (64 * 64, 42);
        PartitionedConvolutionEngine engine;
        engine.prepare (p, 2);
        PartitionedFilterSet playing, next;
        playing.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 0.0f } });
        next.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 558, h.data(), 558, 1.0f } });

        std::vector<float> l (64), r (64);
        const auto play = [&] (int block, bool giveSecond)
        {
            for (int done = 0; done < 64;)
            {
                const int at = block * 64 + done;
                const float* in[] = { x.data() + at, giveSecond ? x.data() + at : nullptr };
                const int piece = engine.getPieceLimit (64 - done);
                engine.analyse (in, 2, piece);
                playing.render (engine, nullptr, l.data(), r.data());
                engine.advance();
                done += piece;
            }
        };

        for (int b = 0; b < 40; ++b)
            play (b, false);
        EXPECT_FALSE (next.canTakeHistoryFrom (playing, engine)) << p.longPartition << ": the second input was never given";

        for (int b = 40; b < 48; ++b)
            play (b, true);
        EXPECT_FALSE (next.canTakeHistoryFrom (playing, engine)) << p.longPartition << ": given for 512 samples, not the 557 it needs";
        play (48, true);
        EXPECT_TRUE (next.canTakeHistoryFrom (playing, engine)) << p.longPartition;
    }
}

TEST (PartitionedConvolution, RenderingAllocatesNothing)
{
    // Whole partitions and odd pieces, and with a long partition cut into short ones: short pieces, long ones, and
    // the past short windows a set asks the engine for when long pieces have gone before.
    using Partitioning = PartitionedConvolutionEngine::Partitioning;
    struct Case
    {
        Partitioning partitioning;
        std::vector<int> pieces;
    };
    const Case cases[] = { { { 128, 128 }, { 37, 91 } },
                           { { 2048, 32 }, { 1, 1500, 3, 64, 2048, 17, 700 } },
                           { { 256, 32 }, { 5, 200, 64, 33 } } };
    const auto h = response (558, 5);
    const auto x = noise (16384, 6);

    for (const auto& c : cases)
    {
        PartitionedConvolutionEngine engine;
        engine.prepare (c.partitioning, 2);
        PartitionedFilterSet first;
        PartitionedFilterSet second;
        first.build (engine, { { h.data(), 558, h.data(), 558, 1.0f }, { h.data(), 300, h.data(), 558, 1.0f } });
        second.build (engine, { { h.data(), 558, h.data(), 558, 0.5f }, { h.data(), 558, h.data(), 200, 1.0f } });

        std::vector<float> l (2048), r (2048);
        const float weights[] = { 1.1f, 0.9f, 1.0f, 1.0f };
        AllocationCounter counter;
        for (int done = 0, i = 0; done < 12000; ++i)
        {
            const float* in[] = { x.data() + done, x.data() + done };
            const int piece = engine.getPieceLimit (c.pieces[(size_t) i % c.pieces.size()]);
            engine.analyse (in, 2, piece);
            first.render (engine, weights, l.data(), r.data());
            second.render (engine, nullptr, l.data(), r.data());
            engine.advance();
            done += piece;
        }
        EXPECT_EQ (counter.count(), 0) << c.partitioning.longPartition << " and " << c.partitioning.shortPartition;
    }
}

TEST (PartitionedConvolution, TheTimeDomainHeadSumsTheSameInEightLanesAsOneByOne)
{
    // Pieces of a few samples meet the first short partition's taps in the time domain; where the processor runs the
    // eight-lane kernel, each output must be the sum the plain loop makes, to the last bit, whatever the tap count
    // (any number, not only multiples of four) and however the piece ends inside a group of eight.
    if (! processorRunsEightLanes())
        GTEST_SKIP() << "this processor does not run the eight-lane kernels";

    const auto x = noise (400, 21);
    for (const int taps : { 1, 3, 7, 32, 50, 64 })
    {
        const auto hLeft = response (taps, 31), hRight = response (taps, 32);
        for (int n = 1; n <= 24; ++n)
        {
            std::vector<float> left ((size_t) n + 8, 0.25f), right ((size_t) n + 8, -0.5f);
            const auto* in = x.data() + 100;
            addHeadConvolutionEightLanes (in, hLeft.data(), hRight.data(), taps, 0.75f, 1.5f, left.data(), right.data(), n);
            for (int j = 0; j < n + 8; ++j)
            {
                float expectedLeft = 0.25f, expectedRight = -0.5f;
                if (j < n)
                {
                    const auto sums = headTapSum<float> ([&] (int k) { return in[j - k]; }, hLeft.data(), hRight.data(), taps,
                                                         [] (float h) { return h; });
                    expectedLeft += 0.75f * sums.first;
                    expectedRight += 1.5f * sums.second;
                }
                ASSERT_EQ (left[(size_t) j], expectedLeft) << taps << " taps, piece of " << n << ", output " << j;
                ASSERT_EQ (right[(size_t) j], expectedRight) << taps << " taps, piece of " << n << ", output " << j;
            }
        }
    }
}

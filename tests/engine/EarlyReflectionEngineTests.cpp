#include "engine/EarlyReflectionEngine.h"
#include "engine/EightLaneSupport.h"
#include "engine/ReflectionPathKernel.h"
#include "support/AllocationCounter.h"
#include "support/BadSamples.h"
#include "support/SignalDifference.h"
#include "support/SyntheticHrtfRender.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using namespace arv;

namespace
{
constexpr double reflectionRate = 48000.0;
constexpr int blockSize = 128;

struct Measurement
{
    float azimuthDeg;
    float left;
    float right;
};

/** Responses with a single tap at 0, padded to irLength: the rendered signal can be written down by hand. */
HrtfDataset makeDataset (const std::vector<Measurement>& measurements, int irLength = 1)
{
    HrtfDataset d;
    d.sampleRate = reflectionRate;
    d.irLength = irLength;
    for (const auto& m : measurements)
    {
        HrtfMeasurement h;
        h.azimuth = m.azimuthDeg * 3.1415927f / 180.0f;
        h.irLeft.assign ((size_t) irLength, 0.0f);
        h.irRight.assign ((size_t) irLength, 0.0f);
        h.irLeft[0] = m.left;
        h.irRight[0] = m.right;
        d.measurements.push_back (h);
        d.minElevation = d.maxElevation = 0.0f;
    }
    d.buildDirectionTree();
    return d;
}

const HrtfDataset& unitImpulses()
{
    static const auto d = makeDataset ({ { 0.0f, 1.0f, 1.0f } });
    return d;
}

VirtualSpeaker speaker (SpeakerType type, Vec3 position, float gain = 1.0f)
{
    VirtualSpeaker s;
    s.label = speakerTypeLabel (type);
    s.type = type;
    s.position = position;
    s.gain = gain;
    s.updateFacing (ListenerPose {}.position);
    s.updatePolar (ListenerPose {}.position);
    return s;
}

SpeakerLayout layoutOf (std::vector<VirtualSpeaker> speakers)
{
    for (size_t i = 0; i < speakers.size(); ++i)
        speakers[i].id = (int) i;
    return { "test", std::move (speakers) };
}

const RoomBox defaultRoom = makeRoomBox (5.3f, 7.0f, 3.8f);

ReflectionSet referencePaths (const SpeakerLayout& layout, int presetIndex = 0)
{
    return computeEarlyReflections (defaultRoom, surfaceAbsorptions (roomPresetAt (presetIndex)), layout, ListenerPose {}.position,
                                    { 2, 64, -48.0f, 343.0f });
}

void prepareEngine (EarlyReflectionEngine& e, float amount = 1.0f, float lowAmount = 1.0f)
{
    e.prepare (reflectionRate, blockSize);
    e.setRoomBox (defaultRoom);
    e.setRoomPreset (0);
    e.setAmount (amount);
    e.setLowFrequencyAmount (lowAmount);
}

/** Runs the engine block by block over whole signals, which run feedLag samples behind their loudspeakers; returns
    the left output channel. */
std::vector<float> run (EarlyReflectionEngine& e, const std::vector<std::vector<float>>& feeds, int numSamples,
                        std::vector<float>* right = nullptr, int block = blockSize, int feedLag = 0)
{
    std::vector<float> left ((size_t) numSamples, 0.0f);
    if (right != nullptr)
        right->assign ((size_t) numSamples, 0.0f);

    juce::AudioBuffer<float> in ((int) feeds.size(), block);
    juce::AudioBuffer<float> out (2, block);

    for (int pos = 0; pos < numSamples; pos += block)
    {
        const auto n = std::min (block, numSamples - pos);
        for (int ch = 0; ch < (int) feeds.size(); ++ch)
            for (int i = 0; i < n; ++i)
                in.setSample (ch, i, (size_t) (pos + i) < feeds[(size_t) ch].size() ? feeds[(size_t) ch][(size_t) (pos + i)] : 0.0f);
        out.clear();
        e.process (in, (int) feeds.size(), out, 0, n, 1.0f, feedLag);
        for (int i = 0; i < n; ++i)
        {
            left[(size_t) (pos + i)] = out.getSample (0, i);
            if (right != nullptr)
                (*right)[(size_t) (pos + i)] = out.getSample (1, i);
        }
    }
    return left;
}

std::vector<std::vector<float>> silence (int channels, int numSamples)
{
    return std::vector<std::vector<float>> ((size_t) channels, std::vector<float> ((size_t) numSamples, 0.0f));
}

std::vector<float> noise (int numSamples, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> v ((size_t) numSamples);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

float rms (const std::vector<float>& v, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) v[i] * v[i];
    return (float) std::sqrt (sum / (double) std::max<size_t> (1, to - from));
}

/** The largest gain (from 1 down) at which the speaker's reflections are `count` paths (first order only if asked). */
float gainForPathCount (VirtualSpeaker s, int count, bool firstOrderOnly)
{
    for (float gain = 1.0f; gain > 0.0001f; gain *= 0.995f)
    {
        s.gain = gain;
        const auto set = referencePaths (layoutOf ({ s }));
        const auto secondOrder = std::count_if (set.paths.begin(), set.paths.end(), [] (const auto& p) { return p.order == 2; });
        if ((int) set.paths.size() == count && (secondOrder == 0 || ! firstOrderOnly))
            return gain;
    }
    return 0.0f;
}

constexpr int settleSamples = 24000; // 0.5 s: delay lines filled and 20 ms glides settled
} // namespace

//==============================================================================
TEST (EarlyReflectionEngine, ZeroAmountsLeaveTheOutputUntouched)
{
    EarlyReflectionEngine e;
    prepareEngine (e, 0.0f, 0.0f);
    const auto layout = layoutOf ({ speaker (3, { 0.0f, 2.9f, 1.2f }) });
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    juce::AudioBuffer<float> in (1, blockSize), out (2, blockSize);
    for (int i = 0; i < blockSize; ++i)
    {
        in.setSample (0, i, i % 7 == 0 ? 1.0f : -0.3f);
        out.setSample (0, i, 0.25f + 0.001f * (float) i);
        out.setSample (1, i, -0.5f);
    }
    juce::AudioBuffer<float> before;
    before.makeCopyOf (out);

    for (int b = 0; b < 100; ++b)
        e.process (in, 1, out, 0, blockSize, 1.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (out.getSample (ch, i), before.getSample (ch, i));

    // Nothing was written to the delay lines while idle: switched on with silent feeds, the engine stays silent.
    e.setAmount (3.0f);
    const auto after = run (e, silence (1, 12000), 12000);
    EXPECT_EQ (rms (after, 0, after.size()), 0.0f);
}

TEST (EarlyReflectionEngine, FeedsThatLagHaveTheLagTakenOffEveryPath)
{
    // Feeds that run a few samples behind their loudspeakers (a routing matrix's run its lag behind) give the
    // reflections the feeds on time give: every path takes the lag off its delay. Two loudspeakers, every path of
    // each, in blocks of 128 and of 37.
    const auto layout = layoutOf ({ speaker (3, { 0.4f, 2.9f, 1.2f }), speaker (5, { -2.1f, 1.0f, 1.9f }) });
    const int total = settleSamples + 6000;
    auto onTime = silence (2, total);
    onTime[0] = noise (total, 11);
    onTime[1] = noise (total, 12);
    for (auto* feed : { &onTime[0], &onTime[1] })
        std::fill (feed->begin(), feed->begin() + settleSamples, 0.0f);

    for (const int lag : { 1, 3 })
        for (const int block : { blockSize, 37 })
        {
            auto lagging = silence (2, total);
            for (size_t s = 0; s < 2; ++s)
                std::copy (onTime[s].begin(), onTime[s].end() - lag, lagging[s].begin() + lag);

            EarlyReflectionEngine heard, late;
            for (auto* e : { &heard, &late })
            {
                prepareEngine (*e);
                ASSERT_TRUE (e->rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
            }
            std::vector<float> heardRight, lateRight;
            const auto heardLeft = run (heard, onTime, total, &heardRight, block);
            const auto lateLeft = run (late, lagging, total, &lateRight, block, lag);

            const auto level = rms (heardLeft, (size_t) settleSamples, (size_t) total);
            ASSERT_GT (level, 1.0e-3f);
            for (size_t n = 0; n < (size_t) total; ++n)
            {
                ASSERT_NEAR (lateLeft[n], heardLeft[n], 1.0e-5f * level) << "lag " << lag << ", blocks of " << block << ", sample " << n;
                ASSERT_NEAR (lateRight[n], heardRight[n], 1.0e-5f * level) << "lag " << lag << ", blocks of " << block << ", sample " << n;
            }
        }
}

TEST (EarlyReflectionEngine, ImpulseGivesOneShapedSpikePerPath)
{
    EarlyReflectionEngine e;
    prepareEngine (e); // amount = low amount: the 320 Hz split adds back up to the rendered signal
    const auto layout = layoutOf ({ speaker (3, { 0.4f, 2.9f, 1.2f }) });
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    const auto paths = referencePaths (layout).paths;
    ASSERT_GE (paths.size(), 20u);
    ASSERT_EQ (e.getActiveSlotCount(), (int) paths.size());

    const int total = settleSamples + 9000;
    auto feeds = silence (1, total);
    feeds[0][(size_t) settleSamples] = 1.0f;
    std::vector<float> right;
    const auto left = run (e, feeds, total, &right);

    // Each path: delay d = D + f samples, read through the line's band-limited kernel, then the four-band shaping
    // b3 + sum over edges of (b_k - b_k+1) a_k (1 - a_k)^m, at distance gain 2 / length, through a unit
    // HRIR at 1/sqrt(32) (as installed: through the interaural low-cut's all-pass), times 0.7.
    const auto a = e.getBandCoefficients();
    std::vector<double> expected ((size_t) total, 0.0);
    double tolerance = 0.0;
    for (const auto& p : paths)
    {
        const auto g = EarlyReflectionEngine::pathBandGains (p, roomPresetAt (0), layout);
        const double d = (double) (float) ((double) p.delaySeconds * reflectionRate);
        const auto D = (int) std::floor (d);
        const double f = d - D;
        const double level = 0.7 / std::sqrt (32.0) * 2.0 / std::max (0.1f, p.lengthM);
        // The read position is a float near the line length: its fraction is good to about 5e-4 of a sample.
        tolerance = std::max (tolerance, 1e-3 * level * *std::max_element (g.begin(), g.end()));

        // Read d samples behind each sample, the impulse lies 1 - f of the way past the sample D + 1 back.
        const auto kernel = FractionalDelay::lineKernel ((float) (1.0 - f), FractionalDelay::reach);
        for (int m = 0; m < 6000; ++m)
        {
            double h = m == 0 ? g[3] : 0.0;
            for (int k = 0; k < 3; ++k)
                h += (double) (g[(size_t) k] - g[(size_t) k + 1]) * a[(size_t) k] * std::pow (1.0 - a[(size_t) k], m);
            if (f == 0.0)
            {
                expected[(size_t) (settleSamples + D + m)] += level * h;
                continue;
            }
            for (int k = 0; k < kernel.count; ++k)
                expected[(size_t) (settleSamples + D + 1 - kernel.first - k + m)] += level * kernel.taps[k] * h;
        }
    }
    const auto installed = arv::test::unitImpulseAsInstalled (1, reflectionRate);
    std::vector<double> heard ((size_t) total, 0.0);
    for (size_t n = 0; n < heard.size(); ++n)
        for (size_t k = 0; k < installed.size() && k <= n; ++k)
            heard[n] += (double) installed[k] * expected[n - k];
    double spread = 0.0;
    for (const auto x : installed)
        spread += std::abs ((double) x);
    expected = heard;
    tolerance *= spread;

    double peak = 0.0;
    for (int n = settleSamples - 100; n < total; ++n)
    {
        peak = std::max (peak, std::abs (expected[(size_t) n]));
        ASSERT_NEAR (left[(size_t) n], expected[(size_t) n], tolerance + 1e-6) << "sample " << n - settleSamples;
        ASSERT_NEAR (right[(size_t) n], expected[(size_t) n], tolerance + 1e-6) << "sample " << n - settleSamples;
    }
    EXPECT_GT (peak, 0.005);
    EXPECT_LT (tolerance, 0.02 * peak);

    // The earliest path is a spike at round(delay x fs).
    const auto first = (size_t) settleSamples + (size_t) std::lround (paths[0].delaySeconds * reflectionRate);
    for (size_t n = first - 20; n < first + 20; ++n)
        EXPECT_TRUE (n == first || std::abs (left[n]) < std::abs (left[first])) << (int) n - (int) first;
}

TEST (EarlyReflectionEngine, OneClusterPerPathUpToSixteen)
{
    const auto centre = speaker (3, { 0.3f, 2.9f, 1.2f });
    const auto quiet = gainForPathCount (centre, 4, false);
    ASSERT_GT (quiet, 0.0f);
    auto fewPaths = centre;
    fewPaths.gain = quiet;

    auto many = buildSpeakerLayout (2, ListenerPose {}); // 7.1: seven speakers with reflections

    struct Case
    {
        SpeakerLayout layout;
        int paths;
        int clusters;
    };
    const Case cases[] { { layoutOf ({ fewPaths }), 4, 4 }, { many, (int) referencePaths (many).paths.size(), 16 } };
    ASSERT_GE (cases[1].paths, 40);

    for (const auto& c : cases)
    {
        EarlyReflectionEngine e;
        prepareEngine (e);
        ASSERT_TRUE (e.rebuildReflections (unitImpulses(), c.layout, ListenerPose {}, true, true));
        EXPECT_EQ (e.getActiveSlotCount(), std::min (c.paths, 64));
        EXPECT_EQ (e.getClusterCount(), c.clusters);

        std::vector<int> perCluster (16, 0);
        for (int s = 0; s < e.getActiveSlotCount(); ++s)
        {
            const auto cluster = e.getSlotInfo (s).clusterIndex;
            ASSERT_GE (cluster, 0);
            ASSERT_LT (cluster, c.clusters);
            ++perCluster[(size_t) cluster];
        }
        for (int k = 0; k < c.clusters; ++k)
            EXPECT_GE (perCluster[(size_t) k], 1) << "cluster " << k << " of " << c.clusters;
    }
}

TEST (EarlyReflectionEngine, VanishedPathFadesOutAndKeepsItsSlot)
{
    EarlyReflectionEngine e;
    prepareEngine (e);
    auto layout = layoutOf ({ speaker (1, { -1.0f, 2.6f, 1.2f }), speaker (2, { 1.0f, 2.6f, 1.2f }) });
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    const auto slots = e.getActiveSlotCount();
    std::vector<EarlyReflectionEngine::SlotInfo> before;
    for (int s = 0; s < slots; ++s)
        before.push_back (e.getSlotInfo (s));

    // A steady signal on the right speaker only.
    auto feeds = silence (2, settleSamples);
    std::fill (feeds[1].begin(), feeds[1].end(), 1.0f);
    const auto steady = run (e, feeds, settleSamples);
    const auto level = steady.back();
    ASSERT_GT (level, 0.01f);

    // The right speaker's paths vanish (a pose-only rebuild: nothing the engine tracks has changed).
    layout.speakers[1].enabled = false;
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, false, true));
    EXPECT_EQ (e.getActiveSlotCount(), slots);

    for (int s = 0; s < slots; ++s)
    {
        const auto info = e.getSlotInfo (s);
        EXPECT_EQ (info.generation, before[(size_t) s].generation);
        EXPECT_EQ (info.key, before[(size_t) s].key);
        EXPECT_EQ (info.distanceGain, info.key.speakerIndex == 1 ? 0.0f : before[(size_t) s].distanceGain);
    }

    const auto fade = run (e, feeds, 9600);
    EXPECT_NEAR (fade[0] / level, 1.0f, 0.01f); // no step
    // Distance and band gains, each gliding over 20 ms, heard through the cluster's response: the interaural
    // low-cut's all-pass delays a slow change like this by a few milliseconds.
    const auto installed = arv::test::unitImpulseAsInstalled (1, reflectionRate);
    double envelope = 0.0;
    for (size_t k = 0; k < installed.size(); ++k)
        envelope += installed[k] * (k <= 960 ? std::exp (-2.0 * (double) (960 - k) / 960.0) : 1.0);
    EXPECT_NEAR (fade[960] / level, envelope / arv::test::sumOf (installed), 0.02f);
    EXPECT_LT (std::abs (fade.back() / level), 1e-3f);
}

TEST (EarlyReflectionEngine, UnchangedRebuildChangesNothing)
{
    EarlyReflectionEngine e, twin;
    const auto layout = buildSpeakerLayout (1, ListenerPose {});
    for (auto* engine : { &e, &twin })
    {
        prepareEngine (*engine, 2.0f, 0.0f);
        ASSERT_TRUE (engine->rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    }

    std::vector<std::vector<float>> feeds;
    for (int ch = 0; ch < 6; ++ch)
        feeds.push_back (noise (6000, (unsigned) ch + 1));

    const auto warmE = run (e, feeds, 6000);
    const auto warmTwin = run (twin, feeds, 6000);
    ASSERT_EQ (warmE, warmTwin);

    std::vector<EarlyReflectionEngine::SlotInfo> before;
    for (int s = 0; s < e.getActiveSlotCount(); ++s)
        before.push_back (e.getSlotInfo (s));

    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, false, true));
    ASSERT_EQ (e.getActiveSlotCount(), (int) before.size());
    for (int s = 0; s < e.getActiveSlotCount(); ++s)
    {
        const auto info = e.getSlotInfo (s);
        EXPECT_EQ (info.key, before[(size_t) s].key);
        EXPECT_EQ (info.clusterIndex, before[(size_t) s].clusterIndex);
        EXPECT_EQ (info.generation, before[(size_t) s].generation);
        EXPECT_EQ (info.delayTargetSamples, before[(size_t) s].delayTargetSamples);
        EXPECT_EQ (info.distanceGain, before[(size_t) s].distanceGain);
        EXPECT_EQ (info.bandGains, before[(size_t) s].bandGains);
    }

    std::vector<std::vector<float>> more;
    for (int ch = 0; ch < 6; ++ch)
        more.push_back (noise (6000, (unsigned) ch + 11));
    const auto afterE = run (e, more, 6000);
    const auto afterTwin = run (twin, more, 6000);
    for (size_t i = 0; i < afterE.size(); ++i)
        ASSERT_NEAR (afterE[i], afterTwin[i], 1e-6f) << i;
}

TEST (EarlyReflectionEngine, PoseRebuildInsideTheThrottleWindowIsRefused)
{
    EarlyReflectionEngine e;
    prepareEngine (e);
    std::int64_t nowNs = 1'000'000'000;
    e.setClockForTesting ([&] { return nowNs; });
    const auto layout = buildSpeakerLayout (0, ListenerPose {});
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    run (e, silence (2, 2048), 2048); // lets the set finish its crossfade, so that only the throttle can refuse

    ListenerPose turned;
    turned.orientation = Quaternion::fromAxisAngle ({ 0.0f, 0.0f, 1.0f }, 0.3f);
    struct Case
    {
        double secondsSinceBuild;
        bool taken;
    };
    // The caller must hear that the pose was not applied, so that it offers it again; once the spacing has passed
    // the same pose is taken.
    for (const auto& c : { Case { 0.0, false }, Case { 0.01, false }, Case { 0.049, false }, Case { 0.05, true } })
    {
        nowNs = 1'000'000'000 + (std::int64_t) std::llround (c.secondsSinceBuild * 1.0e9);
        EXPECT_EQ (e.rebuildReflections (unitImpulses(), layout, turned, false, false), c.taken) << c.secondsSinceBuild << " s";
    }

    // A rebuild that something other than the pose asks for is never held back.
    run (e, silence (2, 2048), 2048);
    nowNs += 1'000'000;
    e.setRoomPreset (2);
    EXPECT_TRUE (e.rebuildReflections (unitImpulses(), layout, turned, false, false));
}

TEST (EarlyReflectionEngine, ABlockBetweenTheStepsOfARebuildTakesEachSlotsPathWhole)
{
    // Every path of the first speaker gives way to a path of the second, at another delay: each slot is handed a new
    // path. A block that runs between any two of the rebuild's steps must take each slot's speaker, delay and level
    // together with the generation of the path they belong to, never the new path's values as the old path's.
    EarlyReflectionEngine e;
    prepareEngine (e);
    auto layout = layoutOf ({ speaker (1, { -1.0f, 2.6f, 1.2f }), speaker (2, { 1.9f, -1.4f, 0.6f }) });
    layout.speakers[1].enabled = false;
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    std::vector<std::vector<float>> feeds { noise (blockSize, 1), noise (blockSize, 2) };
    run (e, feeds, 4 * blockSize);
    for (int i = 0; i < 40 && e.hasPendingFilterSet(); ++i)
        run (e, feeds, blockSize);
    ASSERT_FALSE (e.hasPendingFilterSet());

    std::vector<EarlyReflectionEngine::SlotInfo> before;
    for (int s = 0; s < EarlyReflectionEngine::maxSlots; ++s)
        before.push_back (e.getSlotInfo (s));

    struct Step
    {
        int slotCount;
        std::vector<EarlyReflectionEngine::BlockSlotView> slots;
    };
    std::vector<Step> steps;
    e.setHandOffStepHookForTesting (
        [&]
        {
            run (e, feeds, blockSize);
            Step step { e.getActiveSlotCount(), {} };
            for (int s = 0; s < EarlyReflectionEngine::maxSlots; ++s)
                step.slots.push_back (e.getBlockSlotForTesting (s));
            steps.push_back (std::move (step));
        });
    layout.speakers[0].enabled = false;
    layout.speakers[1].enabled = true;
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    e.setHandOffStepHookForTesting (nullptr);

    int newPaths = 0;
    std::vector<EarlyReflectionEngine::SlotInfo> after;
    for (int s = 0; s < EarlyReflectionEngine::maxSlots; ++s)
    {
        after.push_back (e.getSlotInfo (s));
        if (after.back().generation != before[(size_t) s].generation)
        {
            ++newPaths;
            EXPECT_EQ (after.back().speakerIndex, 1) << "slot " << s;
            EXPECT_NE (after.back().delayTargetSamples, before[(size_t) s].delayTargetSamples) << "slot " << s;
        }
    }
    ASSERT_GT (newPaths, 1);
    ASSERT_FALSE (steps.empty());

    const auto sameTargets = [] (const EarlyReflectionEngine::BlockSlotView& taken, const EarlyReflectionEngine::SlotInfo& path)
    {
        return taken.speakerIndex == path.speakerIndex && taken.delayTargetSamples == path.delayTargetSamples &&
               taken.distanceGain == path.distanceGain;
    };
    for (size_t i = 0; i < steps.size(); ++i)
        for (int s = 0; s < steps[i].slotCount; ++s)
        {
            const auto& taken = steps[i].slots[(size_t) s];
            const auto& was = before[(size_t) s];
            const auto& is = after[(size_t) s];
            if (taken.generation == (std::int64_t) is.generation)
                EXPECT_TRUE (sameTargets (taken, is)) << "step " << i << ", slot " << s << ": speaker " << taken.speakerIndex << ", delay "
                                                      << taken.delayTargetSamples << " taken as the new path";
            else if (taken.generation == (std::int64_t) was.generation)
                EXPECT_TRUE (sameTargets (taken, was)) << "step " << i << ", slot " << s << ": speaker " << taken.speakerIndex << ", delay "
                                                       << taken.delayTargetSamples << " taken as the old path";
            else if (taken.generation == -1) // a slot that never had a path stays silent until it is handed one whole
                EXPECT_EQ (taken.distanceGain, 0.0f) << "step " << i << ", slot " << s;
            else
                ADD_FAILURE() << "step " << i << ", slot " << s << ": generation " << taken.generation << " belongs to no path";
        }
}

TEST (EarlyReflectionEngine, EachFilterSetHearsItsOwnClusterMapping)
{
    // Left and right ears weighted by direction, and responses 1000 taps long (all but the first zero), so
    // that a new set stays silent (warming up) for several blocks while the old one alone is heard.
    const auto dataset =
        makeDataset ({ { -90.0f, 1.0f, 0.2f }, { 90.0f, 0.2f, 1.0f }, { 0.0f, 0.6f, 0.6f }, { 180.0f, 0.5f, 0.5f } }, 1000);

    auto left = speaker (1, { -0.8f, 1.9f, 1.2f });
    auto right = speaker (2, { 0.8f, 1.9f, 1.2f });
    const auto gain = gainForPathCount (left, 3, true);
    ASSERT_GT (gain, 0.0f);
    left.gain = right.gain = gain;
    auto onlyLeft = layoutOf ({ left, right });
    onlyLeft.speakers[1].enabled = false;
    const auto both = layoutOf ({ left, right });

    EarlyReflectionEngine e, twin;
    for (auto* engine : { &e, &twin })
    {
        prepareEngine (*engine);
        ASSERT_TRUE (engine->rebuildReflections (dataset, onlyLeft, ListenerPose {}, true, true));
    }

    auto feeds = silence (2, settleSamples);
    feeds[0] = noise (settleSamples, 5);
    ASSERT_EQ (run (e, feeds, settleSamples), run (twin, feeds, settleSamples));

    std::vector<int> oldClusters;
    for (int s = 0; s < e.getActiveSlotCount(); ++s)
        oldClusters.push_back (e.getSlotInfo (s).clusterIndex);

    // The right speaker's paths join: more clusters, new seeds, and the left paths change cluster.
    ASSERT_TRUE (e.rebuildReflections (dataset, both, ListenerPose {}, true, true));
    ASSERT_GT (e.getClusterCount(), (int) oldClusters.size());
    int moved = 0;
    for (int s = 0; s < (int) oldClusters.size(); ++s)
    {
        EXPECT_EQ (e.getSlotInfo (s).key.speakerIndex, 0);
        moved += e.getSlotInfo (s).clusterIndex != oldClusters[(size_t) s] ? 1 : 0;
    }
    ASSERT_GT (moved, 0);

    // Yet other clusters would need the bank the old set still plays: that rebuild is refused and stores nothing.
    auto centre = speaker (3, { 0.0f, 2.5f, 1.2f });
    centre.gain = gain;
    const auto clusterCount = e.getClusterCount();
    const auto slotCount = e.getActiveSlotCount();
    EXPECT_FALSE (e.rebuildReflections (dataset, layoutOf ({ left, right, centre }), ListenerPose {}, true, true));
    EXPECT_EQ (e.getClusterCount(), clusterCount);
    EXPECT_EQ (e.getActiveSlotCount(), slotCount);

    // While the new set warms up, the old set must still hear every left path through its old cluster.
    const int warmUp = 7 * blockSize; // below the new set's 1000-sample warm-up
    auto next = silence (2, warmUp);
    next[0] = noise (warmUp, 6);
    std::vector<float> eRight, twinRight;
    const auto eLeft = run (e, next, warmUp, &eRight);
    const auto twinLeft = run (twin, next, warmUp, &twinRight);
    ASSERT_GT (rms (twinLeft, 0, (size_t) warmUp), 1e-4f);
    for (int i = 0; i < warmUp; ++i)
    {
        ASSERT_NEAR (eLeft[(size_t) i], twinLeft[(size_t) i], 1e-6f) << i;
        ASSERT_NEAR (eRight[(size_t) i], twinRight[(size_t) i], 1e-6f) << i;
    }
}

TEST (EarlyReflectionEngine, HeadTurnSetsTakeOverTheClusterHistoryAndFollowEachOther)
{
    // A head turn keeps every path and cluster (they are fixed in the room) and only changes their HRIRs. Its set takes
    // over the history of the set it follows, so it fades in from its first sample, with no warm-up (the responses
    // here are 1000 taps long), and ends exactly where an engine that played it all along is. A second turn while the
    // first fades in is not refused: it follows once that fade is over.
    const auto dataset =
        makeDataset ({ { -90.0f, 1.0f, 0.2f }, { 90.0f, 0.2f, 1.0f }, { 0.0f, 0.6f, 0.6f }, { 180.0f, 0.5f, 0.5f } }, 1000);
    const auto layout = layoutOf ({ speaker (1, { -0.8f, 1.9f, 1.2f }), speaker (2, { 0.8f, 1.9f, 1.2f }) });
    const auto turned = [] (float yawDeg)
    {
        auto pose = ListenerPose {};
        pose.orientation = Quaternion::fromAxisAngle ({ 0.0f, 0.0f, 1.0f }, -yawDeg * 3.1415927f / 180.0f);
        return pose;
    };

    EarlyReflectionEngine turning, ahead, first, second;
    const std::pair<EarlyReflectionEngine*, ListenerPose> starts[] = {
        { &turning, turned (0) }, { &ahead, turned (0) }, { &first, turned (40) }, { &second, turned (-25) }
    };
    for (auto& [engine, pose] : starts)
    {
        prepareEngine (*engine);
        ASSERT_TRUE (engine->rebuildReflections (dataset, layout, pose, true, true));
    }

    auto feeds = silence (2, settleSamples);
    feeds[0] = noise (settleSamples, 7);
    feeds[1] = noise (settleSamples, 8);
    for (auto& [engine, pose] : starts)
        run (*engine, feeds, settleSamples);

    ASSERT_TRUE (turning.rebuildReflections (dataset, layout, turned (40), false, true));
    constexpr int length = 12 * blockSize;
    auto next = silence (2, length);
    next[0] = noise (length, 9);
    next[1] = noise (length, 10);
    std::vector<float> heard, still, a, b;
    std::vector<float> heardRight, stillRight, aRight, bRight;
    {
        const auto oneBlock = [&] (EarlyReflectionEngine& e, int from, std::vector<float>& left, std::vector<float>& right)
        {
            auto piece = silence (2, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                std::copy_n (next[(size_t) ch].begin() + from, blockSize, piece[(size_t) ch].begin());
            std::vector<float> r;
            const auto l = run (e, piece, blockSize, &r);
            left.insert (left.end(), l.begin(), l.end());
            right.insert (right.end(), r.begin(), r.end());
        };
        for (int block = 0; block < length / blockSize; ++block)
        {
            if (block == 1)
                ASSERT_TRUE (turning.rebuildReflections (dataset, layout, turned (-25), false, true)) << "not refused while fading";
            oneBlock (turning, block * blockSize, heard, heardRight);
            oneBlock (ahead, block * blockSize, still, stillRight);
            oneBlock (first, block * blockSize, a, aRight);
            oneBlock (second, block * blockSize, b, bRight);
        }
    }

    const int fade = turning.getRenderer().getCrossfadeSamples();
    const int secondStart = (fade + blockSize - 1) / blockSize * blockSize;
    ASSERT_GT (rms (a, 0, (size_t) length), 1e-4f);
    const auto expectedAt = [&] (const std::vector<float>& s0, const std::vector<float>& s1, const std::vector<float>& s2, size_t i)
    {
        if ((int) i < secondStart)
            return s0[i] + (s1[i] - s0[i]) * std::min (1.0f, (float) i / (float) fade);
        return s1[i] + (s2[i] - s1[i]) * std::min (1.0f, (float) ((int) i - secondStart) / (float) fade);
    };
    for (size_t i = 0; i < heard.size(); ++i)
    {
        ASSERT_NEAR (heard[i], expectedAt (still, a, b, i), 1e-5f) << i;
        ASSERT_NEAR (heardRight[i], expectedAt (stillRight, aRight, bRight, i), 1e-5f) << i;
    }
    EXPECT_FALSE (turning.hasPendingFilterSet());
}

TEST (EarlyReflectionEngine, ProcessDoesNotAllocate)
{
    EarlyReflectionEngine e;
    prepareEngine (e, 3.0f, 0.5f);
    const auto layout = buildSpeakerLayout (5, ListenerPose {});
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    run (e, silence (16, 1024), 1024);
    auto moved = ListenerPose {};
    moved.position = { 0.3f, 0.5f, 1.3f };
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, moved, true, true)); // a crossfade in progress

    juce::AudioBuffer<float> in (16, blockSize), out (2, blockSize);
    for (int ch = 0; ch < 16; ++ch)
        for (int i = 0; i < blockSize; ++i)
            in.setSample (ch, i, std::sin (0.01f * (float) (i * (ch + 1))));
    std::array<float, 64> gains {};
    gains.fill (0.7f);

    arv::test::AllocationCounter counter;
    for (int b = 0; b < 20; ++b)
    {
        e.setSpeakerGains (gains.data(), b < 10);
        e.updateActiveSpeakers (in, 16, blockSize);
        e.process (in, 16, out, 0, blockSize, 1.0f);
    }
    e.setAmount (0.0f);
    e.setLowFrequencyAmount (0.0f);
    for (int b = 0; b < 200; ++b)
        e.process (in, 16, out, 0, blockSize, 1.0f);
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (EarlyReflectionEngine, LongHostBlocksReadEveryPathAsShortBlocksDo)
{
    // In a large room the second-order paths run for a fifth of the line: noise rendered in the blocks hosts announce
    // for heavy sessions and exports must read every path as blocks of 256 do, not samples the block has overwritten.
    const auto room = makeRoomBox (10.0f, 10.0f, 10.0f);
    const auto layout = layoutOf ({ speaker (3, { -4.0f, 4.5f, 1.2f }), speaker (4, { 4.5f, -4.0f, 8.0f }) });
    const auto render = [&] (int block, std::vector<float>& right)
    {
        EarlyReflectionEngine e;
        e.prepare (reflectionRate, block);
        e.setRoomBox (room);
        e.setRoomPreset (2);
        e.setAmount (1.0f);
        e.setLowFrequencyAmount (1.0f);
        EXPECT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
        const int total = (int) reflectionRate;
        return run (e, { noise (total, 5), noise (total, 6) }, total, &right, block);
    };

    std::vector<float> expectedRight;
    const auto expected = render (256, expectedRight);
    for (const int block : { 3000, 8192, 16384 })
    {
        SCOPED_TRACE (testing::Message() << "blocks of " << block);
        std::vector<float> right;
        const auto left = render (block, right);
        EXPECT_LT (arv::test::SignalDifference().add (expected, left).add (expectedRight, right).ratio(), 1.0e-4);
    }
}

TEST (EarlyReflectionEngine, SpeakerStaysActiveUntilItsReflectionsHaveArrived)
{
    // A loudspeaker that falls silent counts as active for 31 further blocks, and however short the blocks, for 0.3 s:
    // its longest path (0.2 s) and five time constants of the paths' 20 ms fade. Counted in blocks alone, 32-sample
    // blocks at 48 kHz dropped it after 20 ms, while its reflections were still arriving.
    struct Case
    {
        double rate;
        int block;
        int silentBlocksActive;
    };
    const Case cases[] = {
        { 48000.0, 512, 31 },                           // 31 blocks are 0.33 s: longer than the time
        { 48000.0, 128, 112 },                          // 0.3 s = 14400 samples
        { 48000.0, 32, 449 },   { 192000.0, 512, 112 }, // 57600 samples
        { 192000.0, 32, 1799 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz in blocks of " << c.block);
        EarlyReflectionEngine e;
        e.prepare (c.rate, c.block);
        juce::AudioBuffer<float> feeds (4, c.block);
        feeds.clear();
        feeds.setSample (0, 5, 0.5f);
        feeds.setSample (2, 9, -0.5f);

        EXPECT_TRUE (e.updateActiveSpeakers (feeds, 4, c.block));
        EXPECT_EQ (e.getActiveSpeakerMask(), 0b101u);

        feeds.clear (2, 0, c.block);
        for (int b = 0; b < c.silentBlocksActive; ++b)
        {
            ASSERT_FALSE (e.updateActiveSpeakers (feeds, 4, c.block)) << b;
            ASSERT_EQ (e.getActiveSpeakerMask(), 0b101u) << b;
        }
        EXPECT_TRUE (e.updateActiveSpeakers (feeds, 4, c.block));
        EXPECT_EQ (e.getActiveSpeakerMask(), 0b001u);
    }

    // Speakers beyond the count given, and a feed at -100 dB, are not heard.
    EarlyReflectionEngine e;
    prepareEngine (e);
    juce::AudioBuffer<float> feeds (4, blockSize);
    feeds.clear();
    feeds.setSample (0, 5, 0.5f);
    EXPECT_TRUE (e.updateActiveSpeakers (feeds, 4, blockSize));
    feeds.clear();
    feeds.setSample (3, 0, 1.0f);
    feeds.setSample (1, 0, 0.00001f);
    for (int b = 0; b < 200; ++b)
        e.updateActiveSpeakers (feeds, 3, blockSize);
    EXPECT_EQ (e.getActiveSpeakerMask(), 0b001u); // all silent: the last mask stays
}

TEST (EarlyReflectionEngine, OnlyTheUpperBandWithoutLowAmount)
{
    // With the low amount at 0 the output keeps what lies above the 320 Hz split.
    const auto layout = layoutOf ({ speaker (3, { 0.4f, 2.9f, 1.2f }) });
    const auto levelAt = [&] (float hz, float lowAmount)
    {
        EarlyReflectionEngine e;
        prepareEngine (e, 1.0f, lowAmount);
        EXPECT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
        auto feeds = silence (1, 9600);
        for (size_t i = 0; i < feeds[0].size(); ++i)
            feeds[0][i] = std::sin (6.2831853f * hz * (float) i / (float) reflectionRate);
        const auto out = run (e, feeds, 9600);
        return rms (out, 4800, 9600);
    };

    const auto lowRatio = levelAt (40.0f, 0.0f) / levelAt (40.0f, 1.0f);
    const auto highRatio = levelAt (4000.0f, 0.0f) / levelAt (4000.0f, 1.0f);
    EXPECT_LT (lowRatio, 0.2f);
    EXPECT_GT (highRatio, 0.95f);
}

TEST (EarlyReflectionEngine, RefusesWithoutPreparationOrData)
{
    const auto layout = buildSpeakerLayout (0, ListenerPose {});
    EarlyReflectionEngine e;
    EXPECT_FALSE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    prepareEngine (e);
    EXPECT_FALSE (e.rebuildReflections (HrtfDataset {}, layout, ListenerPose {}, true, true));

    // A listener outside the room finds no path, and with no slot yet there is nothing to install.
    ListenerPose outside;
    outside.position = { 0.0f, 20.0f, 1.2f };
    EXPECT_FALSE (e.rebuildReflections (unitImpulses(), layout, outside, true, true));
    EXPECT_EQ (e.getActiveSlotCount(), 0);
}

TEST (EarlyReflectionEngine, CorruptInputsKeepTheOutputFinite)
{
    EarlyReflectionEngine e;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    e.prepare (std::numeric_limits<double>::quiet_NaN(), blockSize);
    EXPECT_EQ (e.getMaxDelaySamples(), 9600); // 0.2 s at the default 48 kHz
    e.setRoomBox ({ 0, 0, 0, nan, 1, 1 });
    e.setAmount (1.0f);
    e.setAmount (nan);
    e.setLowFrequencyAmount (nan);

    auto layout = buildSpeakerLayout (1, ListenerPose {});
    layout.speakers[0].gain = nan;
    layout.speakers[1].position.x = nan;
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    const float gains[64] { nan, 1.5f, 7.0f };
    e.setSpeakerGains (gains, true);

    std::vector<std::vector<float>> feeds;
    for (int ch = 0; ch < 6; ++ch)
        feeds.push_back (noise (4800, (unsigned) ch + 3));
    const auto out = run (e, feeds, 4800);
    for (auto x : out)
        ASSERT_TRUE (std::isfinite (x));
    EXPECT_GT (rms (out, 2400, 4800), 0.0f);
}

TEST (EarlyReflectionEngine, RebuildsWhileTheAudioThreadRuns)
{
    EarlyReflectionEngine e;
    prepareEngine (e, 2.0f, 0.5f);
    const auto layout = buildSpeakerLayout (2, ListenerPose {});
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    std::atomic<bool> stop { false };
    std::atomic<int> installed { 0 };
    std::thread rebuilder (
        [&]
        {
            for (int i = 0; ! stop.load() && installed.load() < 12; ++i)
            {
                ListenerPose pose;
                pose.position = { 0.2f * (float) (i % 5) - 0.4f, 0.9f - 0.1f * (float) (i % 3), 1.2f };
                pose.orientation = Quaternion::fromAxisAngle ({ 0.0f, 0.0f, 1.0f }, 0.1f * (float) i);
                e.setRoomPreset (i % 4);
                if (e.rebuildReflections (unitImpulses(), layout, pose, i % 2 == 0, true))
                    ++installed;
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });

    juce::AudioBuffer<float> in (8, blockSize), out (2, blockSize);
    for (int ch = 0; ch < 8; ++ch)
        for (int i = 0; i < blockSize; ++i)
            in.setSample (ch, i, std::sin (0.05f * (float) (i + 3 * ch)));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (installed.load() < 12 && std::chrono::steady_clock::now() < deadline)
    {
        out.clear();
        e.updateActiveSpeakers (in, 8, blockSize);
        e.process (in, 8, out, 0, blockSize, 1.0f);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_TRUE (std::isfinite (out.getSample (ch, i)));
    }
    stop = true;
    rebuilder.join();
    EXPECT_EQ (installed.load(), 12);
}

TEST (EarlyReflectionEngine, ResetRestartsSlotsAndTheNextRebuildRematches)
{
    EarlyReflectionEngine e;
    prepareEngine (e);
    const auto layout = layoutOf ({ speaker (3, { 0.4f, 2.9f, 1.2f }) });
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));

    auto feeds = silence (1, settleSamples);
    std::fill (feeds[0].begin(), feeds[0].end(), 1.0f);
    const auto steady = run (e, feeds, settleSamples).back();
    ASSERT_GT (steady, 0.01f);

    // Every slot starts again from silence and fades in.
    e.reset();
    const auto restarted = run (e, feeds, 4800);
    EXPECT_LT (std::abs (restarted[0]), 0.01f * steady);
    EXPECT_NEAR (restarted.back(), steady, 0.01f * steady);

    // The rebuild right after a reset counts as changed, so the throttle window does not hold it back.
    ASSERT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
    run (e, feeds, 2048);
    e.reset();
    EXPECT_TRUE (e.rebuildReflections (unitImpulses(), layout, ListenerPose {}, false, false));
}

TEST (EarlyReflectionEngine, RecoversFromANonFiniteFeedSample)
{
    // The path low-passes, the delay lines, the output split and the cluster convolutions all keep state across
    // blocks; a bad sample in one feed must leave none of it poisoned.
    const auto layout = buildSpeakerLayout (5, ListenerPose {});
    const int length = 24000;
    for (const auto bad : arv::test::badSamples)
    {
        EarlyReflectionEngine engine, reference;
        for (auto* e : { &engine, &reference })
        {
            prepareEngine (*e);
            ASSERT_TRUE (e->rebuildReflections (unitImpulses(), layout, ListenerPose {}, true, true));
        }

        std::vector<std::vector<float>> clean;
        for (int ch = 0; ch < 16; ++ch)
            clean.push_back (noise (length, (unsigned) ch + 31));
        auto poisoned = clean;
        for (auto& feed : poisoned)
            feed[700] = bad;
        for (auto& feed : clean)
            feed[700] = 0.0f;

        std::vector<float> right, expectedRight;
        const auto left = run (engine, poisoned, length, &right);
        const auto expectedLeft = run (reference, clean, length, &expectedRight);
        for (int i = 700 / blockSize * blockSize + blockSize; i < length; ++i)
            ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i])) << bad << " at sample " << i;

        // The reflections lost while the state was cleared are at most 0.2 s long.
        float peak = 0.0f;
        for (int i = length / 2; i < length; ++i)
        {
            peak = std::max (peak, std::abs (expectedLeft[(size_t) i]));
            ASSERT_NEAR (left[(size_t) i], expectedLeft[(size_t) i], 1.0e-5f) << bad << " at sample " << i;
            ASSERT_NEAR (right[(size_t) i], expectedRight[(size_t) i], 1.0e-5f) << bad << " at sample " << i;
        }
        EXPECT_GT (peak, 0.001f) << "the reflections must still sound";
    }
}

TEST (ReflectionPathKernel, EightLanesComputeWhatEachPathComputesAlone)
{
    if (! processorRunsEightLanes())
        GTEST_SKIP() << "this processor does not run the eight-lane kernels";

    // Two octets over 32 samples: each path's row through three low-passes and four weights.
    constexpr int count = 32;
    const float coefficients[3] { 0.023f, 0.089f, 0.31f };
    juce::Random random (9);
    std::vector<std::vector<float>> rows (16, std::vector<float> (count)), outputs (16, std::vector<float> (count));
    std::array<ReflectionPathOctet, 2> octets {};
    for (int o = 0; o < 2; ++o)
        for (int l = 0; l < 8; ++l)
        {
            auto& row = rows[(size_t) (8 * o + l)];
            for (auto& x : row)
                x = random.nextFloat() - 0.5f;
            octets[(size_t) o].sources[l] = row.data();
            octets[(size_t) o].outputs[l] = outputs[(size_t) (8 * o + l)].data();
            for (int p = 0; p < 3; ++p)
                octets[(size_t) o].lowPass[p][l] = random.nextFloat() - 0.5f;
            for (int w = 0; w < 4; ++w)
                octets[(size_t) o].weights[w][l] = 2.0f * random.nextFloat() - 1.0f;
        }
    const auto before = octets;

    shapeReflectionPathsEightLanes (octets.data(), 2, count, coefficients);

    for (int o = 0; o < 2; ++o)
        for (int l = 0; l < 8; ++l)
        {
            const auto& in = before[(size_t) o];
            float lp[3] { in.lowPass[0][l], in.lowPass[1][l], in.lowPass[2][l] };
            for (int j = 0; j < count; ++j)
            {
                const float x = in.sources[l][j];
                for (int p = 0; p < 3; ++p)
                    lp[p] += (x - lp[p]) * coefficients[p];
                const float y = in.weights[0][l] * lp[0] + in.weights[1][l] * lp[1] + in.weights[2][l] * lp[2] + in.weights[3][l] * x;
                ASSERT_EQ (outputs[(size_t) (8 * o + l)][(size_t) j], y) << "octet " << o << ", path " << l << ", sample " << j;
            }
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ (octets[(size_t) o].lowPass[p][l], lp[p]) << "octet " << o << ", path " << l << ", low-pass " << p;
        }
}

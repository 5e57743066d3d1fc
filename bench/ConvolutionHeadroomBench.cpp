// Real-time headroom of the HRTF convolution, at 48 kHz, blocks of 64, 128 and 512.
//
// - ZitaFloor: zita-convolver doing 40 sources x 2 ears (16 loudspeakers, 16 reflection clusters, 8 reverb
//   directions) of responses as long as the built-in set's, one partition size equal to the block (so no added
//   latency), each input transformed once for both ears: the floor our convolution is held to.
// - EngineFloorLoad: our partitioned convolution doing exactly that load.
// - ProcessBlock_Room / _Direct: the whole audio callback on the 9.1.6 layout (16 inputs), every room path on, and
//   the direct path only. The floor runs beside it, 32 blocks of it after every 32 of ours on the same thread, and
//   "x_floor" is the ratio of the two CPU times: both see the same machine at the same moment, so the figure holds
//   while other work comes and goes; "x_floor_median_turn" is the median of the turns' ratios, which a burst of other
//   work on one side of a turn does not move.
// - RoomModeGlide: the callback's worst block while the room-mode amount and maximum frequency glide (new values
//   every block, as automation or a dragged knob gives them) against its usual block when they stand still.
// - PoseUpdate: one head-pose application (direct set, reflection clusters, reverb field), CPU time of the
//   installing thread, while the audio keeps running between updates.
// - PacedHeadTurn: six seconds rendered in real time, the head turning with a new pose every 1/30 s that reaches the
//   processor through a pose-update thread, counting blocks whose processing took longer than the block lasts, the
//   poses heard (every set a pose installed fully faded in) and the time from a pose's arrival to the end of the
//   block in which it was fully heard. Blocks over budget in their own CPU time are counted in all, and among the
//   blocks that took a new set or faded one in ("switching"); on a virtual machine a block's CPU time also holds
//   whatever time the host took the core away, which shows as rare blocks far above the rest in either kind.
//   "over_budget_own_work" counts the blocks still over budget once the time the thread was charged without running
//   is taken off, as a timer signal sampling the thread finds it (the least of it: the figure never hides work the
//   block did). Half a period after each block the same thread does a fixed amount of arithmetic that costs about an
//   ordinary block ("control_*"): only the machine can put it over budget, so its count beside the blocks' tells how
//   often the machine alone did that in the same run; "control_over_budget_own_work" above 0 means stalls the
//   sampling could not see, which then count as work in the blocks as well.
//
// "cpu_s_per_s" is CPU seconds per second of audio. ZitaFloor and EngineFloorLoad give "x_floor" against ZitaFloor's
// figure for the same block size measured earlier in the same run; the callback benchmarks measure their own floor.
// Figures taken while the machine does other work are only comparable within one run: other processes on the same
// core and in the shared caches raise the CPU time of both ours and the floor's by up to half between runs, and FFTW
// times its plans when a process first asks for a size, so the transforms' cost differs a little from one process to
// the next.

#include "AurivaleAudioProcessor.h"
#include "ChargedStallWitness.h"
#include "SettledProcessorRig.h"
#include "engine/HrirFilterSet.h"
#include "engine/PartitionedConvolutionEngine.h"
#include "engine/PartitionedFilterSet.h"
#include "engine/SofaLoader.h"
#include "engine/SpeakerLayout.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <zita-convolver.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace arv::bench;

namespace
{
constexpr int floorSources = 40;

/**
    The response length the engine convolves: the built-in set it loads, at this rate, interpolated for the 9.1.6
    loudspeakers and prepared as the renderer prepares it (the interaural low-cut may lengthen a response, the onset
    delay goes in front of it); the longest of them.
*/
int floorTaps()
{
    static const int taps = []
    {
        const auto dataset = arv::SofaLoader().loadBuiltIn (sampleRate).dataset;
        if (dataset == nullptr)
            return 0;
        int longest = 0;
        for (const auto& speaker : arv::buildSpeakerLayout (nineOneSixLayout, arv::ListenerPose {}).speakers)
        {
            auto pair = arv::interpolateHrir (*dataset, speaker.azimuthRad, speaker.elevationRad);
            pair.highPassInterauralDifference (sampleRate);
            longest = std::max ({ longest, arv::makeDelayedImpulse (pair.left, pair.delayLeft, sampleRate).getNumSamples(),
                                  arv::makeDelayedImpulse (pair.right, pair.delayRight, sampleRate).getNumSamples() });
        }
        return longest;
    }();
    return taps;
}

double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

double threadCpu() { return cpuSeconds (CLOCK_THREAD_CPUTIME_ID); }
double processCpu() { return cpuSeconds (CLOCK_PROCESS_CPUTIME_ID); }

std::map<int, double>& floorBySize()
{
    static std::map<int, double> figures;
    return figures;
}

void reportLoad (benchmark::State& state, double cpu, int blockSize)
{
    const double audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    const double perSecond = audioSeconds > 0.0 ? cpu / audioSeconds : 0.0;
    state.counters["cpu_s_per_s"] = perSecond;
    const auto found = floorBySize().find (blockSize);
    if (found != floorBySize().end() && found->second > 0.0)
        state.counters["x_floor"] = perSecond / found->second;
}

std::vector<float> noise (size_t length, unsigned seed, float level)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-level, level);
    std::vector<float> v (length);
    for (auto& x : v)
        x = uniform (random);
    return v;
}

std::vector<std::vector<float>> floorResponses()
{
    std::vector<std::vector<float>> h;
    for (int i = 0; i < 2 * floorSources; ++i)
    {
        auto r = noise ((size_t) floorTaps(), 100u + (unsigned) i, 1.0f);
        for (int n = 0; n < floorTaps(); ++n)
            r[(size_t) n] *= std::exp (-(float) n / 80.0f);
        h.push_back (std::move (r));
    }
    return h;
}

/** zita-convolver doing the floor load, one block per call. */
class ZitaFloor
{
public:
    explicit ZitaFloor (int blockSizeToUse)
        : blockSize (blockSizeToUse)
        , input (noise ((size_t) floorSources * (size_t) blockSizeToUse, 1, 0.3f))
    {
        auto responses = floorResponses();
        if (floorTaps() < 1 || convolver.configure (floorSources, 2, (unsigned) floorTaps(), (unsigned) blockSize, (unsigned) blockSize,
                                                    (unsigned) blockSize, 0.0f) != 0)
            return;
        for (int i = 0; i < floorSources; ++i)
            for (int ear = 0; ear < 2; ++ear)
                convolver.impdata_create ((unsigned) i, (unsigned) ear, 1, responses[(size_t) (2 * i + ear)].data(), 0, floorTaps());
        ready = convolver.start_process (0, SCHED_OTHER) == 0;
    }

    ~ZitaFloor()
    {
        if (! ready)
            return;
        convolver.stop_process();
        while (! convolver.check_stop())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        convolver.cleanup();
    }

    bool isReady() const { return ready; }

    void processBlock()
    {
        for (int i = 0; i < floorSources; ++i)
            std::copy_n (input.data() + (size_t) i * (size_t) blockSize, blockSize, convolver.inpdata ((unsigned) i));
        convolver.process (false);
        benchmark::DoNotOptimize (convolver.outdata (0)[0]);
    }

private:
    Convproc convolver;
    int blockSize;
    std::vector<float> input;
    bool ready = false;
};

void BM_ZitaFloor (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    ZitaFloor floor (blockSize);
    if (! floor.isReady())
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }

    // Process CPU time: it would include any helper thread zita ran (with one partition size it runs none).
    const double start = processCpu();
    for (auto _ : state)
        floor.processBlock();
    const double cpu = processCpu() - start;

    const double audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    floorBySize()[blockSize] = audioSeconds > 0.0 ? cpu / audioSeconds : 0.0;
    reportLoad (state, cpu, blockSize);
    state.counters["taps"] = floorTaps();
}

void BM_EngineFloorLoad (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    const auto responses = floorResponses();
    const auto input = noise ((size_t) floorSources * (size_t) blockSize, 1, 0.3f);

    arv::PartitionedConvolutionEngine engine;
    engine.prepare (arv::PartitionedConvolutionEngine::choosePartitioning (blockSize, sampleRate), floorSources);
    arv::PartitionedFilterSet set;
    std::vector<arv::PartitionedFilterSet::SourceImpulses> sources;
    for (int i = 0; i < floorSources; ++i)
        sources.push_back ({ responses[(size_t) (2 * i)].data(), floorTaps(), responses[(size_t) (2 * i + 1)].data(), floorTaps(), 1.0f });
    set.build (engine, sources);

    std::vector<const float*> inputs;
    for (int i = 0; i < floorSources; ++i)
        inputs.push_back (input.data() + (size_t) i * (size_t) blockSize);
    std::vector<float> left ((size_t) blockSize), right ((size_t) blockSize);

    const double start = threadCpu();
    for (auto _ : state)
    {
        engine.analyse (inputs.data(), floorSources, blockSize);
        set.render (engine, nullptr, left.data(), right.data());
        engine.advance();
        benchmark::DoNotOptimize (left[0]);
    }
    reportLoad (state, threadCpu() - start, blockSize);
}

void processBlockBench (benchmark::State& state, bool roomPaths)
{
    const int blockSize = (int) state.range (0);
    auto rig = settledRigOrSkip (state, blockSize, roomPaths);
    if (! rig.has_value())
        return;
    auto& p = rig->processor;
    const auto& input = rig->input;
    auto& buffer = rig->buffer;
    auto& midi = rig->midi;
    ZitaFloor floor (blockSize);
    if (! floor.isReady())
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }

    // Ours and the floor take turns in runs of 32 blocks: long enough that each finds its own data in the caches
    // again, short enough that both see the machine in the same state.
    constexpr int run = 32;
    double ours = 0.0, theirs = 0.0, oursThisTurn = 0.0;
    std::vector<double> turnRatios;
    std::int64_t blocks = 0, floorBlocks = 0;
    for (auto _ : state)
    {
        const double start = threadCpu();
        buffer.makeCopyOf (input, true);
        p->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
        const double spent = threadCpu() - start;
        state.SetIterationTime (spent);
        ours += spent;
        oursThisTurn += spent;

        if (++blocks % run == 0)
        {
            const double floorStart = threadCpu();
            for (int i = 0; i < run; ++i)
                floor.processBlock();
            const double floorSpent = threadCpu() - floorStart;
            theirs += floorSpent;
            floorBlocks += run;
            if (floorSpent > 0.0)
                turnRatios.push_back (oursThisTurn / floorSpent);
            oursThisTurn = 0.0;
        }
    }

    const double audioSeconds = (double) blocks * blockSize / sampleRate;
    const double floorSeconds = (double) floorBlocks * blockSize / sampleRate;
    if (audioSeconds <= 0.0)
        return;
    state.counters["cpu_s_per_s"] = ours / audioSeconds;
    state.counters["ns_per_sample"] = 1.0e9 * ours / ((double) blocks * blockSize);
    if (floorSeconds > 0.0 && theirs > 0.0)
    {
        state.counters["floor_cpu_s_per_s"] = theirs / floorSeconds;
        state.counters["x_floor"] = (ours / audioSeconds) / (theirs / floorSeconds);
    }
    // Each turn's ratio, the two sides having run as many blocks; a burst of other work that lands on one side of a
    // turn moves the median no further than one turn.
    if (! turnRatios.empty())
    {
        std::nth_element (turnRatios.begin(), turnRatios.begin() + (std::ptrdiff_t) (turnRatios.size() / 2), turnRatios.end());
        state.counters["x_floor_median_turn"] = turnRatios[turnRatios.size() / 2];
    }
}

void BM_ProcessBlock_Room (benchmark::State& state) { processBlockBench (state, true); }
void BM_ProcessBlock_Direct (benchmark::State& state) { processBlockBench (state, false); }

/**
    One pass of blocks, each block's CPU time kept in `least` as the least of the passes so far: a block counts as
    costly only when its own work is, not when the machine happened to be busy with something else. `prepare` runs
    before the pass, `beforeBlock` before each block.
*/
void keepLeastBlockTimes (AurivaleAudioProcessor& p, int blockSize, std::vector<double>& least, const std::function<void()>& prepare,
                          const std::function<void (int)>& beforeBlock)
{
    const auto input = makeNoise (blockSize, 5);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    prepare();
    for (size_t b = 0; b < least.size(); ++b)
    {
        beforeBlock ((int) b);
        buffer.makeCopyOf (input, true);
        const double start = threadCpu();
        p.processBlock (buffer, midi);
        least[b] = std::min (least[b], threadCpu() - start);
    }
}

void BM_RoomModeGlide (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    auto rig = settledRigOrSkip (state, blockSize, true);
    if (! rig.has_value())
        return;
    auto& p = rig->processor;
    const auto& input = rig->input;
    auto& buffer = rig->buffer;
    auto& midi = rig->midi;
    const int second = (int) (sampleRate / blockSize);
    const auto settle = [&]
    {
        for (int b = 0; b < 2 * second; ++b)
        {
            buffer.makeCopyOf (input, true);
            p->processBlock (buffer, midi);
        }
    };
    const auto startValues = [&]
    {
        setParameter (*p, "roomModesAmount", 30.0f);
        setParameter (*p, "roomModesMaximumFrequency", 300.0f);
        settle();
    };

    // One second each way: the amount from 30 to 100 %, the maximum frequency from 300 down to 60 Hz (so both
    // reverb bands it reaches move), and back.
    const auto glide = [&] (int b)
    {
        const float x = b < second ? (float) b / (float) second : 2.0f - (float) b / (float) second;
        setParameter (*p, "roomModesAmount", 30.0f + 70.0f * x);
        setParameter (*p, "roomModesMaximumFrequency", 300.0f - 240.0f * x);
    };

    // The least of five passes: on a shared core any single block can find its caches emptied by another process.
    constexpr int passes = 5;
    for (auto _ : state)
    {
        // Steady and gliding passes take turns, so that both see the machine in the same state.
        std::vector<double> steady ((size_t) (2 * second), 1.0e9), gliding ((size_t) (2 * second), 1.0e9);
        for (int pass = 0; pass < passes; ++pass)
        {
            keepLeastBlockTimes (*p, blockSize, steady, startValues, [] (int) {});
            keepLeastBlockTimes (*p, blockSize, gliding, startValues, glide);
        }

        auto sortedSteady = steady;
        std::sort (sortedSteady.begin(), sortedSteady.end());
        const double usual = sortedSteady[sortedSteady.size() / 2];
        const double worst = *std::max_element (gliding.begin(), gliding.end());
        auto sortedGlide = gliding;
        std::sort (sortedGlide.begin(), sortedGlide.end());

        state.SetIterationTime (worst);
        state.counters["steady_median_us"] = 1.0e6 * usual;
        state.counters["steady_max_us"] = 1.0e6 * sortedSteady.back();
        state.counters["glide_median_us"] = 1.0e6 * sortedGlide[sortedGlide.size() / 2];
        state.counters["glide_max_us"] = 1.0e6 * worst;
        state.counters["worst_x_steady"] = usual > 0.0 ? worst / usual : 0.0;
    }
}

arv::HeadPoseAngles turnedPose (double seconds)
{
    arv::HeadPoseAngles pose;
    // A steady look from side to side, 60 degrees each way every four seconds.
    pose.yaw = 1.0472f * (float) std::sin (2.0 * 3.14159265358979 * seconds / 4.0);
    pose.pitch = 0.1f * (float) std::sin (2.0 * 3.14159265358979 * seconds / 3.0);
    pose.valid = true;
    pose.confidence = 1.0f;
    pose.timestamp = seconds;
    return pose;
}

void BM_PoseUpdate (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    auto rig = settledRigOrSkip (state, blockSize, true);
    if (! rig.has_value())
        return;
    auto& p = rig->processor;
    const auto& input = rig->input;
    auto& buffer = rig->buffer;
    auto& midi = rig->midi;
    std::vector<double> costs;
    int poseIndex = 0;
    for (auto _ : state)
    {
        // Until the previous update has crossfaded in, a pose is refused; the audio runs meanwhile.
        double cost = 0.0;
        for (int attempt = 0; attempt < 10000; ++attempt)
        {
            const double start = threadCpu();
            const bool applied = p->applyHeadPose (turnedPose (0.1 * ++poseIndex));
            const double spent = threadCpu() - start;
            if (applied)
            {
                cost = spent;
                break;
            }
            buffer.makeCopyOf (input, true);
            p->processBlock (buffer, midi);
        }
        state.SetIterationTime (cost);
        costs.push_back (cost);

        // Let the update play in before the next one.
        for (int i = 0; i < (int) (0.05 * sampleRate) / blockSize + 1; ++i)
        {
            buffer.makeCopyOf (input, true);
            p->processBlock (buffer, midi);
        }
    }
    std::sort (costs.begin(), costs.end());
    if (! costs.empty())
    {
        state.counters["median_ms"] = 1000.0 * costs[costs.size() / 2];
        state.counters["max_ms"] = 1000.0 * costs.back();
    }
}

/** One pose the paced head turn had applied: when it reached the pose-update thread, and the serials of the sets
    it installed in the three renderers (direct sound, reflection clusters, reverb field). */
struct AppliedPose
{
    double arrivalMs = 0.0;
    std::array<std::uint64_t, 3> sets {};
};

/** When each renderer's sets were first fully heard: (serial, index of the block in which that happened). */
using HeardSets = std::array<std::vector<std::pair<std::uint64_t, int>>, 3>;

/** Poses heard and their arrival-to-heard times in milliseconds. A pose counts as heard once every set it installed has
    been fully heard; it is heard at the end of the block in which the last of them finished its crossfade. */
std::vector<double> heardLatencies (const std::vector<AppliedPose>& applied, const HeardSets& heard, double firstBlockMs, double periodMs)
{
    std::vector<double> latencies;
    for (const auto& pose : applied)
    {
        int lastBlock = -1;
        for (size_t r = 0; r < heard.size() && lastBlock != -2; ++r)
        {
            const auto found = std::find_if (heard[r].begin(), heard[r].end(), [&] (const auto& h) { return h.first == pose.sets[r]; });
            lastBlock = found == heard[r].end() ? -2 : std::max (lastBlock, found->second);
        }
        if (lastBlock >= 0)
            latencies.push_back (firstBlockMs + (lastBlock + 1) * periodMs - pose.arrivalMs);
    }
    std::sort (latencies.begin(), latencies.end());
    return latencies;
}

/** A fixed amount of arithmetic, the same every call: a chain of dependent multiply-adds that touches no memory. */
double fixedWork (int rounds)
{
    double x = 1.0;
    for (int i = 0; i < rounds; ++i)
    {
        x = x * 1.0000001 + 1.0e-9;
        benchmark::DoNotOptimize (x);
    }
    return x;
}

/** Rounds of fixedWork that take about as much CPU time as an ordinary paced block of p. */
int controlRoundsLikeABlock (AurivaleAudioProcessor& p, juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& input,
                             double period)
{
    juce::MidiBuffer midi;
    std::vector<double> blockCpu;
    const auto begin = std::chrono::steady_clock::now();
    for (int b = 0; b < 64; ++b)
    {
        std::this_thread::sleep_until (
            begin + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (b * period)));
        const double cpu0 = threadCpu();
        buffer.makeCopyOf (input, true);
        p.processBlock (buffer, midi);
        blockCpu.push_back (threadCpu() - cpu0);
    }

    constexpr int probeRounds = 1 << 16;
    std::vector<double> probeCpu;
    for (int i = 0; i < 9; ++i)
    {
        const double cpu0 = threadCpu();
        fixedWork (probeRounds);
        probeCpu.push_back (threadCpu() - cpu0);
    }
    const auto median = [] (std::vector<double>& v)
    {
        std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double perRound = median (probeCpu) / probeRounds;
    return perRound > 0.0 ? std::max (1, (int) (median (blockCpu) / perRound)) : probeRounds;
}

void BM_PacedHeadTurn (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    auto rig = settledRigOrSkip (state, blockSize, true);
    if (! rig.has_value())
        return;
    auto& p = rig->processor;
    const auto& input = rig->input;
    auto& buffer = rig->buffer;
    auto& midi = rig->midi;
    const double period = blockSize / sampleRate;
    constexpr double runSeconds = 6.0;
    const int blocks = (int) (runSeconds / period);

    ChargedStallWitness witness (period / 4.0);
    if (! witness.works())
    {
        state.SkipWithError ("no per-thread timer signal to tell a block's own work from time it did not run");
        return;
    }
    const int controlRounds = controlRoundsLikeABlock (*p, buffer, input, period);

    for (auto _ : state)
    {
        // The poses take the road a tracked head's poses take: published into a record as the tracking thread does,
        // picked up by a pose-update thread with the processor's pacing and retries, applied by the processor.
        arv::HeadPoseRecord tracker;
        std::mutex appliedLock;
        std::vector<AppliedPose> applied;
        applied.reserve (1000);
        arv::HrtfPoseUpdateController poseUpdates (tracker,
                                                   [&] (const arv::HeadPoseAngles& pose)
                                                   {
                                                       if (! p->applyHeadPose (pose))
                                                           return false;
                                                       const auto sets = p->getHrtfSetSerials().installed;
                                                       const std::lock_guard<std::mutex> lock (appliedLock);
                                                       applied.push_back ({ pose.timestamp * 1000.0, sets });
                                                       return true;
                                                   });
        poseUpdates.start();

        using clock = std::chrono::steady_clock;
        const auto begin = clock::now();
        const double beginMs = juce::Time::getMillisecondCounterHiRes();

        std::atomic<bool> stop { false };
        std::atomic<int> offered { 0 };
        std::thread poses (
            [&]
            {
                auto next = begin;
                while (! stop.load())
                {
                    next += std::chrono::microseconds (33333);
                    std::this_thread::sleep_until (next);
                    auto pose = turnedPose (std::chrono::duration<double> (clock::now() - begin).count());
                    pose.timestamp = juce::Time::getMillisecondCounterHiRes() * 0.001;
                    tracker.publish (pose);
                    offered.fetch_add (1);
                }
            });

        std::vector<double> load;
        load.reserve ((size_t) blocks);
        HeardSets heard;
        for (auto& h : heard)
            h.reserve ((size_t) blocks);
        auto lastHeard = p->getHrtfSetSerials().heard;
        int over = 0;
        int overInCpu = 0;
        int overInOwnWork = 0;
        int stalledBlocks = 0;
        double maxOwnWork = 0.0;
        int controlOverInCpu = 0;
        int controlOverInOwnWork = 0;
        double controlMaxCpu = 0.0;
        int overInCpuSwitching = 0;
        int switchingBlocks = 0;
        double maxCpu = 0.0;
        double maxCpuSwitching = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until (begin +
                                           std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (b * period)));
            const auto before = p->getHrtfSetSerials();
            witness.begin();
            const auto t0 = clock::now();
            buffer.makeCopyOf (input, true);
            p->processBlock (buffer, midi);
            const double took = std::chrono::duration<double> (clock::now() - t0).count();
            // On a shared machine a block can also be late because the thread was not scheduled; its own CPU time
            // tells the renderer's cost apart from that, and that time less what the thread was charged without
            // running is the work it did.
            const auto measured = witness.end();
            const double cpu = measured.cpuSeconds;
            const double stalled = measured.stalledSeconds;
            const double ownWork = cpu - stalled;
            overInOwnWork += ownWork > period ? 1 : 0;
            stalledBlocks += stalled > 0.0 ? 1 : 0;
            maxOwnWork = std::max (maxOwnWork, ownWork);
            load.push_back (took / period);
            if (took > period)
                ++over;

            // A block that took a new set or faded one in: where the head turn itself costs the audio thread.
            const auto after = p->getHrtfSetSerials();
            const bool switching = before.installed != before.heard || after.installed != after.heard;
            maxCpu = std::max (maxCpu, cpu);
            overInCpu += cpu > period ? 1 : 0;
            if (switching)
            {
                ++switchingBlocks;
                maxCpuSwitching = std::max (maxCpuSwitching, cpu);
                overInCpuSwitching += cpu > period ? 1 : 0;
            }

            const auto& nowHeard = after.heard;
            for (size_t r = 0; r < heard.size(); ++r)
                if (nowHeard[r] != lastHeard[r])
                    heard[r].push_back ({ nowHeard[r], b });
            lastHeard = nowHeard;

            // Half a period later, on the same thread and core, the same CPU time of arithmetic that never changes:
            // whatever puts it over the period is the machine's, and the witness must find all of it.
            std::this_thread::sleep_until (
                begin + std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> ((b + 0.5) * period)));
            witness.begin();
            benchmark::DoNotOptimize (fixedWork (controlRounds));
            const auto control = witness.end();
            const double controlCpu = control.cpuSeconds;
            const double controlStalled = control.stalledSeconds;
            controlMaxCpu = std::max (controlMaxCpu, controlCpu);
            controlOverInCpu += controlCpu > period ? 1 : 0;
            controlOverInOwnWork += controlCpu - controlStalled > period ? 1 : 0;
        }
        stop.store (true);
        poses.join();
        poseUpdates.stop();

        std::vector<AppliedPose> turned;
        {
            const std::lock_guard<std::mutex> lock (appliedLock);
            // The pose-update thread's first pass offers the record's initial all-zero pose; only the turn counts.
            std::copy_if (applied.begin(), applied.end(), std::back_inserter (turned),
                          [&] (const AppliedPose& a) { return a.arrivalMs >= beginMs; });
        }
        const auto latencies = heardLatencies (turned, heard, beginMs, 1000.0 * period);
        const auto percentile = [&] (double q)
        { return latencies.empty() ? 0.0 : latencies[(size_t) std::ceil (q * (double) (latencies.size() - 1))]; };

        std::sort (load.begin(), load.end());
        state.counters["blocks"] = blocks;
        state.counters["over_budget"] = over;
        state.counters["over_budget_cpu"] = overInCpu;
        state.counters["p99_of_period"] = load[(size_t) (0.99 * (double) (load.size() - 1))];
        state.counters["max_of_period"] = load.back();
        state.counters["max_cpu_of_period"] = maxCpu / period;
        state.counters["switching_blocks"] = switchingBlocks;
        state.counters["over_budget_cpu_switching"] = overInCpuSwitching;
        state.counters["max_cpu_switching_of_period"] = maxCpuSwitching / period;
        state.counters["over_budget_own_work"] = overInOwnWork;
        state.counters["max_own_work_of_period"] = maxOwnWork / period;
        state.counters["blocks_charged_while_not_running"] = stalledBlocks;
        state.counters["control_over_budget_cpu"] = controlOverInCpu;
        state.counters["control_over_budget_own_work"] = controlOverInOwnWork;
        state.counters["control_max_cpu_of_period"] = controlMaxCpu / period;
        state.counters["poses_offered_per_s"] = offered.load() / runSeconds;
        state.counters["poses_applied_per_s"] = (double) turned.size() / runSeconds;
        state.counters["poses_heard_per_s"] = (double) latencies.size() / runSeconds;
        state.counters["heard_p50_ms"] = percentile (0.5);
        state.counters["heard_p95_ms"] = percentile (0.95);
        state.counters["heard_max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    }
}
} // namespace

BENCHMARK (BM_ZitaFloor)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_EngineFloorLoad)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlock_Room)->Arg (64)->Arg (128)->Arg (512)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlock_Direct)->Arg (64)->Arg (128)->Arg (512)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_RoomModeGlide)->Arg (64)->Arg (128)->Arg (512)->Iterations (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PoseUpdate)->Arg (64)->Arg (128)->Arg (512)->Iterations (40)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PacedHeadTurn)->Arg (64)->Arg (128)->Arg (512)->Iterations (1)->UseRealTime()->Unit (benchmark::kSecond);

int main (int argc, char** argv) { return runBenchmarksWithMessageManager (argc, argv); }

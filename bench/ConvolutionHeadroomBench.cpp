// Real-time headroom of the HRTF convolution, at 48 kHz, blocks of 64, 128 and 512.
//
// - ZitaFloor: zita-convolver doing 40 sources x 2 ears of 558-tap responses, one partition size equal to the block
//   (so no added latency), each input transformed once for both ears: the floor our convolution is held to.
// - EngineFloorLoad: our partitioned convolution doing exactly that load.
// - ProcessBlock_Room / _Direct: the whole audio callback on the 9.1.6 layout (16 inputs), every room path on, and
//   the direct path only.
// - PoseUpdate: one head-pose application (direct set, reflection clusters, reverb field), CPU time of the
//   installing thread, while the audio keeps running between updates.
// - PacedHeadTurn: six seconds rendered in real time, the head turning with a new pose every 1/30 s that reaches the
//   processor through a pose-update thread, counting blocks whose processing took longer than the block lasts, the
//   poses heard (every set a pose installed fully faded in) and the time from a pose's arrival to the end of the
//   block in which it was fully heard. Blocks over budget in their own CPU time are counted in all, and among the
//   blocks that took a new set or faded one in ("switching"); on a virtual machine a block's CPU time also holds
//   whatever time the host took the core away, which shows as rare blocks far above the rest in either kind.
//
// "cpu_s_per_s" is CPU seconds per second of audio; "x_floor" divides it by ZitaFloor's figure for the same block
// size measured earlier in the same run, so run the whole program (or at least ZitaFloor first). Figures taken while
// the machine does other work are only comparable within one run.

#include "AurivaleAudioProcessor.h"
#include "engine/PartitionedConvolutionEngine.h"
#include "engine/PartitionedFilterSet.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <zita-convolver.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int floorSources = 40;
constexpr int floorTaps = 558;
constexpr int numInputs = 16;
constexpr int nineOneSixLayout = 5;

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
        auto r = noise (floorTaps, 100u + (unsigned) i, 1.0f);
        for (int n = 0; n < floorTaps; ++n)
            r[(size_t) n] *= std::exp (-(float) n / 80.0f);
        h.push_back (std::move (r));
    }
    return h;
}

void BM_ZitaFloor (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    auto responses = floorResponses();
    const auto input = noise ((size_t) floorSources * (size_t) blockSize, 1, 0.3f);

    Convproc convolver;
    if (convolver.configure (floorSources, 2, floorTaps, (unsigned) blockSize, (unsigned) blockSize, (unsigned) blockSize, 0.0f) != 0)
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }
    for (int i = 0; i < floorSources; ++i)
        for (int ear = 0; ear < 2; ++ear)
            convolver.impdata_create ((unsigned) i, (unsigned) ear, 1, responses[(size_t) (2 * i + ear)].data(), 0, floorTaps);
    convolver.start_process (0, SCHED_OTHER);

    // Process CPU time: it would include any helper thread zita ran (with one partition size it runs none).
    const double start = processCpu();
    for (auto _ : state)
    {
        for (int i = 0; i < floorSources; ++i)
            std::copy_n (input.data() + (size_t) i * (size_t) blockSize, blockSize, convolver.inpdata ((unsigned) i));
        convolver.process (false);
        benchmark::DoNotOptimize (convolver.outdata (0)[0]);
    }
    const double cpu = processCpu() - start;

    convolver.stop_process();
    while (! convolver.check_stop())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    convolver.cleanup();

    const double audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    floorBySize()[blockSize] = audioSeconds > 0.0 ? cpu / audioSeconds : 0.0;
    reportLoad (state, cpu, blockSize);
}

void BM_EngineFloorLoad (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    const auto responses = floorResponses();
    const auto input = noise ((size_t) floorSources * (size_t) blockSize, 1, 0.3f);

    arv::PartitionedConvolutionEngine engine;
    engine.prepare (blockSize, floorSources);
    arv::PartitionedFilterSet set;
    std::vector<arv::PartitionedFilterSet::SourceImpulses> sources;
    for (int i = 0; i < floorSources; ++i)
        sources.push_back ({ responses[(size_t) (2 * i)].data(), floorTaps, responses[(size_t) (2 * i + 1)].data(), floorTaps, 1.0f });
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

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (condition())
            return true;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return condition();
}

void setParameter (AurivaleAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

juce::AudioBuffer<float> makeNoise (int numSamples, int seed)
{
    juce::AudioBuffer<float> buffer (numInputs, numSamples);
    juce::Random random (seed);
    for (int c = 0; c < numInputs; ++c)
        for (int n = 0; n < numSamples; ++n)
            buffer.setSample (c, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));
    return buffer;
}

/** A processor on the 9.1.6 layout that has played the built-in set for two seconds, every rebuild landed. */
std::unique_ptr<AurivaleAudioProcessor> makeSettledProcessor (int blockSize, bool roomPaths)
{
    auto p = std::make_unique<AurivaleAudioProcessor>();
    p->setSpeakerLayout (nineOneSixLayout);
    if (! roomPaths)
    {
        setParameter (*p, "reflectionMixAmount", 0.0f);
        setParameter (*p, "earlyReflectionsAmount", 0.0f);
        setParameter (*p, "virtualReverbAmount", 0.0f);
        setParameter (*p, "roomModesAmount", 0.0f);
    }
    p->prepareToPlay (sampleRate, blockSize);

    const auto input = makeNoise (blockSize, 3);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    const auto render = [&]
    {
        buffer.makeCopyOf (input, true);
        p->processBlock (buffer, midi);
    };

    if (! pumpUntil (
            [&]
            {
                render();
                return p->getHrtfStatusText() == "Ready: built-in HRTF";
            },
            30000) ||
        p->getSpeakerLayout().speakers.size() != 16)
        return nullptr;

    for (int i = 0; i < (int) (2.0 * sampleRate) / blockSize; ++i)
    {
        render();
        if (i % 16 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return p;
}

void processBlockBench (benchmark::State& state, bool roomPaths)
{
    const int blockSize = (int) state.range (0);
    auto p = makeSettledProcessor (blockSize, roomPaths);
    if (p == nullptr)
    {
        state.SkipWithError ("the built-in HRTF set did not become ready on the 9.1.6 layout");
        return;
    }

    const auto input = makeNoise (blockSize, 5);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    const double start = threadCpu();
    for (auto _ : state)
    {
        buffer.makeCopyOf (input, true);
        p->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    reportLoad (state, threadCpu() - start, blockSize);
}

void BM_ProcessBlock_Room (benchmark::State& state) { processBlockBench (state, true); }
void BM_ProcessBlock_Direct (benchmark::State& state) { processBlockBench (state, false); }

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
    auto p = makeSettledProcessor (blockSize, true);
    if (p == nullptr)
    {
        state.SkipWithError ("the built-in HRTF set did not become ready on the 9.1.6 layout");
        return;
    }

    const auto input = makeNoise (blockSize, 5);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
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

void BM_PacedHeadTurn (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    auto p = makeSettledProcessor (blockSize, true);
    if (p == nullptr)
    {
        state.SkipWithError ("the built-in HRTF set did not become ready on the 9.1.6 layout");
        return;
    }

    const auto input = makeNoise (blockSize, 5);
    juce::AudioBuffer<float> buffer (numInputs, blockSize);
    juce::MidiBuffer midi;
    const double period = blockSize / sampleRate;
    constexpr double runSeconds = 6.0;
    const int blocks = (int) (runSeconds / period);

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
        int overInCpuSwitching = 0;
        int switchingBlocks = 0;
        double maxCpu = 0.0;
        double maxCpuSwitching = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until (begin +
                                           std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (b * period)));
            const auto before = p->getHrtfSetSerials();
            const auto t0 = clock::now();
            const double cpu0 = threadCpu();
            buffer.makeCopyOf (input, true);
            p->processBlock (buffer, midi);
            const double took = std::chrono::duration<double> (clock::now() - t0).count();
            // On a shared machine a block can also be late because the thread was not scheduled; its own CPU time
            // tells the renderer's cost apart from that.
            const double cpu = threadCpu() - cpu0;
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
BENCHMARK (BM_ProcessBlock_Room)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlock_Direct)->Arg (64)->Arg (128)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PoseUpdate)->Arg (64)->Arg (128)->Arg (512)->Iterations (40)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PacedHeadTurn)->Arg (64)->Arg (128)->Arg (512)->Iterations (1)->UseRealTime()->Unit (benchmark::kSecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

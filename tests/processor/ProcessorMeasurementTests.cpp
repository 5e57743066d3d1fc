// Figures measured through the whole processor: the late reverb's decay per octave for each room, and how long a head
// turn takes to be heard. Each test prints its table so the figures can be quoted.

#include "ProcessorTestSupport.h"
#include "engine/RoomMaterials.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{

/** Renders silence until the built-in set plays, then a little longer so the pose rebuild and room-model updates
    that follow the install have landed and crossfaded. */
bool readyThenHalfASecond (AurivaleAudioProcessor& p, int block)
{
    const bool ready = playSilenceUntil (
        p, [&] { return p.getHrtfStatusText() == "Ready: built-in HRTF"; }, block, 10000);
    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);
    // 0.5 s of audio at a block per message-loop turn: the room-model thread and the pose rebuild finish meanwhile.
    for (int i = 0; i < (int) (0.5 * rate) / block; ++i)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return ready;
}

/** Reverberation time from a Schroeder backward integral, fitted from -5 to -25 dB and extrapolated to -60 dB. */
double schroederRt60 (const std::vector<double>& energy)
{
    std::vector<double> curve (energy.size());
    double sum = 0.0;
    for (size_t i = energy.size(); i-- > 0;)
    {
        sum += energy[i];
        curve[i] = sum;
    }
    if (! (sum > 0.0))
        return 0.0;

    // Least squares over the samples whose level lies between -5 and -25 dB of the total.
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < curve.size(); ++i)
    {
        const double db = 10.0 * std::log10 (std::max (curve[i], 1.0e-300) / sum);
        if (db > -5.0 || db < -25.0)
            continue;
        const double t = (double) i / rate;
        n += 1.0;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
    }
    if (n < 2.0)
        return 0.0;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // dB per second
    return slope < 0.0 ? -60.0 / slope : 0.0;
}

double threadCpuMs()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return 1000.0 * (double) t.tv_sec + 1.0e-6 * (double) t.tv_nsec;
}

struct DecayCase
{
    std::string room;
    float centreHz;
    double target;
    double measured;
};

std::vector<DecayCase>& decayTable()
{
    static std::vector<DecayCase> table;
    return table;
}

// A custom room of mixed surfaces (concrete, timber panel and absorber), as the surface choices allow.
constexpr float customSurfaces[6] { 2.0f, 0.0f, 3.0f, 0.0f, 0.0f, 2.0f };
constexpr const char* surfaceParameters[6] { "leftWallMaterial", "rightWallMaterial", "frontWallMaterial",
                                             "backWallMaterial", "floorMaterial",     "ceilingMaterial" };
constexpr int customRoom = numRoomPresets;

/** The octave band around centreHz through eighth-order Butterworth edges: 24 dB down half an octave outside, 72 dB
    an octave and a half out, so the neighbouring octaves cannot hold up the fitted range. */
std::vector<double> octaveEnergy (const std::vector<float> (&ears)[2], float centreHz, int length)
{
    std::vector<double> energy ((size_t) length, 0.0);
    for (const auto& ear : ears)
    {
        const auto highPass =
            juce::dsp::FilterDesign<float>::designIIRHighpassHighOrderButterworthMethod (centreHz / std::sqrt (2.0f), rate, 8);
        const auto lowPass =
            juce::dsp::FilterDesign<float>::designIIRLowpassHighOrderButterworthMethod (centreHz * std::sqrt (2.0f), rate, 8);
        std::vector<juce::dsp::IIR::Filter<float>> chain;
        for (auto* c : highPass)
            chain.emplace_back (c);
        for (auto* c : lowPass)
            chain.emplace_back (c);
        for (int n = 0; n < length; ++n)
        {
            auto y = ear[(size_t) n];
            for (auto& f : chain)
                y = f.processSample (y);
            energy[(size_t) n] += (double) y * y;
        }
    }
    return energy;
}
} // namespace

class ProcessorLateDecay : public ::testing::TestWithParam<int>
{
protected:
    static void TearDownTestSuite()
    {
        std::cout << "\n  Late reverb decay per octave (processor, 2.0, impulse into input 1, wet only, room modes 0 %)\n"
                  << "  room                          octave    room model   measured    error\n";
        for (const auto& c : decayTable())
            std::cout << "  " << std::left << std::setw (28) << c.room << std::right << std::setw (6) << (int) c.centreHz << " Hz"
                      << std::fixed << std::setprecision (3) << std::setw (10) << c.target << " s" << std::setw (9) << c.measured << " s"
                      << std::setw (8) << std::setprecision (1) << 100.0 * (c.measured / c.target - 1.0) << " %\n"
                      << std::defaultfloat;
    }
};

TEST_P (ProcessorLateDecay, EachOctaveFollowsTheRoomsReverberationTime)
{
    const int room = GetParam();
    constexpr int block = 512;

    AurivaleAudioProcessor p;
    p.setSpeakerLayout (0); // 2.0
    if (room == customRoom)
    {
        setParameter (p, "customRoomMaterialsEnabled", 1.0f);
        for (int s = 0; s < 6; ++s)
            setParameter (p, surfaceParameters[s], customSurfaces[s]);
    }
    else
    {
        p.setRoomPreset (room);
    }
    setParameter (p, "reflectionMixAmount", 100.0f); // only the wet path is heard
    setParameter (p, "earlyReflectionsAmount", 0.0f);
    // The room-mode setting deliberately stretches or shortens the low bands after the modelled room response;
    // without it the tail must follow the room's own reverberation times.
    setParameter (p, "roomModesAmount", 0.0f);
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (readyThenHalfASecond (p, block)) << p.getHrtfStatusText();

    const auto materials = room == customRoom ? p.getActiveRoomMaterials() : roomPresetAt (room);
    const auto times = computeRt60Set (p.getRoomBox(), materials);
    ASSERT_TRUE (times.valid);
    const std::string name = room == customRoom ? "Custom materials" : roomPresetAt (room).name;

    // Octaves 125 Hz .. 4 kHz; each measured over 0.3 s + 1.2 x its time, so the fit range (-25 dB) lies well inside
    // the rendered tail and truncating the backward integral does not bend it (1.2 x T60 reaches about -72 dB).
    double longest = 0.0;
    for (int o = 1; o <= 6; ++o)
        longest = std::max (longest, (double) times.bands[(size_t) o].rt60Seconds);
    const int blocks = (int) std::ceil ((0.3 + 1.2 * longest) * rate / block);

    std::vector<float> ears[2];
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = makeHostBuffer (block);
        if (b == 0)
            buffer.setSample (0, 0, 1.0f);
        p.processBlock (buffer, midi);
        for (int ear = 0; ear < 2; ++ear)
            for (int n = 0; n < block; ++n)
            {
                ASSERT_TRUE (std::isfinite (buffer.getSample (ear, n)));
                ears[ear].push_back (buffer.getSample (ear, n));
            }
    }

    for (int o = 1; o <= 6; ++o)
    {
        const auto centre = octaveBandCentresHz[(size_t) o];
        const double target = times.bands[(size_t) o].rt60Seconds;
        const int length = std::min ((int) ears[0].size(), (int) std::ceil ((0.3 + 1.2 * target) * rate));
        const double measured = schroederRt60 (octaveEnergy (ears, centre, length));
        decayTable().push_back ({ name, centre, target, measured });
        RecordProperty ("T60_" + std::to_string ((int) centre), juce::String (measured, 3).toStdString());

        // Two cases the network cannot follow as closely: where the octave below rings more than 2.5 times as long
        // (the heavily treated room: 0.59 s at 63 Hz, 0.19 s at 125 Hz) a first-order tilt per line cannot fall that
        // steeply inside one octave, so the octave's lower edge rings longer than its upper one and the fit depends
        // on how the binaural field weights the two (an HRTF set as flat in the bass as a head is gives the lower
        // edge its full weight); and a tail of about 0.1 s is over within two passes through lines of 30 to 70 ms,
        // so its fitted slope depends on where the first echoes fall and how the binaural field weights them.
        // There 30 %; everywhere else 15 %.
        const bool steepStep = times.bands[(size_t) o - 1].rt60Seconds > 2.5 * target;
        const double tolerance = steepStep || target < 0.15 ? 0.3 : 0.15;
        EXPECT_NEAR (measured / target, 1.0, tolerance)
            << name << ", " << centre << " Hz octave: " << measured << " s for " << target << " s";
    }
}

INSTANTIATE_TEST_SUITE_P (PresetsAndCustomMaterials, ProcessorLateDecay, ::testing::Range (0, numRoomPresets + 1));

TEST (ProcessorPoseLatency, BuildAndCrossfadeOfAHeadTurn)
{
    // Small blocks so the samples until the new set has taken over are counted finely.
    constexpr int block = 32;
    constexpr double controllerSpacingMs = 16.0; // the pose-update thread passes a pose on at most this often

    AurivaleAudioProcessor p;
    p.setSpeakerLayout (5); // 9.1.6: the most loudspeakers to build for
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (readyThenHalfASecond (p, block)) << p.getHrtfStatusText();
    ASSERT_EQ (p.getSpeakerLayout().speakers.size(), 16u);

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (block);
    juce::Random random (11);
    const auto render = [&]
    {
        for (int c = 0; c < 16; ++c)
            for (int n = 0; n < block; ++n)
                buffer.setSample (c, n, 0.05f * (random.nextFloat() * 2.0f - 1.0f));
        p.processBlock (buffer, midi);
    };

    // The build is timed in this thread's CPU time as well as on the wall clock: on a loaded machine the wall clock
    // mostly measures the scheduler.
    const auto offer = [&] (float yawDegrees, double& buildMs, double& buildCpuMs)
    {
        HeadPoseAngles pose;
        pose.yaw = juce::degreesToRadians (yawDegrees);
        const auto cpuStart = threadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        const bool taken = p.applyHeadPose (pose);
        buildMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        buildCpuMs = threadCpuMs() - cpuStart;
        return taken;
    };

    double buildMs = 0.0, buildCpuMs = 0.0;
    int guard = 0;
    while (! offer (0.0f, buildMs, buildCpuMs) && guard++ < 2000)
        render();
    ASSERT_LT (guard, 2000) << "the processor never took a pose";

    // Each turn: count the audio samples from a taken pose until every engine's new set is fully heard (warmed up
    // where it could not take over the history of the set before it, and crossfaded in).
    const auto allHeard = [&] (const AurivaleAudioProcessor::HrtfSetSerials& installed)
    {
        const auto heard = p.getHrtfSetSerials().heard;
        for (size_t i = 0; i < heard.size(); ++i)
            if (heard[i] < installed.installed[i])
                return false;
        return true;
    };
    const auto waitUntilHeard = [&]
    {
        int samples = 0;
        for (const auto installed = p.getHrtfSetSerials(); ! allHeard (installed) && samples < (int) rate; samples += block)
            render();
        return samples;
    };
    waitUntilHeard();

    std::vector<double> builds, buildsCpu;
    std::vector<int> takeOverSamples;
    const float yaws[] = { 30.0f, -30.0f, 15.0f, -45.0f, 60.0f, 0.0f, 30.0f, -30.0f };
    for (float yaw : yaws)
    {
        double ms = 0.0, cpuMs = 0.0;
        ASSERT_TRUE (offer (yaw, ms, cpuMs)) << "a pose is taken at once, whatever the sets before it do";
        const int samples = waitUntilHeard();
        ASSERT_LT (samples, (int) rate) << "a new set did not take over within a second of audio";
        takeOverSamples.push_back (samples);
        builds.push_back (ms);
        buildsCpu.push_back (cpuMs);
    }

    std::sort (builds.begin(), builds.end());
    std::sort (buildsCpu.begin(), buildsCpu.end());
    const double medianBuildCpu = buildsCpu[buildsCpu.size() / 2];
    const double maxBuildCpu = buildsCpu.back();
    std::sort (takeOverSamples.begin(), takeOverSamples.end());
    const double medianBuild = builds[builds.size() / 2];
    const double maxBuild = builds.back();
    const int medianTakeOver = takeOverSamples[takeOverSamples.size() / 2];
    const int maxTakeOver = takeOverSamples.back();

    // A head turn's sets take over the history of the sets they follow, so no warm-up comes before the 10 ms
    // crossfade. The measured take-over covers every engine and is rounded up to whole blocks.
    const double crossfadeMs = 10.0;
    const double takeOverMs = 1000.0 * maxTakeOver / rate;
    std::cout << std::fixed << std::setprecision (2) << "\n  Pose -> heard (9.1.6, 48 kHz, " << block << "-sample blocks, " << builds.size()
              << " turns)\n"
              << "  controller spacing (worst)       " << controllerSpacingMs << " ms\n"
              << "  build (applyHeadPose) min/median/max " << builds.front() << " / " << medianBuild << " / " << maxBuild << " ms wall, "
              << buildsCpu.front() << " / " << medianBuildCpu << " / " << maxBuildCpu << " ms CPU\n"
              << "  taken -> fully heard min/median/max " << takeOverSamples.front() << " / " << medianTakeOver << " / " << maxTakeOver
              << " samples = " << 1000.0 * takeOverSamples.front() / rate << " / " << 1000.0 * medianTakeOver / rate << " / " << takeOverMs
              << " ms (crossfade " << crossfadeMs << " ms of it; a longer one waited for a set of the pose-update thread's own"
              << " to finish its fade)\n"
              << "  pose -> fully heard, typical     " << controllerSpacingMs + medianBuild + 1000.0 * takeOverSamples.front() / rate
              << " ms (spacing + median build + min take-over)\n"
              << "  pose -> fully heard, worst seen  " << controllerSpacingMs + maxBuild + takeOverMs << " ms\n"
              << std::defaultfloat;
    RecordProperty ("buildMedianMs", juce::String (medianBuild, 2).toStdString());
    RecordProperty ("buildCpuMedianMs", juce::String (medianBuildCpu, 2).toStdString());
    RecordProperty ("takeOverSamplesMax", maxTakeOver);

    // The build's cost is the headroom benchmark's (BM_PoseUpdate); here only what the audio hears is held to a bound.
    // At least the crossfade itself; typically nothing more than the crossfade rounded up to whole blocks.
    EXPECT_GE (takeOverSamples.front(), (int) (crossfadeMs * 0.001 * rate));
    EXPECT_LE (medianTakeOver, (int) (crossfadeMs * 0.001 * rate) + block);
}

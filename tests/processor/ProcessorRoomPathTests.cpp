// The room paths of the audio callback, measured on signals through the real processor. Unless a
// test says otherwise the HRTF load is held back, so the direct path is the deterministic downmix
// fallback and the wet path is the late reverb alone.

#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{

/** One processor with its HRTF load held back, fed the same noise on inputs 1 and 2 block after block. */
struct Rig
{
    explicit Rig (const std::map<const char*, float>& settings, bool holdHrtf = true)
    {
        // A held load never delivers: the job waits until the rig goes, then fails at once.
        if (holdHrtf)
            processor.setBuiltInLoaderForTesting (
                [this] (double)
                {
                    gate.wait (60000);
                    return HrtfLoadResult {};
                });
        setParameter (processor, "distanceDrrAmount", 0.0f); // no per-speaker filtering: the downmix is the plain sum
        setParameter (processor, "roomModesAmount", 0.0f);
        for (const auto& [id, value] : settings)
            setParameter (processor, id, value);
        processor.prepareToPlay (rate, block);
    }

    /** Renders the next block of the shared input; returns the stereo output (and the input, if asked). Allocations
        and mutex locks on the audio thread are added up in the same count: either would be a fault. */
    juce::AudioBuffer<float> next (juce::AudioBuffer<float>* inputOut = nullptr, std::int64_t* allocations = nullptr)
    {
        auto buffer = makeHostBuffer (block);
        juce::Random random (1000 + blockIndex++);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block; ++n)
                buffer.setSample (ch, n, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        if (inputOut != nullptr)
            *inputOut = buffer;

        juce::MidiBuffer midi;
        {
            AllocationCounter counter;
            processor.processBlock (buffer, midi);
            if (allocations != nullptr)
                *allocations += counter.count() + counter.lockCount();
        }

        juce::AudioBuffer<float> out (2, block);
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, 0, buffer, ch, 0, block);
        return out;
    }

    void run (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
            next();
    }

    ~Rig() { gate.signal(); }

    juce::WaitableEvent gate { true }; // before the processor, which waits for its load job as it goes
    AurivaleAudioProcessor processor;
    int blockIndex = 0;
};

double power (const juce::AudioBuffer<float>& b)
{
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < b.getNumSamples(); ++n)
            sum += (double) b.getSample (ch, n) * b.getSample (ch, n);
    return sum / (2.0 * b.getNumSamples());
}

/** Waits until the room-model thread has handed every rig its room response, so that audio can be compared. */
template <typename... Rigs> bool settled (const Rigs&... rigs) { return settleRoomModels ({ &rigs.processor... }); }

std::int64_t appliedPoses (const AurivaleAudioProcessor& p) { return p.getPoseUpdateStatus().appliedCount; }
} // namespace

TEST (ProcessorRoomPaths, ReflectionMixIsAnEqualPowerBlendOfDryAndLoudnessMatchedWet)
{
    // Mix 0 % renders the dry signal alone, 100 % the loudness-matched wet signal alone; the match gain
    // evolves identically in all three, since it is measured before the blend.
    struct Case
    {
        float percent, dryGain, wetGain;
    };
    const Case cases[] = { { 10.0f, 0.98769f, 0.15643f }, { 50.0f, 0.70711f, 0.70711f }, { 90.0f, 0.15643f, 0.98769f } };

    Rig dry ({ { "reflectionMixAmount", 0.0f } });
    Rig wet ({ { "reflectionMixAmount", 100.0f } });
    std::vector<std::unique_ptr<Rig>> mixed;
    for (const auto& c : cases)
        mixed.push_back (std::make_unique<Rig> (std::map<const char*, float> { { "reflectionMixAmount", c.percent } }));
    ASSERT_TRUE (settled (dry, wet, *mixed[0], *mixed[1], *mixed[2]));

    for (int b = 0; b < 40; ++b)
    {
        const auto d = dry.next();
        const auto w = wet.next();
        if (b >= 30)
            ASSERT_GT (power (w), 1.0e-8) << "the wet path must carry signal for this comparison to mean anything";

        for (size_t i = 0; i < mixed.size(); ++i)
        {
            const auto m = mixed[i]->next();
            const auto& c = cases[i];
            if (b < 30)
                continue;
            for (int ch = 0; ch < 2; ++ch)
                for (int n = 0; n < block; ++n)
                    ASSERT_NEAR (m.getSample (ch, n), c.dryGain * d.getSample (ch, n) + c.wetGain * w.getSample (ch, n), 2.0e-5f)
                        << c.percent << " % block " << b << " ch " << ch << " n " << n;
        }
    }
}

TEST (ProcessorRoomPaths, MixAtZeroIsTheDirectSignalAloneAfterA20msRamp)
{
    Rig rig ({});
    ASSERT_TRUE (settled (rig));
    juce::AudioBuffer<float> input, before;
    rig.run (19);
    rig.next (&before);

    setParameter (rig.processor, "reflectionMixAmount", 0.0f);
    // The downmix of the speaker feeds, which run the routing's lag behind the inputs: sample n of a block, whose
    // first samples come from the end of the block before.
    const auto directOf = [&] (int n)
    {
        constexpr int lag = RoutingMatrix::feedLagSamples;
        const auto& in = n >= lag ? input : before;
        const auto at = n >= lag ? n - lag : block + n - lag;
        return 0.5f * (in.getSample (0, at) + in.getSample (1, at));
    };

    auto out = rig.next (&input);
    float deviation = 0.0f;
    for (int n = 0; n < block; ++n)
        deviation = juce::jmax (deviation, std::abs (out.getSample (0, n) - directOf (n)));
    EXPECT_GT (deviation, 1.0e-4f) << "the wet part fades out over 20 ms, not at once";

    rig.next (&before); // 1024 samples > 960 = 20 ms
    out = rig.next (&input);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < block; ++n)
            ASSERT_NEAR (out.getSample (ch, n), directOf (n), 1.0e-5f) << ch << " " << n;
}

TEST (ProcessorRoomPaths, LoudnessMatchGainIsTheRmsRatioWithinMinus12To24dB)
{
    // With the downmix off the dry side is silent, so the match target stays at 1 and the output is the
    // bare wet signal; a mix-0 % rig gives the dry signal. Without HRIRs the wet signal is the late
    // reverb alone, some 27 dB below the dry signal at full send and 57 dB below at 3 %: both ratios
    // lie past 256, and the match stops at +24 dB instead of following the square root (22.6, 710).
    struct Case
    {
        float reverbPercent;
    };
    const Case cases[] = { { 100.0f }, { 3.0f } };

    for (const auto& c : cases)
    {
        const std::map<const char*, float> common { { "reflectionMixAmount", 100.0f }, { "virtualReverbAmount", c.reverbPercent } };
        auto bareSettings = common;
        bareSettings["debugDownmixEnabled"] = 0.0f;
        auto drySettings = common;
        drySettings["reflectionMixAmount"] = 0.0f;

        Rig bare (bareSettings);
        Rig matched (common);
        Rig dry (drySettings);
        ASSERT_TRUE (settled (bare, matched, dry));

        double bareWet = 0.0, matchedWet = 0.0, dryPower = 0.0;
        for (int b = 0; b < 330; ++b) // 3.5 s: ten time constants of the 0.35 s rise
        {
            const auto x = bare.next();
            const auto y = matched.next();
            const auto d = dry.next();
            if (b >= 300)
            {
                bareWet += power (x);
                matchedWet += power (y);
                dryPower += power (d);
            }
        }

        ASSERT_GT (bareWet, 30 * 1.0e-8) << c.reverbPercent; // per-block wet power must exceed the 1e-9 floor
        const auto ratio = dryPower / bareWet;
        const auto gain = std::sqrt (matchedWet / bareWet);
        EXPECT_GT (ratio, 400.0) << c.reverbPercent << " %: the set-up must give a ratio well past the limit";
        EXPECT_NEAR (gain, 16.0, 0.16) << c.reverbPercent << " %";
    }
}

TEST (ProcessorRoomPaths, ReverbAtZeroBuildsNoSendAndTheTailDecays)
{
    // Output = bare wet signal (no dry side, match gain held at 1); without HRIRs the wet signal is the late reverb.
    Rig rig ({ { "reflectionMixAmount", 100.0f }, { "debugDownmixEnabled", 0.0f } });
    ASSERT_TRUE (settled (rig));
    rig.run (100);
    const auto ringing = power (rig.next());
    ASSERT_GT (ringing, 1.0e-6);

    setParameter (rig.processor, "virtualReverbAmount", 0.0f);
    std::int64_t allocations = 0;
    std::vector<double> powers;
    for (int b = 0; b < 300; ++b) // 3.2 s of loud input that must not reach the reverb any more
        powers.push_back (power (rig.next (nullptr, &allocations)));

    EXPECT_EQ (allocations, 0);
    EXPECT_LT (powers[10], ringing);
    EXPECT_LT (powers.back(), ringing * 1.0e-6) << "the tail has died away and nothing new is sent";
    for (auto p : powers)
        ASSERT_TRUE (std::isfinite (p));
}

TEST (ProcessorRoomPaths, DirectionalReverbFromZeroToOnePercentRequestsExactlyOneRebuild)
{
    Rig rig ({ { "directionalReverbAmount", 0.0f } }, false);

    const auto runFor = [&] (double ms)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            rig.next();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    };
    // Filter sets only finish crossfading while audio runs, so a rebuild can take a while to land.
    const auto waitForApplied = [&] (std::int64_t count)
    {
        return pumpUntil (
            [&]
            {
                rig.next();
                return appliedPoses (rig.processor) >= count;
            });
    };
    const auto quiet = [&] (double ms)
    {
        const auto count = appliedPoses (rig.processor);
        runFor (ms);
        return appliedPoses (rig.processor) == count;
    };

    // Wait for the built-in set and the rebuild that follows its install, then for all to go quiet.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            rig.next();
            return rig.processor.getHrtfStatusText() == "Ready: built-in HRTF";
        }))
        << rig.processor.getHrtfStatusText();
    ASSERT_TRUE (waitForApplied (1));
    bool settled = false;
    for (int i = 0; i < 10 && ! settled; ++i)
        settled = quiet (500);
    ASSERT_TRUE (settled) << "pose rebuilds never settled";

    // Each switch-on asks for one rebuild (the directional field's HRIRs); staying on, or going back
    // to 0 (which re-arms), asks for none.
    for (int round = 0; round < 2; ++round)
    {
        const auto before = appliedPoses (rig.processor);
        setParameter (rig.processor, "directionalReverbAmount", 1.0f);
        ASSERT_TRUE (waitForApplied (before + 1)) << "round " << round;
        EXPECT_TRUE (quiet (800)) << "round " << round;

        setParameter (rig.processor, "directionalReverbAmount", 0.0f);
        EXPECT_TRUE (quiet (400)) << "round " << round;
        EXPECT_EQ (appliedPoses (rig.processor), before + 1) << "round " << round;
    }
}

TEST (ProcessorRoomPaths, HostPresetChangeWithCustomMaterialsIsInaudibleUntilTheyGoOff)
{
    const std::map<const char*, float> custom { { "reflectionMixAmount", 100.0f },      { "debugDownmixEnabled", 0.0f },
                                                { "customRoomMaterialsEnabled", 1.0f }, { "leftWallMaterial", 2.0f },
                                                { "rightWallMaterial", 2.0f },          { "ceilingMaterial", 2.0f } };
    auto polyester = custom;
    polyester["customRoomMaterialsEnabled"] = 0.0f;
    polyester["roomPreset"] = 3.0f; // "Heavy Polyester Treatment"

    Rig reference (custom);
    Rig changed (custom);
    Rig target (polyester); // what the changed rig must end up sounding like
    ASSERT_TRUE (settled (reference, changed, target));
    const auto step = [&] (juce::AudioBuffer<float>& x, juce::AudioBuffer<float>& y, juce::AudioBuffer<float>& z, std::int64_t& allocations)
    {
        x = reference.next();
        y = changed.next (nullptr, &allocations);
        z = target.next();
    };
    const auto differencePower = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        auto d = a;
        for (int ch = 0; ch < 2; ++ch)
            d.addFrom (ch, 0, b, ch, 0, b.getNumSamples(), -1.0f);
        return power (d);
    };

    juce::AudioBuffer<float> x, y, z;
    std::int64_t allocations = 0;
    for (int b = 0; b < 20; ++b)
        step (x, y, z, allocations);

    setParameter (changed.processor, "roomPreset", 3.0f); // recorded only
    for (int b = 0; b < 60; ++b)
    {
        step (x, y, z, allocations);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block; ++n)
                ASSERT_EQ (x.getSample (ch, n), y.getSample (ch, n)) << "block " << b;
    }
    EXPECT_TRUE (changed.processor.getRoomStatusText().startsWith ("Custom Materials"));

    // Custom materials off: the material fingerprint changes and the stored preset takes over. Once
    // the old tail has gone the changed rig sounds like one that was the polyester room all along.
    setParameter (changed.processor, "customRoomMaterialsEnabled", 0.0f);
    double fromTarget = 0.0, fromReference = 0.0, targetPower = 0.0;
    for (int b = 0; b < 200; ++b)
    {
        step (x, y, z, allocations);
        if (b >= 170)
        {
            fromTarget += differencePower (y, z);
            fromReference += differencePower (y, x);
            targetPower += power (z);
        }
    }
    EXPECT_EQ (allocations, 0) << "materials applied on the audio thread";
    EXPECT_TRUE (changed.processor.getRoomStatusText().startsWith ("Heavy Polyester Treatment"));
    ASSERT_GT (targetPower, 0.0);
    EXPECT_LT (fromTarget, 1.0e-4 * targetPower);
    EXPECT_GT (fromReference, 0.1 * targetPower);
}

TEST (ProcessorRoomPaths, AudioCallbackAppliesHostRoomChangesThroughTheFingerprints)
{
    Rig rig ({});
    ASSERT_TRUE (settled (rig));
    rig.run (4);
    ASSERT_TRUE (pumpUntil ([&] { return std::abs (rig.processor.getListenerPose().position.y - 0.84f) < 1.0e-4f; }));

    struct Case
    {
        float width, length, height;
        Vec3 listener;
    };
    const Case cases[] = { { 8.0f, 6.0f, 3.0f, { 0.0f, 0.0f, 1.2f } },                   // wider than long: the middle
                           { 4.0f, 9.0f, 2.5f, { 0.0f, -4.5f + 0.62f * 9.0f, 1.2f } } }; // long: 62 % from the back

    for (const auto& c : cases)
    {
        // Each placement wakes the room model once more; any recompute re-places for the current size,
        // so let that last round end before the host changes anything.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (400);
        const auto before = rig.processor.getListenerPose().position;
        setParameter (rig.processor, "roomWidthMetres", c.width);
        setParameter (rig.processor, "roomLengthMetres", c.length);
        setParameter (rig.processor, "roomHeightMetres", c.height);
        EXPECT_EQ (rig.processor.computeRoomDimensionHash(), std::lround (c.width * 100) |
                                                                 (std::int64_t (std::lround (c.length * 100)) << 16) |
                                                                 (std::int64_t (std::lround (c.height * 100)) << 32));

        // Nothing but the audio callback notices a host change of the room size.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
        EXPECT_EQ (rig.processor.getListenerPose().position.y, before.y);

        std::int64_t allocations = 0;
        rig.next (nullptr, &allocations);
        EXPECT_EQ (allocations, 0) << "room box applied on the audio thread";
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                const auto p = rig.processor.getListenerPose().position;
                return std::abs (p.x - c.listener.x) < 1.0e-4f && std::abs (p.y - c.listener.y) < 1.0e-4f &&
                       std::abs (p.z - c.listener.z) < 1.0e-4f;
            }))
            << c.width << " x " << c.length;
        for (const auto& s : rig.processor.getSpeakerLayout().speakers)
        {
            EXPECT_LE (std::abs (s.position.x), 0.5f * c.width + 1.0e-4f);
            EXPECT_LE (std::abs (s.position.y), 0.5f * c.length + 1.0e-4f);
            EXPECT_LE (s.position.z, c.height + 1.0e-4f);
        }
    }
}

TEST (ProcessorRoomPaths, RoomModeEqualiserFollowsHostChangesOfPresetAndMaterials)
{
    // Dry path only: the downmix through the room-mode equaliser, whose response the room-model
    // thread computes from the room's materials. A preset or material change made by the host must
    // reach it, as it does in a processor that had the new setting from the start.
    struct Case
    {
        const char* parameter;
        float value;
    };
    const Case cases[] = { { "roomPreset", 2.0f }, { "customRoomMaterialsEnabled", 1.0f } };

    for (const auto& c : cases)
    {
        const std::map<const char*, float> before { { "reflectionMixAmount", 0.0f }, { "roomModesAmount", 100.0f },
                                                    { "leftWallMaterial", 2.0f },    { "rightWallMaterial", 2.0f },
                                                    { "frontWallMaterial", 2.0f },   { "backWallMaterial", 2.0f } };
        auto after = before;
        after[c.parameter] = c.value;

        Rig unchanged (before);
        Rig changed (before);
        Rig target (after);
        ASSERT_TRUE (settled (unchanged, changed, target));
        unchanged.run (10);
        changed.run (10);
        target.run (10);

        setParameter (changed.processor, c.parameter, c.value);
        double fromTarget = 0.0, fromUnchanged = 0.0, targetPower = 0.0;
        for (int b = 0; b < 60; ++b)
        {
            const auto x = unchanged.next();
            const auto y = changed.next();
            const auto z = target.next();
            if (b == 5)
                ASSERT_TRUE (settled (changed)) << "the room model recomputes in the background";
            if (b < 40)
                continue;
            for (int ch = 0; ch < 2; ++ch)
                for (int n = 0; n < block; ++n)
                {
                    fromTarget += std::pow (y.getSample (ch, n) - z.getSample (ch, n), 2.0);
                    fromUnchanged += std::pow (y.getSample (ch, n) - x.getSample (ch, n), 2.0);
                    targetPower += std::pow (z.getSample (ch, n), 2.0);
                }
        }
        EXPECT_GT (fromUnchanged, 1.0e-4 * targetPower) << c.parameter << ": the two rooms must equalise differently";
        EXPECT_LT (fromTarget, 1.0e-5 * targetPower) << c.parameter;
    }
}

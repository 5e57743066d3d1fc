/*
 * Checks the late-reverb bank against stand-alone LateReverb units that are fed the same send.
 * ReferenceUnits builds units configured the way the bank configures its own. BankRig feeds one
 * block of seeded noise to both the bank and the references, so each test can state the bank's wet
 * output as a weighted sum of reference outputs and compare them sample by sample. The tests cover
 * the equal-power preset crossfade and its restart and reversal rules, setter clamping, room-box
 * and custom decay times, requests from other threads, allocation-free processing and rejected
 * blocks. They also cover the optional directional field, whose expected sound HeardField rebuilds
 * from the eight directional outputs.
 */
#include "engine/LateReverbBank.h"
#include "support/AllocationCounter.h"
#include "support/SyntheticHrtf.h"
#include "support/SyntheticHrtfRender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

using namespace arv;

namespace
{
// Rate and block size shared by the bank and the references. At 48 kHz the 250 ms fade table holds
// 12000 samples, the figure the fade tests use throughout.
constexpr double bankRate = 48000.0;
constexpr int bankBlock = 128;
constexpr float outputGain = 0.5f;
constexpr float wet = 0.8f;
// Room used when nothing else is set; the room-box test expects an invalid box to fall back to
// these extents.
const RoomBox defaultBox { -2.65f, -3.75f, 0.0f, 2.65f, 3.75f, 3.5f };

/** Stand-alone units set up exactly as the bank sets up its own: what each unit alone would output. */
struct ReferenceUnits
{
    // Unit i gets preset min (i, 3), so any unit past index 3 repeats preset 3's decay times. The
    // wet level is held at zero across reset and only then raised, following the bank's own setup
    // so each reference starts where the matching bank unit starts.
    explicit ReferenceUnits (const RoomBox& box = defaultBox)
    {
        for (int i = 0; i < LateReverbBank::unitCount; ++i)
        {
            auto& u = units[(size_t) i];
            u.prepare (bankRate, bankBlock);
            u.setDecayTimes (computeRt60Set (box, roomPresetAt (std::min (i, 3))));
            u.setWetLevel (0.0f);
            u.reset();
            u.setWetLevel (wet);
            // Two channels for the stereo pair, eight for the directional outputs, one per
            // direction of the field layout.
            outputs[(size_t) i].setSize (2, bankBlock);
            directional[(size_t) i].setSize (8, bankBlock);
        }
    }

    // The reference units are fed the block the bank got; each buffer is cleared first so it holds
    // this block's output alone.
    void process (const float* send, int n)
    {
        for (int i = 0; i < 4; ++i)
        {
            outputs[(size_t) i].clear();
            directional[(size_t) i].clear();
            units[(size_t) i].process (send, outputs[(size_t) i], n, &directional[(size_t) i]);
        }
    }

    // Indexed like the bank's units, so reference k stands for bank unit k in every expected mix.
    std::array<LateReverb, LateReverbBank::unitCount> units;
    std::array<juce::AudioBuffer<float>, LateReverbBank::unitCount> outputs;
    std::array<juce::AudioBuffer<float>, LateReverbBank::unitCount> directional;
};

// Owns a bank and its references side by side; both see the same noise each block, which is what
// lets expectMix predict the bank exactly.
struct BankRig
{
    explicit BankRig (float directionalAmount = 0.0f)
    {
        bank.setDirectionalAmount (directionalAmount); // before prepare, so the blend starts settled
        bank.prepare (bankRate, bankBlock);
        // Matches the references' wet level, so only the bank's own mixing separates the two
        // outputs.
        bank.setWetLevel (wet);
        wetOut.setSize (2, bankBlock);
        send.resize (bankBlock);
    }

    /** One block of noise through the bank and the references. */
    void runBlock()
    {
        // Seeded noise in -0.5..0.5, so every run repeats exactly.
        for (auto& s : send)
            s = random.nextFloat() - 0.5f;
        // Cleared because process leaves earlier buffer contents in place (see
        // SettlesWithoutFadeWhenSilent), and the checks read wetOut as this block's output alone.
        wetOut.clear();
        bank.process (send.data(), wetOut, bankBlock, outputGain);
        reference.process (send.data(), bankBlock);
    }

    /** The bank's output must be unit a at gain ga (i) plus unit b at gain gb (i), times 0.7 * outputGain. */
    void expectMix (int a, const std::function<float (int)>& ga, int b, const std::function<float (int)>& gb, const char* what)
    {
        float worst = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < bankBlock; ++i)
            {
                // Example: with a = 0, ga = 1 and b = -1, the expected sample is 0.7 * 0.5 = 0.35
                // times reference unit 0's sample. A negative b drops the second term, which is
                // how expectUnitAlone asks for one unit.
                const float expected = (ga (i) * reference.outputs[(size_t) a].getSample (c, i) +
                                        (b >= 0 ? gb (i) * reference.outputs[(size_t) b].getSample (c, i) : 0.0f)) *
                                       0.7f * outputGain;
                worst = std::max (worst, std::abs (wetOut.getSample (c, i) - expected));
            }
        // The largest difference over both channels and all 128 samples must stay under 1e-6, so
        // the bank has to match sample for sample, not only in level.
        ASSERT_LT (worst, 1e-6f) << what;
    }

    void expectUnitAlone (int unit, const char* what)
    {
        expectMix (
            unit, [] (int) { return 1.0f; }, -1, nullptr, what);
    }

    // Declared before bank, so it is constructed first and can be handed to the bank's
    // constructor.
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank { queue };
    ReferenceUnits reference;
    juce::AudioBuffer<float> wetOut;
    std::vector<float> send;
    // Seed 1234 fixes the noise for every rig.
    juce::Random random { 1234 };
};
} // namespace

TEST (LateReverbBank, FadeTablesAreEqualPower)
{
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank (queue);
    bank.prepare (bankRate, bankBlock);

    const auto& in = bank.getFadeInTable();
    const auto& out = bank.getFadeOutTable();
    // 12000 entries are 0.25 s at 48 kHz.
    ASSERT_EQ (in.size(), 12000u);
    ASSERT_EQ (out.size(), 12000u);
    EXPECT_FLOAT_EQ (in.front(), 0.0f);
    EXPECT_FLOAT_EQ (out.front(), 1.0f);
    EXPECT_FLOAT_EQ (in.back(), 1.0f);
    EXPECT_NEAR (out.back(), 0.0f, 1e-6f);
    // Equal power: at each index the squares of the two gains sum to 1.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR (in[i] * in[i] + out[i] * out[i], 1.0f, 1e-6f) << i;

    // Rates too low for a fade table get a single step.
    bank.prepare (4.0, bankBlock);
    // At 4 Hz a 0.25 s table would be one sample long; it holds a single 1, so the change lands at
    // once.
    ASSERT_EQ (bank.getFadeInTable().size(), 1u);
    EXPECT_FLOAT_EQ (bank.getFadeInTable()[0], 1.0f);
}

TEST (LateReverbBank, PresetChangeCrossfadesOver250Milliseconds)
{
    // Unit 0 plays alone before any change, as the starting preset is 0.
    BankRig rig;
    for (int b = 0; b < 20; ++b)
    {
        rig.runBlock();
        rig.expectUnitAlone (0, "before the change");
    }

    rig.bank.setPresetIndex (2);
    const auto& fadeIn = rig.bank.getFadeInTable();
    const auto& fadeOut = rig.bank.getFadeOutTable();
    // position counts samples into the fade; p is captured per block because the lambdas read it
    // while expectMix runs.
    int position = 0;
    int blocks = 0;
    while (position < 12000)
    {
        rig.runBlock();
        ++blocks;
        const int p = position;
        // Each block continues the tables from where the last one stopped. The index is clamped at
        // 11999 because the last block starts at 11904: its first 96 samples end the tables and
        // its last 32 hold the end gains.
        rig.expectMix (
            0, [&] (int i) { return fadeOut[(size_t) std::min (11999, p + i)]; }, 2,
            [&] (int i) { return fadeIn[(size_t) std::min (11999, p + i)]; }, "during the fade");
        position += bankBlock;
        // The active unit stays 0 until position passes 12000, that is, after the 94th block.
        EXPECT_EQ (rig.bank.getActiveUnit(), position < 12000 ? 0 : 2);
    }
    // 93 blocks cover 11904 samples, so a 94th is needed for the remaining 96.
    EXPECT_EQ (blocks, 94); // 12000 samples in blocks of 128

    rig.runBlock();
    rig.expectUnitAlone (2, "after the fade");
    EXPECT_EQ (rig.bank.getCurrentUnit(), 2);
    EXPECT_EQ (rig.bank.getFadingTo(), -1);
}

TEST (LateReverbBank, NewTargetRestartsFromTheLouderUnit)
{
    struct Case
    {
        int blocksIntoFade, expectedFrom;
    };
    for (const auto& c : { Case { 10, 0 }, Case { 47, 2 } }) // 1280 samples; 6016 samples (past half-way)
    {
        BankRig rig;
        rig.runBlock();
        rig.bank.setPresetIndex (2);
        for (int b = 0; b < c.blocksIntoFade; ++b)
            rig.runBlock();

        // A third target mid-fade restarts the tables from index 0, taking as source whichever of
        // units 0 and 2 is louder. The quieter one is dropped at once, since the expected mix
        // holds only two units.
        rig.bank.setPresetIndex (3);
        rig.runBlock();
        // The current unit is the one being faded out; getFadingTo reports the target.
        EXPECT_EQ (rig.bank.getCurrentUnit(), c.expectedFrom);
        EXPECT_EQ (rig.bank.getFadingTo(), 3);
        const auto& fadeIn = rig.bank.getFadeInTable();
        const auto& fadeOut = rig.bank.getFadeOutTable();
        rig.expectMix (
            c.expectedFrom, [&] (int i) { return fadeOut[(size_t) i]; }, 3, [&] (int i) { return fadeIn[(size_t) i]; }, "restarted fade");
    }
}

TEST (LateReverbBank, ReturningToTheFadingUnitReversesTheFade)
{
    // Going back to the unit that is fading out must not sum that unit with itself (+3 dB):
    // the fade runs backwards from where it stands, continuously.
    for (const int blocksIntoFade : { 10, 60 })
    {
        BankRig rig;
        rig.runBlock();
        rig.bank.setPresetIndex (2);
        for (int b = 0; b < blocksIntoFade; ++b)
            rig.runBlock();

        // p samples of the fade to unit 2 have run when unit 0 is asked for again.
        const int p = blocksIntoFade * bankBlock;
        rig.bank.setPresetIndex (0);

        const auto& fadeIn = rig.bank.getFadeInTable();
        const auto& fadeOut = rig.bank.getFadeOutTable();
        // The tables mirror each other, so the reversed fade resumes at 11999 - p. After 10 blocks
        // that is 10719 and 11 more blocks reach the end; after 60 blocks, past halfway, it is
        // 4319 and 61 blocks. Unlike a third target, this reverses rather than restarting from the
        // louder unit.
        int position = 12000 - 1 - p;
        EXPECT_NEAR (fadeIn[(size_t) position], fadeOut[(size_t) p], 1e-6f); // unit 0 resumes at the level it had
        while (position < 12000)
        {
            rig.runBlock();
            const int q = position;
            // Unit 2 leaves along the fade-out curve from the level the fade-in had reached, and back.
            rig.expectMix (
                2, [&] (int i) { return fadeOut[(size_t) std::min (11999, q + i)]; }, 0,
                [&] (int i) { return fadeIn[(size_t) std::min (11999, q + i)]; }, "reversed fade");
            position += bankBlock;
        }

        // One block after the reversed fade ends, unit 0 plays alone and no fade is pending.
        rig.runBlock();
        rig.expectUnitAlone (0, "back on unit 0");
        EXPECT_EQ (rig.bank.getActiveUnit(), 0);
        EXPECT_EQ (rig.bank.getFadingTo(), -1);
    }
}

TEST (LateReverbBank, SettlesWithoutFadeWhenSilent)
{
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank (queue);
    bank.prepare (bankRate, bankBlock);

    juce::AudioBuffer<float> wetOut (2, bankBlock);
    wetOut.clear();
    // A marker sample lets the test see whether process writes over the buffer or leaves it.
    wetOut.setSample (0, 5, 0.25f);
    std::vector<float> send ((size_t) bankBlock, 0.5f);

    bank.setPresetIndex (2);
    // The wet level is still at its starting value, so nothing is ringing and the change needs no
    // fade.
    bank.process (send.data(), wetOut, bankBlock, 1.0f); // wet level 0, nothing ringing
    EXPECT_EQ (bank.getCurrentUnit(), 2);
    EXPECT_EQ (bank.getActiveUnit(), 2);
    EXPECT_EQ (bank.getFadingTo(), -1);
    EXPECT_FALSE (bank.isAnyUnitRinging());
    // The marker is unchanged and channel 1 is still zero, so nothing was added to the buffer.
    EXPECT_EQ (wetOut.getSample (0, 5), 0.25f);
    EXPECT_EQ (wetOut.getMagnitude (1, 0, bankBlock), 0.0f);
}

TEST (LateReverbBank, SetterClamps)
{
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank (queue);
    bank.prepare (bankRate, bankBlock);

    // Preset indices are clamped to 0..3.
    bank.setPresetIndex (7);
    EXPECT_EQ (bank.getTargetUnit(), 3);
    bank.setPresetIndex (-2);
    EXPECT_EQ (bank.getTargetUnit(), 0);

    bank.setWetLevel (1.5f);
    EXPECT_EQ (bank.getWetLevel(), 1.0f);
    // A NaN wet level is ignored, keeping the 1.0 from the clamp above, and each unit carries the
    // bank's wet level.
    bank.setWetLevel (std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (bank.getWetLevel(), 1.0f);
    for (int i = 0; i < LateReverbBank::unitCount; ++i)
        EXPECT_EQ (bank.getUnit (i).getWetLevel(), 1.0f);

    bank.setDirectionalAmount (-0.5f);
    EXPECT_EQ (bank.getDirectionalAmount(), 0.0f);
    bank.setDirectionalAmount (2.0f);
    EXPECT_EQ (bank.getDirectionalAmount(), 1.0f);

    // The high cut is limited to 21600 Hz, 0.45 of the 48 kHz rate, on every unit.
    bank.setCutoffs (5.0f, 30000.0f);
    for (int i = 0; i < LateReverbBank::unitCount; ++i)
        EXPECT_EQ (bank.getUnit (i).getHighCutHz(), 21600.0f);
}

TEST (LateReverbBank, RoomBoxGivesEachPresetItsDecayTimes)
{
    BankRig rig;
    const RoomBox box = makeRoomBox (4.0f, 6.0f, 3.0f);
    rig.bank.setRoomBox (box);
    rig.runBlock();
    // The box is read back after a block has run, by which point the audio thread has taken it.
    EXPECT_EQ (rig.bank.getRoomBox().maxX, box.maxX);

    for (int preset = 0; preset < 4; ++preset)
    {
        const auto rt = computeRt60Set (box, roomPresetAt (preset));
        // Each band meets the time of its first design octave exactly.
        for (int band = 0; band < 4; ++band)
        {
            const double expected = std::clamp ((double) rt.bands[(size_t) LateReverb::designOctave (band, 0)].rt60Seconds, 0.1, 12.0);
            const auto& unit = rig.bank.getUnit (preset);
            const double measured =
                -3.0 * unit.getDelayLength (band, 2) /
                (bankRate * std::log10 ((double) unit.getLineGainAt (band, 2, LateReverb::designFrequencyHz (band, 0))));
            EXPECT_NEAR (measured, expected, 2e-3 * expected) << preset << " " << band;
        }
    }

    // An invalid box falls back to the default room.
    rig.bank.setRoomBox (RoomBox { 0, 0, 0, 0, 0, 0 });
    rig.runBlock();
    EXPECT_EQ (rig.bank.getRoomBox().maxY, defaultBox.maxY);
    EXPECT_EQ (rig.bank.getRoomBox().minX, defaultBox.minX);
}

TEST (LateReverbBank, CustomMaterialsSelectUnitFourAndItsTailEnds)
{
    BankRig rig;
    rig.runBlock();

    // Six entries, all 3; a custom set goes to unit 4 rather than to one of the four preset units.
    const auto absorber = makeCustomRoomPreset ({ 3, 3, 3, 3, 3, 3 });
    // The decay sequence moves each time the unit takes new decay times, so a larger value later
    // shows the custom times reached unit 4.
    const auto decayBefore = rig.bank.getUnit (4).getDecaySequence();
    rig.bank.setCustomDecayTimes (absorber);
    EXPECT_EQ (rig.bank.getTargetUnit(), 4);
    // 100 blocks are 12800 samples, more than the 12000-sample fade, so unit 4 is active
    // afterwards.
    for (int b = 0; b < 100; ++b)
        rig.runBlock();
    EXPECT_EQ (rig.bank.getActiveUnit(), 4);
    EXPECT_GT (rig.bank.getUnit (4).getDecaySequence(), decayBefore);
    const auto rt = computeRt60Set (defaultBox, absorber);
    const auto& custom = rig.bank.getUnit (4);
    EXPECT_NEAR (-3.0 * custom.getDelayLength (0, 0) /
                     (bankRate * std::log10 ((double) custom.getLineGainAt (0, 0, LateReverb::designFrequencyHz (0, 0)))),
                 std::max (0.1, (double) rt.bands[(size_t) LateReverb::designOctave (0, 0)].rt60Seconds), 1e-3);
    EXPECT_TRUE (rig.bank.getUnit (4).isRinging());

    // A preset fades back; unit 4 then only finishes its tail, without input, and stops.
    rig.bank.setPresetIndex (1);
    for (int b = 0; b < 100; ++b)
        rig.runBlock();
    EXPECT_EQ (rig.bank.getActiveUnit(), 1);
    // 750 blocks, 2 s of noise. Unit 4 no longer gets input and must fall silent, while unit 1
    // keeps ringing because it is fed.
    for (int b = 0; b < (int) (2.0 * bankRate) / bankBlock; ++b)
        rig.runBlock();
    EXPECT_FALSE (rig.bank.getUnit (4).isRinging());
    EXPECT_TRUE (rig.bank.getUnit (1).isRinging());
}

TEST (LateReverbBank, RequestsFromSeveralThreadsArriveWhole)
{
    // Two threads post room boxes while the audio thread processes: every box it applies is one
    // that was posted (width and length always differ by exactly 1 m), never a mix of two.
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank (queue);
    bank.prepare (bankRate, bankBlock);
    bank.setWetLevel (0.5f);

    std::atomic<bool> stop { false };
    // Each poster loops until stop. It posts a box of width w and length w + 1, a custom set every
    // seventh round, and band gains whose first entry cycles through 1, 2, 3.
    auto poster = [&] (float base)
    {
        for (int i = 0; ! stop.load(); ++i)
        {
            // w runs from base to base + 0.999 in steps of 0.001; bases 2 and 5 keep the two
            // posters' boxes apart.
            const float w = base + 0.001f * (float) (i % 1000);
            bank.setRoomBox (makeRoomBox (w, w + 1.0f, 3.0f));
            if (i % 7 == 0)
                bank.setCustomDecayTimes (makeCustomRoomPreset ({ i % 4, i % 4, i % 4, i % 4, i % 4, i % 4 }));
            const float gains[4] { 1.0f + (float) (i % 3), 1.0f, 1.0f, 1.0f };
            bank.setBandGains (gains);
        }
    };
    std::thread a (poster, 2.0f), b (poster, 5.0f);

    juce::AudioBuffer<float> wetOut (2, bankBlock);
    std::vector<float> send ((size_t) bankBlock, 0.1f);
    bool torn = false;
    // 800 blocks processed on this thread while both posters run.
    for (int n = 0; n < 800; ++n)
    {
        bank.process (send.data(), wetOut, bankBlock, 1.0f);
        const auto& box = bank.getRoomBox();
        // The default room is skipped because its length exceeds its width by 2.2 m, not 1 m.
        if (box.maxY == defaultBox.maxY && box.maxX == defaultBox.maxX)
            continue; // nothing posted yet
        // A box mixing one post's width with another's length would miss the 1 m difference by
        // more than 0.1 mm.
        torn = torn || std::abs ((box.maxY - box.minY) - (box.maxX - box.minX) - 1.0f) > 1e-4f;
    }
    stop = true;
    a.join();
    b.join();

    EXPECT_FALSE (torn);
    // One publish moves a band-gain sequence by two (the unit test reads 2 after one), so once
    // both posters have joined each counter must be even.
    for (int i = 0; i < LateReverbBank::unitCount; ++i)
        EXPECT_EQ (bank.getUnit (i).getBandGainSequence() % 2, 0);
}

TEST (LateReverbBank, ProcessAllocatesNothing)
{
    BankRig rig;
    rig.runBlock();
    // Posted before counting starts, so whatever process does to take them up falls inside the
    // counted blocks.
    rig.bank.setCustomDecayTimes (makeCustomRoomPreset ({ 0, 1, 2, 3, 0, 1 }));
    rig.bank.setRoomBox (makeRoomBox (6.0f, 8.0f, 3.0f));

    // The setters are called inside the counted loop, so they are held to the same no-allocation,
    // no-lock rule as process.
    arv::test::AllocationCounter counter;
    for (int b = 0; b < 30; ++b)
    {
        // A preset change every block keeps fades starting and restarting within the counted span.
        rig.bank.setPresetIndex (b % 4);
        rig.bank.setCutoffs (80.0f, 12000.0f + (float) b);
        rig.bank.setModalShaping (1.0f, 0.5f, 300.0f);
        rig.bank.setWetLevel (0.6f);
        rig.bank.setDirectionalAmount (0.5f);
        rig.bank.process (rig.send.data(), rig.wetOut, bankBlock, 1.0f);
    }
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (LateReverbBank, RejectsBadBlocks)
{
    BankRig rig;
    // mono has one channel; big is four blocks long, so a two-block request fits the buffer but
    // exceeds the prepared block size.
    juce::AudioBuffer<float> mono (1, bankBlock), big (2, 4 * bankBlock);
    mono.clear();
    big.clear();
    std::vector<float> send ((size_t) (4 * bankBlock), 1.0f);
    // Each call breaks one rule: one channel, more samples than prepared, zero samples, or a NaN
    // output gain; none may write anything.
    rig.bank.process (send.data(), mono, bankBlock, 1.0f);
    rig.bank.process (send.data(), big, 2 * bankBlock, 1.0f);
    rig.bank.process (send.data(), big, 0, 1.0f);
    rig.bank.process (send.data(), big, bankBlock, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (mono.getMagnitude (0, 0, bankBlock), 0.0f);
    EXPECT_EQ (big.getMagnitude (0, 4 * bankBlock), 0.0f);

    juce::dsp::ConvolutionMessageQueue queue;
    // A bank never prepared writes nothing, even with its wet level up.
    LateReverbBank unprepared (queue);
    unprepared.setWetLevel (1.0f);
    unprepared.process (send.data(), big, bankBlock, 1.0f);
    EXPECT_EQ (big.getMagnitude (0, 4 * bankBlock), 0.0f);
}

TEST (LateReverbBank, DirectionalFieldPositions)
{
    const auto& layout = directionalReverbLayout();
    EXPECT_EQ (layout.name, "World-locked directional late reverb");
    ASSERT_EQ (layout.speakers.size(), 8u);

    struct Expected
    {
        const char* label;
        float az, el;
    };
    const Expected expected[8] { { "Front", 0, 0 },
                                 { "Back", 180, 0 },
                                 { "Left", -90, 0 },
                                 { "Right", 90, 0 },
                                 { "Upper front left", -45, 35 },
                                 { "Upper front right", 45, 35 },
                                 { "Upper rear left", -135, 35 },
                                 { "Upper rear right", 135, 35 } };
    // Listener centre; every speaker must sit 2 m from it.
    const Vec3 centre { 0.0f, 0.9f, 1.2f };
    for (int i = 0; i < 8; ++i)
    {
        const auto& s = layout.speakers[(size_t) i];
        EXPECT_EQ (s.id, i);
        EXPECT_EQ (s.label, expected[i].label);
        // The table gives degrees; the layout stores radians.
        EXPECT_NEAR (s.azimuthRad, expected[i].az * 3.1415927f / 180.0f, 1e-6f);
        EXPECT_NEAR (s.elevationRad, expected[i].el * 3.1415927f / 180.0f, 1e-6f);
        EXPECT_NEAR ((s.position - centre).length(), 2.0f, 1e-5f);
        EXPECT_EQ (s.distanceM, 2.0f);
        EXPECT_EQ (s.gain, 1.0f);
        EXPECT_TRUE (s.enabled);
        EXPECT_FALSE (s.isLfe);
        EXPECT_EQ (s.sizeM, 0.12f);
        EXPECT_EQ (s.calibrationDistanceM, 2.0f);
    }
    // Spot checks: left is at -x, the upper directions at 2 sin 35 deg above the ears.
    EXPECT_NEAR (layout.speakers[2].position.x, -2.0f, 1e-5f);
    // Back lies at y = 0.9 - 2, so +y points to the front.
    EXPECT_NEAR (layout.speakers[1].position.y, 0.9f - 2.0f, 1e-5f);
    EXPECT_NEAR (layout.speakers[7].position.z, 1.2f + 2.0f * std::sin (35.0f * 3.1415927f / 180.0f), 1e-5f);
}

namespace
{
/** Every direction a unit impulse in both ears: the field then is the sum of the eight directional outputs over sqrt 8 in each ear. */
std::shared_ptr<HrtfDataset> transparentHrtf() { return arv::test::makeUnitImpulseRing (8); }

// Read from the reference's eight directional outputs for one unit and sample, so the field
// expected for a block rests on that block's reference run alone.
float fieldSample (const ReferenceUnits& reference, int unit, int i)
{
    float sum = 0.0f;
    for (int r = 0; r < 8; ++r)
        sum += reference.directional[(size_t) unit].getSample (r, i);
    return sum / std::sqrt (8.0f);
}

/** The field as the bank's renderer plays it: each direction's unit impulse is heard through the interaural low-cut's
    all-pass, so the field is that response run over everything the renderer was fed since it started. */
class HeardField
{
public:
    /** One block of the field fed to the renderer (sample i); the block as heard, sample by sample. */
    std::vector<float> next (const std::function<float (int)>& fed)
    {
        // history keeps every sample fed since this object was made, so the convolution carries
        // the response across block boundaries.
        const auto start = history.size();
        for (int i = 0; i < bankBlock; ++i)
            history.push_back ((double) fed (i));
        std::vector<float> heard ((size_t) bankBlock);
        for (size_t i = 0; i < (size_t) bankBlock; ++i)
        {
            double y = 0.0;
            // k stops at start + i so nothing before the first fed sample is read: the renderer is
            // taken to start from silence.
            for (size_t k = 0; k < response.size() && k <= start + i; ++k)
                y += (double) response[k] * history[start + i - k];
            heard[i] = (float) y;
        }
        return heard;
    }

private:
    // One direction's impulse response as the renderer installs it at 48 kHz for an
    // eight-direction ring.
    std::vector<float> response = arv::test::unitImpulseAsInstalled (8, bankRate);
    std::vector<double> history;
};
} // namespace

TEST (LateReverbBank, DirectionalFieldInstallsLikeTheRenderer)
{
    auto dataset = transparentHrtf();
    juce::dsp::ConvolutionMessageQueue queue;
    LateReverbBank bank (queue);
    EXPECT_TRUE (bank.installDirectionalField (*dataset, ListenerPose {})); // not prepared: nothing to do
    EXPECT_FALSE (bank.hasDirectionalField());

    bank.prepare (bankRate, bankBlock);
    // Once prepared, the first field installs with nothing pending, while a second one goes
    // pending.
    EXPECT_TRUE (bank.installDirectionalField (*dataset, ListenerPose {}));
    EXPECT_TRUE (bank.hasDirectionalField());
    EXPECT_FALSE (bank.hasPendingDirectionalField());
    EXPECT_TRUE (bank.installDirectionalField (*dataset, ListenerPose {}));
    EXPECT_TRUE (bank.hasPendingDirectionalField());
    // A newer field replaces the one not heard yet.
    EXPECT_TRUE (bank.installDirectionalField (*dataset, ListenerPose {}));
    // The newest serial is kept to check that this is the field finally heard.
    const auto newest = bank.getDirectionalRenderer().getInstalledSerial();

    // Even a silent bank runs the renderer so the pending set's crossfade completes.
    juce::AudioBuffer<float> wetOut (2, bankBlock);
    std::vector<float> send ((size_t) bankBlock, 0.0f);
    // At most ten silent blocks are allowed for the pending field to become the heard one.
    for (int b = 0; b < 10 && bank.hasPendingDirectionalField(); ++b)
        bank.process (send.data(), wetOut, bankBlock, 1.0f);
    EXPECT_FALSE (bank.hasPendingDirectionalField());
    EXPECT_EQ (bank.getDirectionalRenderer().getHeardSerial(), newest);

    bank.prepare (bankRate, 2 * bankBlock); // the same rate keeps the field, whatever the block size
    EXPECT_TRUE (bank.hasDirectionalField());
    bank.prepare (bankRate / 2.0, bankBlock); // another rate discards it
    EXPECT_FALSE (bank.hasDirectionalField());
}

TEST (LateReverbBank, DirectionalAmountBlendsFieldAndStereo)
{
    auto dataset = transparentHrtf();
    for (const float amount : { 0.0f, 0.5f, 1.0f })
    {
        BankRig rig (amount);
        ASSERT_TRUE (rig.bank.installDirectionalField (*dataset, ListenerPose {}));
        // theta = amount * pi / 2 gives the field sin theta and the stereo pair cos theta; amount
        // 0.5 gives both about 0.707, and the squares sum to 1.
        const float theta = amount * 1.5707964f;
        HeardField field;
        // The same HeardField runs across all 40 blocks, so the all-pass tail carried between
        // blocks is part of every check.
        for (int b = 0; b < 40; ++b)
        {
            rig.runBlock();
            const auto heard = field.next ([&] (int i) { return fieldSample (rig.reference, 0, i); });
            float worst = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < bankBlock; ++i)
                {
                    const float expected =
                        (std::sin (theta) * heard[(size_t) i] + std::cos (theta) * rig.reference.outputs[0].getSample (c, i)) * 0.7f *
                        outputGain;
                    worst = std::max (worst, std::abs (rig.wetOut.getSample (c, i) - expected));
                }
            ASSERT_LT (worst, 2e-6f) << amount << " block " << b;
        }
    }
}

TEST (LateReverbBank, DirectionalAmountGlides)
{
    auto dataset = transparentHrtf();
    BankRig rig (0.0f);
    ASSERT_TRUE (rig.bank.installDirectionalField (*dataset, ListenerPose {}));
    for (int b = 0; b < 10; ++b)
        rig.runBlock();

    rig.bank.setDirectionalAmount (1.0f);
    // One-pole coefficient for a 20 ms time constant, 960 samples at 48 kHz.
    const float c = (float) (1.0 - std::exp (-1.0 / (bankRate * 0.02)));
    float smoothed = 0.0f;
    float lastStereoGain = 1.0f;
    HeardField field; // the renderer starts with the glide
    for (int b = 0; b < 40; ++b)
    {
        rig.runBlock();
        const auto heard = field.next ([&] (int i) { return fieldSample (rig.reference, 0, i); });
        float worst = 0.0f;
        for (int i = 0; i < bankBlock; ++i)
        {
            // The glide is stepped sample by sample from 0, the settled amount BankRig was built
            // with.
            smoothed += (1.0f - smoothed) * c;
            const float theta = smoothed * 1.5707964f;
            lastStereoGain = std::cos (theta);
            for (int ch = 0; ch < 2; ++ch)
            {
                const float expected =
                    (std::sin (theta) * heard[(size_t) i] + std::cos (theta) * rig.reference.outputs[0].getSample (ch, i)) * 0.7f *
                    outputGain;
                worst = std::max (worst, std::abs (rig.wetOut.getSample (ch, i) - expected));
            }
        }
        ASSERT_LT (worst, 2e-6f) << "block " << b;
    }
    // 40 blocks are about 5.3 time constants: the stereo share is nearly gone.
    EXPECT_LT (lastStereoGain, 0.01f);
    // The glide nears 1 without reaching it. After 5120 samples, smoothed is about 1 - e^-5.33,
    // roughly 0.995, and cos (0.995 * pi / 2) is about 0.0076.
    EXPECT_GT (lastStereoGain, 0.0f);
}

TEST (LateReverbBank, WithoutAFieldTheOutputIsPlainStereo)
{
    // Amount 1 asks for the field alone, yet with no field installed the stereo pair plays at full
    // level.
    BankRig rig (1.0f);
    for (int b = 0; b < 20; ++b)
    {
        rig.runBlock();
        rig.expectUnitAlone (0, "no field installed");
    }
}

TEST (LateReverbBank, FieldFollowsThePresetCrossfade)
{
    auto dataset = transparentHrtf();
    BankRig rig (1.0f);
    ASSERT_TRUE (rig.bank.installDirectionalField (*dataset, ListenerPose {}));
    HeardField field;
    rig.runBlock();
    field.next ([&] (int i) { return fieldSample (rig.reference, 0, i); });
    rig.bank.setPresetIndex (2);
    const auto& fadeIn = rig.bank.getFadeInTable();
    const auto& fadeOut = rig.bank.getFadeOutTable();
    for (int b = 0; b < 20; ++b)
    {
        rig.runBlock();
        // The two rooms' fields are faded before the renderer, so it hears their blend.
        const auto heard = field.next (
            [&] (int i)
            {
                // Index into the fade tables; 20 blocks reach 2560, well inside 12000, so no clamp
                // is needed.
                const auto k = (size_t) (b * bankBlock + i);
                return fadeOut[k] * fieldSample (rig.reference, 0, i) + fadeIn[k] * fieldSample (rig.reference, 2, i);
            });
        float worst = 0.0f;
        for (int i = 0; i < bankBlock; ++i)
        {
            // At amount 1 the stereo share is cos (pi / 2), so only the heard field is expected;
            // channel 0 alone is checked.
            const float expected = heard[(size_t) i] * 0.7f * outputGain;
            worst = std::max (worst, std::abs (rig.wetOut.getSample (0, i) - expected));
        }
        ASSERT_LT (worst, 2e-6f) << "block " << b;
    }
}

TEST (LateReverbBank, ProcessWithTheFieldAllocatesNothing)
{
    // Noise responses instead of unit impulses, so the renderer's convolution carries real content
    // inside the counted blocks.
    auto dataset = arv::test::makeDenseNoiseHrtf (256);
    BankRig rig (0.7f);
    ASSERT_TRUE (rig.bank.installDirectionalField (*dataset, ListenerPose {}));
    rig.runBlock();
    ListenerPose turned;
    turned.orientation = Quaternion::fromAxisAngle ({ 0.0f, 0.0f, 1.0f }, 0.5f);
    ASSERT_TRUE (rig.bank.installDirectionalField (*dataset, turned)); // pending: crossfades inside the counted blocks

    arv::test::AllocationCounter counter;
    for (int b = 0; b < 30; ++b)
    {
        // b / 10 steps the preset through 0, 1 and 2, and the amount flips every block so its
        // glide never settles.
        rig.bank.setPresetIndex (b / 10);
        rig.bank.setDirectionalAmount (b % 2 == 0 ? 0.7f : 0.2f);
        rig.bank.process (rig.send.data(), rig.wetOut, bankBlock, 1.0f);
    }
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
    // The pending field finished its crossfade within the counted blocks.
    EXPECT_FALSE (rig.bank.hasPendingDirectionalField());
}

/*
 * Tests the processor's main path from end to end: it is silent before it is prepared, the
 * built-in HRTF load reports each step, a downmix fallback plays until a set is installed, and
 * long host blocks match split ones. It also checks that the left and right ears get the expected
 * cues, that the audio callback never allocates or locks, and what file loads, failures and quick
 * repeated requests do to the playing set. Each test builds its own processor and calls
 * prepareToPlay before it renders. Many tests swap in gated or fake loaders so that a load's
 * outcome arrives when the test chooses. While waiting, tests keep processing blocks, because new
 * filter sets only take effect as the audio thread crossfades them in. The status text is the main
 * thing checked, and it is compared as an exact string.
 */
#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/SofaFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace arv;
using namespace arv::test;

namespace
{

void fillNoise (juce::AudioBuffer<float>& buffer, int channel, int seed, float level = 0.25f)
{
    juce::Random random (seed);
    for (int n = 0; n < buffer.getNumSamples(); ++n)
        buffer.setSample (channel, n, level * (random.nextFloat() * 2.0f - 1.0f));
}

/** Direct sound only: no room colouring, no reflections, no distance filtering. */
void makeDry (AurivaleAudioProcessor& p)
{
    // Tests that compare output against a plain function of the input, or against level and timing
    // cues, call this before prepareToPlay.
    setParameter (p, "reflectionMixAmount", 0.0f);
    setParameter (p, "roomModesAmount", 0.0f);
    setParameter (p, "distanceDrrAmount", 0.0f);
}

/** Waits for a status text while the audio keeps running: new filter sets only crossfade in as blocks are processed. */
bool waitForStatus (AurivaleAudioProcessor& p, const juce::String& text, std::set<juce::String>* seen = nullptr)
{
    // When seen is given, every status checked during the wait goes into it, so a caller can later
    // assert that some text never appeared. The result is false if playSilenceUntil reaches its
    // 10000 limit first.
    return playSilenceUntil (
        p,
        [&]
        {
            const auto status = p.getHrtfStatusText();
            if (seen != nullptr)
                seen->insert (status);
            // The match is exact, so a status that only starts with the text does not count.
            return status == text;
        },
        block, 10000);
}

// Writes the default SofaFixture into a subfolder of the temp directory, creating the folder
// first. A write error fails the test through EXPECT, but the file is still returned and the
// caller goes on.
juce::File writeTestSofa (const juce::String& name)
{
    auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-processor-tests").getChildFile (name);
    file.getParentDirectory().createDirectory();
    SofaFixture fixture;
    const auto error = writeSofaFixture (file, fixture);
    EXPECT_TRUE (error.empty()) << error;
    return file;
}
} // namespace

// Even with noise on both inputs, an unprepared processor writes zeros to both outputs and leaves
// the left level meter at zero.
TEST (ProcessorMainRoad, SilentBeforeTheFirstPrepare)
{
    AurivaleAudioProcessor p;
    EXPECT_EQ (p.getHrtfStatusText(), "Waiting for audio preparation");

    auto buffer = makeHostBuffer (block);
    fillNoise (buffer, 0, 1);
    fillNoise (buffer, 1, 2);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 0, block), 0.0f);
    EXPECT_EQ (buffer.getMagnitude (1, 0, block), 0.0f);
    EXPECT_EQ (p.getOutputLevelLeft(), 0.0f);
}

TEST (ProcessorMainRoad, BuiltInSetLoadsAndReportsEachStep)
{
    AurivaleAudioProcessor p;
    // The gate holds the built-in load until release(), so the "Loading" status and the inactive
    // binaural state can be checked without racing the loader.
    GatedLoader gate;
    p.setBuiltInLoaderForTesting (gate.loader());

    p.prepareToPlay (rate, block);
    EXPECT_EQ (p.getHrtfStatusText(), "Loading built-in HRTF...");
    EXPECT_FALSE (p.isBinauralActive());

    gate.release();
    EXPECT_TRUE (waitForStatus (p, "Ready: built-in HRTF")) << p.getHrtfStatusText();
    EXPECT_TRUE (p.isBinauralActive());
    EXPECT_FALSE (p.hasExternalHrtfFile());
}

// The built-in load is held back, so the output is the fallback: both outputs carry half the sum
// of inputs 0 and 1, delayed by the routing lag.
TEST (ProcessorMainRoad, DownmixFallbackIsHalfTheSumUntilTheFirstInstall)
{
    AurivaleAudioProcessor p;
    GatedLoader gate;
    p.setBuiltInLoaderForTesting (gate.loader());
    makeDry (p);
    p.prepareToPlay (rate, block);

    // The speaker feeds, and with them their sum, run the routing's lag behind the inputs.
    constexpr int lag = RoutingMatrix::feedLagSamples;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> previousInput;
    for (int pass = 0; pass < 4; ++pass) // past the 20 ms ramp
    {
        auto buffer = makeHostBuffer (block);
        fillNoise (buffer, 0, 10 + pass);
        fillNoise (buffer, 1, 20 + pass);
        const juce::AudioBuffer<float> input (buffer);
        p.processBlock (buffer, midi);

        // Only the fourth block is checked, because the earlier ones still hold the fade-in ramp.
        if (pass == 3)
            for (int n = 0; n < block; ++n)
            {
                // With a lag L, output sample n below L comes from the previous block. For
                // example, n = 0 reads previousInput at block - L, and n = L reads the current
                // input at index 0.
                const auto& source = n >= lag ? input : previousInput;
                const auto at = n >= lag ? n - lag : block + n - lag;
                const auto expected = 0.5f * (source.getSample (0, at) + source.getSample (1, at));
                ASSERT_NEAR (buffer.getSample (0, n), expected, 1.0e-5f) << n;
                ASSERT_NEAR (buffer.getSample (1, n), expected, 1.0e-5f) << n;
            }
        previousInput = input;
    }

    // Switched off, the fallback fades to silence within 20 ms.
    setParameter (p, "debugDownmixEnabled", 0.0f);
    // Only the third block after the switch must be exactly silent; the earlier ones may still
    // carry the fade-out.
    for (int pass = 0; pass < 3; ++pass)
    {
        auto buffer = makeHostBuffer (block);
        fillNoise (buffer, 0, 30 + pass);
        p.processBlock (buffer, midi);
        if (pass == 2)
            EXPECT_EQ (buffer.getMagnitude (0, 0, block), 0.0f);
    }
}

// One processor gets a block three times the prepared size and the other gets the same input in
// three prepared-size pieces. Both outputs must match within 1e-6. Inputs 0, 1 and 4 carry noise,
// and all 16 channels are copied into each piece.
TEST (ProcessorMainRoad, LongHostBlocksEqualPreparedSizeCalls)
{
    AurivaleAudioProcessor whole, pieces;
    GatedLoader gateWhole, gatePieces;
    whole.setBuiltInLoaderForTesting (gateWhole.loader());
    pieces.setBuiltInLoaderForTesting (gatePieces.loader());
    whole.prepareToPlay (rate, block);
    pieces.prepareToPlay (rate, block);
    // The room-model thread hands both the same room response; it must have finished before comparing.
    ASSERT_TRUE (settleRoomModels ({ &whole, &pieces }));

    juce::MidiBuffer midi;
    auto big = makeHostBuffer (3 * block);
    fillNoise (big, 0, 5);
    fillNoise (big, 1, 6);
    fillNoise (big, 4, 7);
    // A copy is taken before processing because processBlock overwrites big in place.
    auto reference = big;

    whole.processBlock (big, midi);
    for (int part = 0; part < 3; ++part)
    {
        auto piece = makeHostBuffer (block);
        for (int ch = 0; ch < 16; ++ch)
            piece.copyFrom (ch, 0, reference, ch, part * block, block);
        pieces.processBlock (piece, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block; ++n)
                ASSERT_NEAR (piece.getSample (ch, n), big.getSample (ch, part * block + n), 1.0e-6f) << ch << " " << n;
    }
}

TEST (ProcessorMainRoad, LeftSpeakerIsLouderAndEarlierInTheLeftEar)
{
    AurivaleAudioProcessor p;
    makeDry (p);
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF")) << p.getHrtfStatusText();
    // The pose rebuild after the install must have landed: its sets wait for the audio thread's crossfades.
    juce::MidiBuffer silenceMidi;
    auto silence = makeHostBuffer (block);
    // The buffer is cleared on each call because processBlock leaves its output there. The limit
    // of 60000 is passed on to pumpUntil.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            silence.clear();
            p.processBlock (silence, silenceMidi);
            return p.isPoseUpdateIdle();
        },
        60000));

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> left (1, 0), right (1, 0);
    juce::AudioBuffer<float> in (1, 0);
    const int blocks = 40;
    left.setSize (1, blocks * block);
    right.setSize (1, blocks * block);
    in.setSize (1, blocks * block);
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = makeHostBuffer (block);
        fillNoise (buffer, 0, 100 + b);
        p.processBlock (buffer, midi);
        left.copyFrom (0, b * block, buffer, 0, 0, block);
        right.copyFrom (0, b * block, buffer, 1, 0, block);
    }

    // The first ten blocks are left out of the RMS and the correlation, so only settled output is
    // measured.
    const auto skip = 10 * block;
    const auto rmsL = left.getRMSLevel (0, skip, left.getNumSamples() - skip);
    const auto rmsR = right.getRMSLevel (0, skip, right.getNumSamples() - skip);
    EXPECT_GT (rmsL, 1.5f * rmsR) << rmsL << " vs " << rmsR;

    // Interaural time difference: the right ear lags the left (positive lag of right against left).
    int bestLag = 0;
    double best = -1.0;
    // Cross-correlation: for each lag, the sum of left[n] * right[n + lag] is taken, and the
    // largest sum marks the lag at which the right ear best matches a delayed left ear. The loop
    // stops 64 samples early, so n + lag stays inside the buffer for lags up to 40.
    for (int lag = -40; lag <= 40; ++lag)
    {
        double sum = 0.0;
        for (int n = skip; n < left.getNumSamples() - 64; ++n)
            if (n + lag >= 0)
                sum += (double) left.getSample (0, n) * right.getSample (0, n + lag);
        if (sum > best)
        {
            best = sum;
            bestLag = lag;
        }
    }
    // A lag of 0 or one at the edge of the search range fails, so a delay must show up inside the
    // range.
    EXPECT_GT (bestLag, 0) << "right ear should lag";
    EXPECT_LT (bestLag, 40);
}

// Uses 16 speakers at 128-sample blocks. Each processBlock runs inside its own AllocationCounter
// scope, and both the allocation and the lock totals must stay at zero in steady state and while a
// new install crossfades in.
TEST (ProcessorMainRoad, AudioCallbackAllocatesNothingSteadyOrDuringAnInstall)
{
    AurivaleAudioProcessor p;
    setParameter (p, "speakerLayout", 5.0f);
    // The layout change is waited for before prepareToPlay, so the engines are prepared for all 16
    // speakers.
    pumpUntil ([&] { return p.getSpeakerLayout().speakers.size() == 16; });
    p.prepareToPlay (rate, 128);
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF"));

    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (128);
    std::int64_t allocations = 0, locks = 0;
    const auto runFor = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            // The noise is refilled outside the counter's scope, so its cost is not counted. The
            // seeds differ for each block and channel.
            for (int ch = 0; ch < 16; ++ch)
                fillNoise (buffer, ch, b * 16 + ch, 0.1f);
            AllocationCounter counter;
            p.processBlock (buffer, midi);
            allocations += counter.count();
            locks += counter.lockCount();
        }
    };

    runFor (200);
    EXPECT_EQ (allocations, 0) << "steady state";
    EXPECT_EQ (locks, 0) << "steady state";

    p.useBuiltInHrtf(); // a new install crossfades in while we keep rendering
    // Runs up to 100 rounds of four blocks plus one message-loop turn, so the install can finish.
    // The totals carry over from the steady run, so the checks below cover both phases.
    for (int i = 0; i < 100 && p.getHrtfStatusText() != "Ready: built-in HRTF"; ++i)
    {
        runFor (4);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    runFor (100);
    EXPECT_EQ (allocations, 0) << "during an install";
    EXPECT_EQ (locks, 0) << "during an install";
}

// Before prepareToPlay, a file request records no external file and a built-in request only
// changes the status text.
TEST (ProcessorMainRoad, RequestsWhileUnpreparedChangeNothing)
{
    AurivaleAudioProcessor p;
    const auto file = writeTestSofa ("unprepared.sofa");
    p.loadHrtfFileAsync (file);
    EXPECT_EQ (p.getHrtfStatusText(), "Waiting for audio preparation");
    EXPECT_FALSE (p.hasExternalHrtfFile());

    p.useBuiltInHrtf();
    EXPECT_EQ (p.getHrtfStatusText(), "Built-in HRTF selected; waiting for audio preparation");
}

TEST (ProcessorMainRoad, FileLoadsThenBadFileKeepsThePreviousSet)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF"));

    const auto good = writeTestSofa ("subject_003.sofa");
    p.loadHrtfFileAsync (good);
    ASSERT_TRUE (waitForStatus (p, "Ready: subject_003.sofa")) << p.getHrtfStatusText();
    EXPECT_TRUE (p.hasExternalHrtfFile());

    // Files the loader refuses: the status gives the reason, and the set that plays, with its path in the state, stays.
    const auto silent = SofaFixture::sphere (0.0);
    auto tiny = silent; // one tap in each ear, far below a float gain's reach
    // The offset tiny.samples puts the second tap at the same position in the second ear's
    // response.
    tiny.ir[4] = 1.0e-40;
    tiny.ir[(size_t) tiny.samples + 4] = 1.0e-40;
    auto negativeDelay = SofaFixture::sphere (1.0);
    negativeDelay.delays[3] = -10.0;
    SofaFixture huge; // finite as stored; resampled from 768 kHz to 48 kHz, beyond the float range
    huge.sampleRate = 768000.0;
    huge.ir.assign (16, 1.5e38);
    juce::MemoryBlock junk (4096);
    juce::Random (7).fillBitsRandomly (junk.getData(), junk.getSize());
    juce::MemoryBlock measured;
    // A measured file is read whole so that its first 50001 bytes can be written as the truncated
    // case. The expected message quotes the file's full size.
    ASSERT_TRUE (juce::File (ARV_MEASURED_SOFA_PATH).loadFileAsData (measured));

    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> write;
        juce::String status; // empty: any "SOFA error: " with a message
    };
    // Each helper returns a writer that captures its data by value, so each case writes its own
    // file only when it runs.
    const auto fixture = [] (const SofaFixture& f) { return [f] (const juce::File& file) { EXPECT_EQ (writeSofaFixture (file, f), ""); }; };
    const auto bytes = [] (const juce::MemoryBlock& b, size_t size)
    { return [b, size] (const juce::File& file) { EXPECT_TRUE (file.replaceWithData (b.getData(), size)); }; };
    const std::vector<Case> cases {
        { "junk.sofa", bytes (junk, junk.getSize()), {} },
        { "silent.sofa", fixture (silent), "SOFA error: Data.IR is silent: every impulse response is zero" },
        { "tiny.sofa", fixture (tiny), "SOFA error: Data.IR is too quiet to bring to a head's level" },
        { "negativeDelay.sofa", fixture (negativeDelay), "SOFA error: Data.Delay holds a negative onset delay" },
        { "huge.sofa", fixture (huge), "SOFA error: Data.IR overflows when resampled to the session's rate" },
        { "cut.sofa", bytes (measured, 50001),
          "SOFA error: SOFA file is truncated: its header gives " + juce::String ((juce::int64) measured.getSize()) +
              " bytes, it holds 50001" },
    };
    // Each bad file sits beside the good one. After every refusal, the good file must still be
    // playing, binaural rendering must be active, and the saved state's hrtfFilePath must still
    // name the good file.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bad = good.getSiblingFile (c.name);
        c.write (bad);
        p.loadHrtfFileAsync (bad);
        if (c.status.isEmpty())
        {
            // The reason for random bytes is not fixed, so only the prefix and a non-empty message
            // after it are checked.
            ASSERT_TRUE (pumpUntil ([&] { return p.getHrtfStatusText().startsWith ("SOFA error: "); })) << p.getHrtfStatusText();
            EXPECT_GT (p.getHrtfStatusText().length(), juce::String ("SOFA error: ").length());
        }
        else
        {
            ASSERT_TRUE (waitForStatus (p, c.status)) << p.getHrtfStatusText();
        }
        // The test waits until the load job has ended, so a late result cannot change the state
        // after the assertions below.
        ASSERT_TRUE (pumpUntil ([&] { return p.isHrtfLoadIdle(); }));
        EXPECT_TRUE (p.hasExternalHrtfFile());
        EXPECT_TRUE (p.isBinauralActive());
        juce::MemoryBlock state;
        p.getStateInformation (state);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("hrtfFilePath"), good.getFullPathName());
    }
}

TEST (ProcessorMainRoad, EachLoadOutcomeSaysWhatBecameOfTheSet)
{
    // A set the engines refuse (here: one loaded for another rate than the one prepared) is kept but not installed,
    // and the status says so instead of "Ready"; a load that fails says which set failed. The loaders stand in for
    // the real ones with a small fixture, so each outcome comes at once.
    const auto fixture = writeTestSofa ("outcome.sofa");
    // fixtureAt loads at whatever rate is asked for. otherRate always loads at 44100 whatever the
    // prepared rate is, and failing returns no set with code 3 and a reason.
    const auto fixtureAt = [fixture] (double sampleRate) { return SofaLoader().load (fixture, sampleRate); };
    const auto failing = [] (double) { return HrtfLoadResult { nullptr, 3, "no measurements in it" }; };
    const auto otherRate = [fixtureAt] (double) { return fixtureAt (44100.0); };

    struct Case
    {
        const char* what;
        std::function<HrtfLoadResult (double)> builtIn;
        std::function<HrtfLoadResult (double)> file; // none: the built-in set alone is loaded
        juce::String status;
    };
    const Case cases[] = {
        { "the built-in set fails", failing, nullptr, "Built-in SOFA error: no measurements in it" },
        { "the built-in set is refused", otherRate, nullptr, "Built-in HRTF loaded; filter update is pending" },
        { "a file fails", fixtureAt, failing, "SOFA error: no measurements in it" },
        { "a file's set is refused", fixtureAt, otherRate, "SOFA loaded; filter update is pending" },
    };

    for (const auto& c : cases)
    {
        AurivaleAudioProcessor p;
        p.setBuiltInLoaderForTesting (c.builtIn);
        if (c.file != nullptr)
            p.setFileLoaderForTesting ([load = c.file] (const juce::File&, double sampleRate) { return load (sampleRate); });
        p.prepareToPlay (rate, block);
        if (c.file != nullptr)
        {
            // In the file cases, the built-in set must be playing first, so the file's outcome is
            // reported against an installed set.
            ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF")) << c.what << ": " << p.getHrtfStatusText();
            p.loadHrtfFileAsync (fixture);
        }
        EXPECT_TRUE (waitForStatus (p, c.status)) << c.what << ": " << p.getHrtfStatusText();
    }
}

// Two requests sent back to back: the status names the second at once, and "Ready: first.sofa"
// must never be seen, during the wait or after the jobs end.
TEST (ProcessorMainRoad, OnlyTheLatestOfTwoQuickRequestsReports)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF"));

    const auto first = writeTestSofa ("first.sofa");
    const auto second = writeTestSofa ("second.sofa");
    std::set<juce::String> seen;
    p.loadHrtfFileAsync (first);
    p.loadHrtfFileAsync (second);
    EXPECT_EQ (p.getHrtfStatusText(), "Loading second.sofa...");
    ASSERT_TRUE (waitForStatus (p, "Ready: second.sofa", &seen));
    // Whatever became of the first request, its job has ended by now.
    ASSERT_TRUE (pumpUntil ([&] { return p.isHrtfLoadIdle(); }, 60000));
    // The final status is recorded too, in case it changed after the wait ended.
    seen.insert (p.getHrtfStatusText());
    EXPECT_EQ (seen.count ("Ready: first.sofa"), 0u);
    EXPECT_EQ (p.getHrtfStatusText(), "Ready: second.sofa");
}

// The stored file is deleted, then the processor is prepared again at a different rate. The
// external flag stays set until the built-in set finishes loading, and then it is cleared.
TEST (ProcessorMainRoad, AStoredFileThatIsGoneFallsBackToTheBuiltInSet)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF"));

    const auto file = writeTestSofa ("vanishing.sofa");
    p.loadHrtfFileAsync (file);
    ASSERT_TRUE (waitForStatus (p, "Ready: vanishing.sofa"));
    ASSERT_TRUE (file.deleteFile());

    p.releaseResources();
    p.prepareToPlay (44100.0, block);
    EXPECT_TRUE (p.hasExternalHrtfFile()); // until the built-in load completes
    ASSERT_TRUE (waitForStatus (p, "Ready: built-in HRTF")) << p.getHrtfStatusText();
    EXPECT_FALSE (p.hasExternalHrtfFile());
}

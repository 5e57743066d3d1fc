// The processor's life cycle as hosts drive it: preparing again, rendering offline, restoring a state, the switch from
// the downmix fallback to the first HRIR set, and removal while an HRTF load runs.

#include "ProcessorTestSupport.h"
#include "support/Ears.h"
#include "support/HangingSofa.h"
#include "support/SofaFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

using namespace arv;
using namespace arv::test;

namespace
{

/** Host blocks of noise on input 1: one 10 ms cycle of noise repeated, so that every 10 ms of it carries the same
    spectrum and a measure over 10 ms of sound is as steady as one over a second. */
Ears renderNoise (AurivaleAudioProcessor& p, int blocks, int blockSize, int seed)
{
    std::vector<float> cycle ((size_t) (rate / 100));
    juce::Random random (seed);
    for (auto& v : cycle)
        v = 0.25f * (random.nextFloat() * 2.0f - 1.0f);

    Ears out;
    juce::MidiBuffer midi;
    size_t position = 0;
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = makeHostBuffer (blockSize);
        for (int n = 0; n < blockSize; ++n, position = (position + 1) % cycle.size())
            buffer.setSample (0, n, cycle[position]);
        p.processBlock (buffer, midi);
        out.append (buffer, blockSize);
    }
    return out;
}

/** Ready, with the rebuilds that follow the install applied and crossfaded. */
bool readyAndSettled (AurivaleAudioProcessor& p, int blockSize = block)
{
    return playUntilStatus (p, "Ready: built-in HRTF", blockSize) &&
           playSilenceUntil (
               p, [&] { return p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, blockSize);
}

juce::File fixtureFolder() { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-life-cycle-tests"); }

juce::File writeFixture (const juce::String& name)
{
    auto file = fixtureFolder().getChildFile (name);
    file.getParentDirectory().createDirectory();
    SofaFixture fixture;
    const auto error = writeSofaFixture (file, fixture);
    EXPECT_TRUE (error.empty()) << error;
    return file;
}

juce::File writeBrokenFile (const juce::String& name)
{
    auto file = fixtureFolder().getChildFile (name);
    file.getParentDirectory().createDirectory();
    juce::MemoryBlock junk (4096);
    juce::Random (7).fillBitsRandomly (junk.getData(), junk.getSize());
    file.replaceWithData (junk.getData(), junk.getSize());
    return file;
}

/** The processor's own state with its SOFA path replaced. */
juce::MemoryBlock stateNaming (AurivaleAudioProcessor& p, const juce::File& sofa)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    xml->setAttribute ("hrtfFilePath", sofa.getFullPathName());
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);
    return edited;
}
} // namespace

TEST (ProcessorLifeCycle, PreparingAgainAtTheSameRateKeepsTheFiltersAndIsBinauralAtOnce)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (readyAndSettled (p)) << p.getHrtfStatusText();
    const auto settled = renderNoise (p, 40, block, 100);
    const auto settledSide = settled.sideOverMid (20 * block, 20 * block);
    const auto settledLevel = settled.rms (20 * block, 20 * block);
    ASSERT_GT (settledSide, 0.05) << "binaural";

    // A host re-activation, once with the same block size and once with another.
    for (const int blockSize : { block, 128 })
    {
        p.releaseResources();
        p.prepareToPlay (rate, blockSize);
        EXPECT_TRUE (p.isBinauralActive()) << blockSize;
        EXPECT_TRUE (p.isHrtfLoadIdle()) << "nothing to load again at " << blockSize;
        EXPECT_EQ (p.getHrtfStatusText(), "Ready: built-in HRTF");

        // The first 10 ms are the binaural image at its settled level (the direct sound arrives after its travel
        // time from the speaker, so the span is taken from there).
        const auto after = renderNoise (p, 20 * block / blockSize, blockSize, 100);
        const auto onset = after.onset();
        ASSERT_LT (onset, (size_t) (0.02 * rate)) << blockSize;
        const auto first10ms = (size_t) (0.01 * rate);
        EXPECT_GT (after.sideOverMid (onset, first10ms), 0.9 * settledSide) << blockSize;
        const auto levelDb = 20.0 * std::log10 (after.rms (onset, first10ms) / settledLevel);
        EXPECT_LT (std::abs (levelDb), 3.0) << blockSize;
        std::cout << "re-prepared for blocks of " << blockSize << ": side/mid " << after.sideOverMid (onset, first10ms) << " (settled "
                  << settledSide << "), level " << levelDb << " dB against the settled level, sound from sample " << onset << "\n";
    }

    // Another rate needs filters resampled for it: they load again.
    p.releaseResources();
    p.prepareToPlay (44100.0, block);
    EXPECT_FALSE (p.isBinauralActive());
    EXPECT_TRUE (playUntilStatus (p, "Ready: built-in HRTF")) << p.getHrtfStatusText();
}

TEST (ProcessorLifeCycle, TheFirstSetFadesInOverTheHeardFallbackInsteadOfStepping)
{
    AurivaleAudioProcessor p;
    GatedLoader gate;
    p.setBuiltInLoaderForTesting (gate.loader());
    setParameter (p, "reflectionMixAmount", 0.0f);
    setParameter (p, "roomModesAmount", 0.0f);
    constexpr int smallBlock = 64;
    p.prepareToPlay (rate, smallBlock);

    // A steady tone: the fallback and the binaural image are both smooth sines, so any step or onset transient at the
    // switch stands out in the second difference of the output.
    Ears out;
    juce::MidiBuffer midi;
    int64_t phase = 0;
    const auto playBlock = [&]
    {
        auto buffer = makeHostBuffer (smallBlock);
        for (int n = 0; n < smallBlock; ++n)
            buffer.setSample (0, n, 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 500.0 * (double) phase++ / rate));
        p.processBlock (buffer, midi);
        out.append (buffer, smallBlock);
    };
    for (int b = 0; b < 40; ++b)
        playBlock();
    ASSERT_EQ (out.sideOverMid (0, out.left.size()), 0.0) << "the fallback is mono";
    const auto fallbackEnd = out.left.size();

    gate.release();
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            playBlock();
            return p.isBinauralActive();
        },
        60000));
    const auto switchBlock = out.left.size() - smallBlock;
    for (int b = 0; b < 200; ++b)
        playBlock();

    const auto roughness = [&] (size_t from, size_t to)
    {
        float largest = 0.0f;
        for (size_t n = std::max<size_t> (from, 1); n + 1 < std::min (to, out.left.size()); ++n)
            for (const auto* ear : { &out.left, &out.right })
                largest = std::max (largest, std::abs ((*ear)[n + 1] - 2.0f * (*ear)[n] + (*ear)[n - 1]));
        return largest;
    };
    const auto steady =
        std::max (roughness (fallbackEnd / 2, fallbackEnd), roughness (out.left.size() - 100 * smallBlock, out.left.size()));
    const auto acrossTheSwitch = roughness (switchBlock, switchBlock + (size_t) (0.05 * rate));
    // A linear fade bends the tone slightly where it starts and ends; a step is hundreds of times larger than that.
    EXPECT_LT (acrossTheSwitch, 4.0f * steady) << "a step or an onset transient at the switch";
    std::cout << "largest second difference across the switch " << acrossTheSwitch << ", in steady playing " << steady << "\n";
    EXPECT_GT (out.sideOverMid (out.left.size() - 100 * smallBlock, 100 * smallBlock), 0.05) << "binaural in the end";
}

TEST (ProcessorLifeCycle, ARestoredSofaPathIsStoredAtOnceAndAPrepareBeforeItsLoadEndsLoadsIt)
{
    const auto sofa = writeFixture ("restored_subject.sofa");
    AurivaleAudioProcessor p;
    GatedLoader gate;
    p.setBuiltInLoaderForTesting (gate.loader());
    p.prepareToPlay (rate, block); // the built-in load holds the pool until released

    const auto blob = stateNaming (p, sofa);
    p.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (savedPath (p), sofa.getFullPathName()) << "a save before the load ends names the restored file";
    EXPECT_TRUE (p.hasExternalHrtfFile());

    // The host activates the plug-in again before the load has even started.
    p.releaseResources();
    p.prepareToPlay (rate, block);
    gate.release();
    EXPECT_TRUE (playUntilStatus (p, "Ready: restored_subject.sofa")) << p.getHrtfStatusText();
    EXPECT_EQ (savedPath (p), sofa.getFullPathName());
}

TEST (ProcessorLifeCycle, AStoredFileThatFailsToLoadFallsBackToTheBuiltInSetAndSaysWhich)
{
    const auto broken = writeBrokenFile ("broken_subject.sofa");

    struct Case
    {
        const char* what;
        bool preparedBeforeTheRestore;
    };
    for (const auto& c : { Case { "restored, then prepared", false }, Case { "restored while playing", true } })
    {
        AurivaleAudioProcessor p;
        if (c.preparedBeforeTheRestore)
        {
            p.prepareToPlay (rate, block);
            ASSERT_TRUE (readyAndSettled (p)) << c.what;
        }
        AurivaleAudioProcessor source;
        const auto blob = stateNaming (source, broken);
        p.setStateInformation (blob.getData(), (int) blob.getSize());
        if (! c.preparedBeforeTheRestore)
            p.prepareToPlay (rate, block);

        ASSERT_TRUE (pumpUntil (
            [&]
            {
                juce::MidiBuffer midi;
                auto buffer = makeHostBuffer (block);
                p.processBlock (buffer, midi);
                return p.getHrtfStatusText().startsWith ("Ready: built-in HRTF");
            },
            60000))
            << c.what << ": " << p.getHrtfStatusText();
        EXPECT_TRUE (p.isBinauralActive()) << c.what << ": not the mono fallback";
        EXPECT_TRUE (p.getHrtfStatusText().contains ("broken_subject.sofa")) << c.what << ": " << p.getHrtfStatusText();
        EXPECT_FALSE (p.hasExternalHrtfFile()) << c.what;
        EXPECT_EQ (savedPath (p), juce::String()) << c.what;
    }
}

TEST (ProcessorLifeCycle, RemovalWaitsForARunningLoadAsLongAsItsBoundAndNoLonger)
{
    // A host removes the plug-in within ten seconds whatever a load does; the test holds the processor to a bound of
    // its own, so that it sees the bound end the wait without waiting out the host's.
    ASSERT_EQ (AurivaleAudioProcessor().getHrtfLoadStopTimeoutMs(), 10000);
    constexpr int bound = 1000;

    // A load that never ends by itself, as a file on a network share that stops answering.
    struct Hang
    {
        juce::WaitableEvent started { true }, release { true }, returned { true };
    };
    const auto hang = std::make_shared<Hang>();

    auto p = std::make_unique<AurivaleAudioProcessor>();
    p->setWaitBoundsForTesting (bound, AurivaleAudioProcessor::defaultOfflineWaitLimitMs);
    p->setBuiltInLoaderForTesting (
        [hang] (double sampleRate)
        {
            hang->started.signal();
            hang->release.wait (-1);
            auto result = SofaLoader().loadBuiltIn (sampleRate);
            hang->returned.signal();
            return result;
        });
    p->prepareToPlay (rate, block);
    ASSERT_TRUE (hang->started.wait (60000));

    std::atomic<bool> removed { false };
    std::atomic<double> removalMs { 0.0 };
    std::thread host (
        [&]
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            p.reset();
            removalMs = juce::Time::getMillisecondCounterHiRes() - start;
            removed = true;
        });
    // Generous, for a loaded machine, yet far below a wait for the load itself.
    const bool removedInTime = pumpUntil ([&] { return removed.load(); }, 60000);
    hang->release.signal(); // now the load may end, by itself
    host.join();
    ASSERT_TRUE (removedInTime) << "removal waited for the hung load";
    // The load kept running, so the bound alone ended the wait. The processor's own threads stop at once; a loaded
    // machine under a sanitizer may add a few seconds, yet a removal that waited out the host's ten seconds fails.
    EXPECT_GE (removalMs.load(), bound - 1.0);
    EXPECT_LT (removalMs.load(), bound + 7000.0);
    EXPECT_TRUE (hang->returned.wait (60000));
}

TEST (ProcessorLifeCycle, AParseThatNeverEndsHoldsNoHostCallAndThePreviousSetPlaysOn)
{
    // libmysofa's parse of the known file never ends. The host's calls must not wait for it, the set that played before
    // must go on playing binaurally at every rate, later loads must not queue behind it, and trying the file again
    // must not leave another parse behind each time. The times of the host's calls are printed; the bound asserted is
    // generous for sanitizer builds on a loaded machine, yet far below the parse deadline (10 s) that a call waiting
    // for the parse would take, and the ten seconds a call once waited.
    const juce::File spinning (ARV_SPINNING_SOFA_PATH);
    ASSERT_TRUE (spinning.existsAsFile());
    auto previousFile = fixtureFolder().getChildFile ("previous_subject.sofa");
    auto secondFile = fixtureFolder().getChildFile ("second_subject.sofa");
    previousFile.getParentDirectory().createDirectory();
    ASSERT_EQ (writeSofaFixture (previousFile, SofaFixture::sphere (1.0)), "");
    ASSERT_EQ (writeSofaFixture (secondFile, SofaFixture::sphere (0.8)), "");
    constexpr double boundMs = 2500.0;
    const juce::String givenUp = "SOFA file could not be read within 10 s: it is probably damaged";

    const auto timed = [] (const std::function<void()>& call)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        call();
        return juce::Time::getMillisecondCounterHiRes() - start;
    };
    const auto binauralAt = [] (AurivaleAudioProcessor& p, const juce::String& status, double sampleRate)
    {
        EXPECT_TRUE (playUntilStatus (p, status)) << sampleRate << " Hz: " << p.getHrtfStatusText();
        EXPECT_TRUE (p.isBinauralActive()) << sampleRate << " Hz";
        const auto heard = renderNoise (p, 40, block, 100);
        const auto side = heard.sideOverMid (20 * block, 20 * block);
        EXPECT_GT (side, 0.05) << sampleRate << " Hz: not the mono fallback";
        return side;
    };

    auto p = std::make_unique<AurivaleAudioProcessor>();
    p->prepareToPlay (rate, block);
    p->loadHrtfFileAsync (previousFile);
    const auto sideBefore = binauralAt (*p, "Ready: previous_subject.sofa", rate);
    // Until the load's parse has started: a call made earlier finds the load still queued and simply drops it.
    const auto loadUntilItParses = [&p] (const juce::File& file)
    {
        const auto before = SofaLoader::parsesRunning();
        p->loadHrtfFileAsync (file);
        EXPECT_TRUE (pumpUntil ([before] { return SofaLoader::parsesRunning() > before; }, 60000)) << "the parse did not start";
    };

    // While the parse runs: the host prepares at another rate. The choice stands: the file is parsed again at the new
    // rate, given up at its deadline, and the set that played comes back at the new rate, with the failure named.
    const auto parsesBefore = SofaLoader::parsesRunning();
    loadUntilItParses (spinning);
    EXPECT_EQ (p->getHrtfStatusText(), "Loading parse-spins.bin...");
    const auto prepareWhileParsing = timed ([&] { p->prepareToPlay (44100.0, block); });
    EXPECT_EQ (savedPath (*p), spinning.getFullPathName());
    const auto sideAt44k = binauralAt (*p, "Ready: previous_subject.sofa (SOFA error in parse-spins.bin: " + givenUp + ")", 44100.0);
    EXPECT_EQ (savedPath (*p), previousFile.getFullPathName());
    // At most the one the preparation made pointless and the one given up (an earlier parse made pointless may end
    // meanwhile: the count only falls by itself).
    const auto parsesLeft = SofaLoader::parsesRunning() - parsesBefore;
    EXPECT_LE (parsesLeft, 2);

    // Tried again, four times: each refused at once for what it did before; the previous set plays on, nothing more runs.
    for (int retry = 0; retry < 4; ++retry)
    {
        const auto refusedAfter = timed (
            [&]
            {
                p->loadHrtfFileAsync (spinning);
                EXPECT_TRUE (playUntilStatus (*p, "SOFA error: " + givenUp)) << p->getHrtfStatusText();
            });
        EXPECT_LT (refusedAfter, boundMs) << "refused at once";
        EXPECT_TRUE (p->isBinauralActive());
        EXPECT_TRUE (p->hasExternalHrtfFile());
        EXPECT_EQ (savedPath (*p), previousFile.getFullPathName());
    }
    EXPECT_LE (SofaLoader::parsesRunning() - parsesBefore, parsesLeft) << "a retry left a parse behind";

    const auto prepareAfterGivingUp = timed ([&] { p->prepareToPlay (96000.0, block); });
    const auto sideAt96k = binauralAt (*p, "Ready: previous_subject.sofa", 96000.0);
    const auto release = timed ([&] { p->releaseResources(); });
    p->prepareToPlay (rate, block);

    // A second good file loads at once, queued behind nothing.
    p->loadHrtfFileAsync (secondFile);
    binauralAt (*p, "Ready: second_subject.sofa", rate);

    // Removal while a parse of another file that never ends runs.
    loadUntilItParses (writeHangingSofa (fixtureFolder().getChildFile ("also_spins.sofa"), 1 << 16, 0x57040001));
    const auto removal = timed ([&] { p.reset(); });

    std::cout << "host calls with a parse that never ends: prepareToPlay while it runs " << prepareWhileParsing
              << " ms, prepareToPlay after it was given up " << prepareAfterGivingUp << " ms, releaseResources " << release
              << " ms, destruction while it runs " << removal << " ms; side/mid " << sideBefore << " before, " << sideAt44k
              << " at 44.1 kHz, " << sideAt96k << " at 96 kHz\n";
    EXPECT_LT (prepareWhileParsing, boundMs);
    EXPECT_LT (prepareAfterGivingUp, boundMs);
    EXPECT_LT (release, boundMs);
    EXPECT_LT (removal, boundMs);
}

TEST (ProcessorLifeCycle, ARefusedSetLeavesThePreviousSetPlayingAndSaysWhy)
{
    // Sets the loader refuses although libmysofa reads them: too long for the renderer, silent in one ear, every
    // measurement in one direction, positions in units it cannot read. Each says why; the set before plays on.
    auto previousFile = fixtureFolder().getChildFile ("kept_subject.sofa");
    previousFile.getParentDirectory().createDirectory();
    ASSERT_EQ (writeSofaFixture (previousFile, SofaFixture::sphere (1.0)), "");

    auto longResponses = SofaFixture::sphere (1.0);
    longResponses.samples = SofaLoader::maxResponseTaps + 1;
    longResponses.compressed = true;
    longResponses.ir.assign ((size_t) (longResponses.measurementCount() * 2 * longResponses.samples), 0.0);
    for (size_t i = 0; i < longResponses.ir.size(); i += 13)
        longResponses.ir[i] = 0.05;
    auto silentRight = SofaFixture::sphere (1.0);
    for (int m = 0; m < silentRight.measurementCount(); ++m)
        std::fill_n (silentRight.ir.begin() + (m * 2 + 1) * silentRight.samples, silentRight.samples, 0.0);
    auto oneDirection = SofaFixture::sphere (1.0);
    for (auto& position : oneDirection.sourcePositions)
        position = { 0.0, 0.0, 0.0 };
    auto centimetres = SofaFixture::sphere (1.0);
    centimetres.sourceUnits = "degree, degree, cm";

    struct Case
    {
        const char* name;
        const SofaFixture& fixture;
        juce::String message;
    };
    const Case cases[] = {
        { "long_room_response.sofa", longResponses,
          "impulse responses are " + juce::String (SofaLoader::maxResponseTaps + 1) +
              " taps long at the session's rate, over the limit of " + juce::String (SofaLoader::maxResponseTaps) +
              " taps the renderer can play in real time (responses this long are a room's rather than a head's)" },
        { "silent_right.sofa", silentRight, "Data.IR is silent in the right ear: every right-ear impulse response is zero" },
        { "one_direction.sofa", oneDirection,
          "SourcePosition gives all 61 measurements the same direction: the set cannot place a sound anywhere else" },
        { "centimetres.sofa", centimetres,
          "SourcePosition Units \"degree, degree, cm\" are not supported: spherical positions take degrees (or radians) and metres, "
          "Cartesian ones metres" },
    };

    AurivaleAudioProcessor p;
    p.prepareToPlay (rate, block);
    p.loadHrtfFileAsync (previousFile);
    ASSERT_TRUE (playUntilStatus (p, "Ready: kept_subject.sofa")) << p.getHrtfStatusText();
    // The rebuilds that follow an install land first.
    ASSERT_TRUE (playSilenceUntil (
        p, [&] { return p.isPoseUpdateIdle() && p.isRoomModelSettled(); }, block));
    const auto serials = p.getHrtfSetSerials().installed;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = fixtureFolder().getChildFile (c.name);
        ASSERT_EQ (writeSofaFixture (file, c.fixture), "");
        p.loadHrtfFileAsync (file);
        EXPECT_TRUE (playUntilStatus (p, "SOFA error: " + c.message)) << p.getHrtfStatusText();
        EXPECT_TRUE (p.isBinauralActive());
        EXPECT_EQ (savedPath (p), previousFile.getFullPathName());
    }
    EXPECT_EQ (p.getHrtfSetSerials().installed, serials) << "no new set reached the engines";
}

TEST (ProcessorLifeCycle, OfflineRenderOfAFreshProcessorIsBinauralFromItsStartAndRepeatable)
{
    // The settled image of a real-time render, for comparison.
    double settledSide = 0.0;
    {
        AurivaleAudioProcessor p;
        p.prepareToPlay (rate, block);
        ASSERT_TRUE (readyAndSettled (p)) << p.getHrtfStatusText();
        settledSide = renderNoise (p, 60, block, 1000).sideOverMid (20 * block, 40 * block);
        ASSERT_GT (settledSide, 0.05);
    }

    // Two bounces started right after the plug-in was added: no message loop, no wait before the first block.
    std::vector<Ears> bounces;
    for (int run = 0; run < 2; ++run)
    {
        AurivaleAudioProcessor p;
        p.setNonRealtime (true);
        p.prepareToPlay (rate, block);
        bounces.push_back (renderNoise (p, 60, block, 1000));
        EXPECT_FALSE (p.getHrtfStatusText().startsWith ("Offline render went on")) << p.getHrtfStatusText();
    }

    const auto first50ms = (size_t) (0.05 * rate);
    for (const auto& bounce : bounces)
        EXPECT_GT (bounce.sideOverMid (0, first50ms), 0.9 * settledSide);

    float peak = 0.0f, difference = 0.0f;
    for (size_t n = 0; n < bounces[0].left.size(); ++n)
    {
        peak = std::max ({ peak, std::abs (bounces[0].left[n]), std::abs (bounces[0].right[n]) });
        difference = std::max (
            { difference, std::abs (bounces[0].left[n] - bounces[1].left[n]), std::abs (bounces[0].right[n] - bounces[1].right[n]) });
    }
    ASSERT_GT (peak, 0.0f);
    EXPECT_LE (difference, 1.0e-4f * peak) << "largest difference " << difference << " at peak " << peak;
    std::cout << "side/mid settled " << settledSide << ", first 50 ms of the bounces " << bounces[0].sideOverMid (0, first50ms) << " and "
              << bounces[1].sideOverMid (0, first50ms) << "; largest difference " << difference / peak << " of the peak\n";
}

TEST (ProcessorLifeCycle, AnOfflineRenderWaitsNoLongerThanItsBoundInAllAndSaysSo)
{
    // An export waits at most thirty seconds in all; the test holds the processor to a bound of its own.
    ASSERT_EQ (AurivaleAudioProcessor().getOfflineWaitLimitMs(), 30000.0);
    constexpr double bound = 1000.0;

    // A load that never arrives: the render must go on, not hang the host's export.
    auto release = std::make_shared<juce::WaitableEvent> (true);
    AurivaleAudioProcessor p;
    p.setWaitBoundsForTesting (AurivaleAudioProcessor::defaultHrtfLoadStopTimeoutMs, bound);
    p.setBuiltInLoaderForTesting (
        [release] (double sampleRate)
        {
            release->wait (-1);
            return SofaLoader().loadBuiltIn (sampleRate);
        });
    p.setNonRealtime (true);
    p.prepareToPlay (rate, block);

    std::atomic<bool> rendered { false };
    std::atomic<double> renderMs { 0.0 };
    Ears out;
    std::thread host (
        [&]
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            out = renderNoise (p, 20, block, 5);
            renderMs = juce::Time::getMillisecondCounterHiRes() - start;
            rendered = true;
        });
    const bool renderedInTime = pumpUntil ([&] { return rendered.load(); }, 60000);
    release->signal();
    host.join();

    ASSERT_TRUE (renderedInTime) << "the render hung on the load";
    // The whole bound for the first block (the load never came), none for the other nineteen: a render that waited
    // the bound again in each block, or waited out the host's thirty seconds, fails.
    EXPECT_GE (renderMs.load(), bound - 1.0);
    EXPECT_LT (renderMs.load(), bound + 7000.0);
    EXPECT_TRUE (p.getHrtfStatusText().startsWith ("Offline render went on without waiting for the filters: ")) << p.getHrtfStatusText();
    EXPECT_GT (out.rms (0, out.left.size()), 0.0) << "the downmix fallback plays meanwhile";
}

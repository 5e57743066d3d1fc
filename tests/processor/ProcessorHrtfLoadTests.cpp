// What a load of a SOFA file costs the host and the user: host calls made while a load is in any of its phases, a
// preparation that comes while the chosen file loads, and a chosen file that fails once the rate has changed.

#include "ProcessorTestSupport.h"
#include "support/SofaFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

using namespace arv;
using namespace arv::test;

namespace
{
/** Holds a load in one phase, between two pieces of its work, until the test lets it go: a host call made meanwhile
    meets the load in that phase for certain. Loads pass freely until it is armed, and after it is let go. */
class PhaseHold
{
public:
    std::function<void (SofaLoadPhase)> observer()
    {
        return [state = state] (SofaLoadPhase phase)
        {
            std::unique_lock<std::mutex> lock (state->mutex);
            if (state->releasedRound == state->round || phase != state->phase)
                return;
            const auto round = state->round;
            state->held = true;
            state->changed.notify_all();
            // Bounded, so that a test that fails never leaves the load pool waiting for ever.
            state->changed.wait_for (lock, std::chrono::seconds (60), [&] { return state->releasedRound >= round; });
        };
    }

    void arm (SofaLoadPhase phase)
    {
        const std::lock_guard<std::mutex> lock (state->mutex);
        ++state->round;
        state->held = false;
        state->phase = phase;
    }

    /** Runs the message loop (and blocks of silence) until a load is held. */
    bool holding (AurivaleAudioProcessor& p)
    {
        return playSilenceUntil (
            p,
            [this]
            {
                const std::lock_guard<std::mutex> lock (state->mutex);
                return state->held;
            },
            block);
    }

    /** Lets go of every load held so far; a load that reaches the phase later passes too, until the next arm. */
    void letGo()
    {
        {
            const std::lock_guard<std::mutex> lock (state->mutex);
            state->releasedRound = state->round;
        }
        state->changed.notify_all();
    }

    ~PhaseHold() { letGo(); }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        int round = 0, releasedRound = 0;
        bool held = false;
        SofaLoadPhase phase = SofaLoadPhase::reading;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

double millisecondsOf (const std::function<void()>& call)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    call();
    return juce::Time::getMillisecondCounterHiRes() - start;
}

// Loads at 384 kHz under the sanitizers take their time.
constexpr int loadLimitMs = 120000;

/** Measured KEMAR with zeros after its end, as many as make `bytes`: the same set in a file that takes long to read. */
juce::File paddedKemar (const juce::File& file, size_t bytes)
{
    juce::MemoryBlock data;
    EXPECT_TRUE (juce::File (ARV_MEASURED_SOFA_PATH).loadFileAsData (data));
    data.setSize (std::max (bytes, data.getSize()), true);
    EXPECT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
    return file;
}

const char* phaseName (SofaLoadPhase phase)
{
    switch (phase)
    {
        case SofaLoadPhase::reading: return "reading";
        case SofaLoadPhase::parsing: return "parsing";
        case SofaLoadPhase::resampling: return "resampling";
        case SofaLoadPhase::building: return "building";
    }
    return "?";
}
} // namespace

TEST (ProcessorHrtfLoads, HostCallsReturnAtOnceWhateverPhaseALoadIsIn)
{
    // The chosen file (measured KEMAR, 24 MB, so that its reading takes a while) is held in each phase of its load in
    // turn (resampling at the highest session rate, where it takes seconds): the host prepares at another rate,
    // releases the plug-in, and removes it. None of these calls waits for the load. Each call is made with the room
    // model settled, so that it waits for nothing else either. (Bounds generous for sanitizer builds on a loaded
    // machine; a call that waited for a resampling at 384 kHz took one to two seconds, one that waited for the held
    // load a minute.)
    SofaFixtureDirectory dir;
    const auto kemar = paddedKemar (dir.directory().getChildFile ("kemar_24MB.sofa"), 24u << 20);
    constexpr double boundMs = 2500.0;

    struct Row
    {
        SofaLoadPhase phase;
        double rate, otherRate;
    };
    const Row rows[] = {
        { SofaLoadPhase::reading, 96000.0, 48000.0 },
        { SofaLoadPhase::parsing, 96000.0, 48000.0 },
        { SofaLoadPhase::resampling, 384000.0, 352800.0 },
        { SofaLoadPhase::building, 96000.0, 48000.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (phaseName (row.phase));
        PhaseHold hold;
        auto p = std::make_unique<AurivaleAudioProcessor>();
        p->setLoadProgressObserverForTesting (hold.observer());
        p->prepareToPlay (row.rate, block);
        ASSERT_TRUE (playUntilStatus (*p, "Ready: built-in HRTF", block, loadLimitMs)) << p->getHrtfStatusText();
        const auto heldAndSettled = [&]
        {
            return hold.holding (*p) && playSilenceUntil (
                                            *p, [&] { return p->isRoomModelSettled(); }, block);
        };

        hold.arm (row.phase);
        p->chooseHrtfFile (kemar);
        ASSERT_TRUE (heldAndSettled());
        const auto prepare = millisecondsOf ([&] { p->prepareToPlay (row.otherRate, block); });
        hold.letGo();

        // The preparation loads the chosen file again, at its rate.
        hold.arm (row.phase);
        ASSERT_TRUE (heldAndSettled());
        const auto release = millisecondsOf ([&] { p->releaseResources(); });
        hold.letGo();

        p->prepareToPlay (row.rate, block);
        hold.arm (row.phase);
        ASSERT_TRUE (heldAndSettled());
        // Let go as the host removes the plug-in: the load, in the midst of its phase, must notice within a piece of it.
        const auto removal = millisecondsOf (
            [&]
            {
                hold.letGo();
                p.reset();
            });

        std::cout << "  load held while " << phaseName (row.phase) << " at " << row.rate / 1000.0 << " kHz: prepareToPlay at "
                  << row.otherRate / 1000.0 << " kHz " << prepare << " ms, releaseResources " << release << " ms, removal " << removal
                  << " ms\n";
        EXPECT_LT (prepare, boundMs);
        EXPECT_LT (release, boundMs);
        EXPECT_LT (removal, boundMs);
    }
}

TEST (ProcessorHrtfLoads, APreparationWhileTheChosenFileLoadsLoadsItAgainAtTheNewRate)
{
    // The host re-prepares (rate and buffer changes, some hosts when playback starts) while the chosen file resamples:
    // the file is what the state names from the moment it was chosen, and what plays after the re-preparation.
    const juce::File kemar (ARV_MEASURED_SOFA_PATH);
    PhaseHold hold;
    AurivaleAudioProcessor p;
    p.setLoadProgressObserverForTesting (hold.observer());
    p.prepareToPlay (384000.0, block);
    ASSERT_TRUE (playUntilStatus (p, "Ready: built-in HRTF", block, loadLimitMs)) << p.getHrtfStatusText();

    hold.arm (SofaLoadPhase::resampling);
    p.chooseHrtfFile (kemar);
    ASSERT_TRUE (hold.holding (p));
    EXPECT_EQ (savedPath (p), kemar.getFullPathName()) << "a state saved while it loads names it";
    EXPECT_TRUE (p.hasExternalHrtfFile());
    const auto prepare = millisecondsOf ([&] { p.prepareToPlay (352800.0, block); });
    hold.letGo();

    EXPECT_TRUE (playUntilStatus (p, "Ready: MIT_KEMAR_normal_pinna.sofa", block, loadLimitMs)) << p.getHrtfStatusText();
    EXPECT_TRUE (p.isBinauralActive());
    EXPECT_TRUE (p.hasExternalHrtfFile());
    EXPECT_EQ (savedPath (p), kemar.getFullPathName());
    std::cout << "  prepareToPlay at 352.8 kHz while the file chosen at 384 kHz resampled: " << prepare << " ms\n";
    EXPECT_LT (prepare, 2500.0); // generous for sanitizer builds on a loaded machine, as above
}

TEST (ProcessorHrtfLoads, AChosenFileThatFailsAfterARateChangeBringsBackTheSetThatPlayed)
{
    // The set that played when a file was chosen plays on should that file fail; a preparation at another rate meanwhile
    // leaves nothing playing at the new rate, so that set is loaded again there, and the status names what failed.
    SofaFixtureDirectory dir;
    const auto previous = dir.write ("previous_subject.sofa", SofaFixture::sphere (1.0));
    const auto broken = dir.directory().getChildFile ("broken_subject.sofa");
    juce::MemoryBlock junk (4096);
    juce::Random (11).fillBitsRandomly (junk.getData(), junk.getSize());
    ASSERT_TRUE (broken.replaceWithData (junk.getData(), junk.getSize()));

    PhaseHold hold;
    AurivaleAudioProcessor p;
    p.setLoadProgressObserverForTesting (hold.observer());
    p.prepareToPlay (rate, block);
    p.chooseHrtfFile (previous);
    ASSERT_TRUE (playUntilStatus (p, "Ready: previous_subject.sofa", block, loadLimitMs)) << p.getHrtfStatusText();

    // Without a rate change the set that played simply plays on.
    p.chooseHrtfFile (broken);
    EXPECT_TRUE (playUntilStatus (p, "SOFA error: invalid SOFA format", block, loadLimitMs)) << p.getHrtfStatusText();
    EXPECT_EQ (savedPath (p), previous.getFullPathName());

    hold.arm (SofaLoadPhase::reading);
    p.chooseHrtfFile (broken);
    ASSERT_TRUE (hold.holding (p));
    EXPECT_EQ (savedPath (p), broken.getFullPathName());
    p.prepareToPlay (44100.0, block);
    hold.letGo();

    EXPECT_TRUE (
        playUntilStatus (p, "Ready: previous_subject.sofa (SOFA error in broken_subject.sofa: invalid SOFA format)", block, loadLimitMs))
        << p.getHrtfStatusText();
    EXPECT_TRUE (p.isBinauralActive());
    EXPECT_TRUE (p.hasExternalHrtfFile());
    EXPECT_EQ (savedPath (p), previous.getFullPathName());
}

TEST (ProcessorHrtfLoads, AChoiceMadeWhileReleasedOutranksTheLoadStillUnderWay)
{
    // The host releases the plug-in while a chosen file loads; the user then chooses another (or a state is restored).
    // The load under way ends while released: it must not put its file back in place of the newer choice.
    SofaFixtureDirectory dir;
    const auto first = dir.write ("first_subject.sofa", SofaFixture::sphere (1.0));
    const auto second = dir.write ("second_subject.sofa", SofaFixture::sphere (0.8));

    PhaseHold hold;
    AurivaleAudioProcessor p;
    p.setLoadProgressObserverForTesting (hold.observer());
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (playUntilStatus (p, "Ready: built-in HRTF", block, loadLimitMs)) << p.getHrtfStatusText();

    hold.arm (SofaLoadPhase::building);
    p.chooseHrtfFile (first);
    ASSERT_TRUE (hold.holding (p));
    p.releaseResources();
    p.chooseHrtfFile (second);
    EXPECT_EQ (p.getHrtfStatusText(), "second_subject.sofa selected; waiting for audio preparation");
    hold.letGo();
    EXPECT_TRUE (pumpUntil ([&] { return p.isHrtfLoadIdle(); }, 60000));
    EXPECT_EQ (savedPath (p), second.getFullPathName());

    p.prepareToPlay (rate, block);
    EXPECT_TRUE (playUntilStatus (p, "Ready: second_subject.sofa", block, loadLimitMs)) << p.getHrtfStatusText();
    EXPECT_EQ (savedPath (p), second.getFullPathName());
}

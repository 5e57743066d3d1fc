// A plug-in host calls the processor from threads of its own, while the plug-in's message thread
// runs the geometry updates, the layout follow-up and the window. These tests drive that
// arrangement: the test's main thread is the message thread, a second thread plays the host.
// Unguarded, the two threads rewrite the speakers (vectors of strings) under each other, which
// corrupted a real host's heap; the sanitizer builds report it here directly.

#include "ProcessorTestSupport.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace arv;
using namespace arv::test;

namespace
{
struct RoomState
{
    float width, length, height;
    int layout;
    size_t speakers;
    Vec3 listener; // where the geometry update places the listener in this room
};

// Wider than long: listener in the middle; longer than wide: 62 % of the length from the back wall.
const RoomState rooms[] = {
    { 9.0f, 4.0f, 3.0f, 3, 12, { 0.0f, 0.0f, 1.2f } },                   // 7.1.4
    { 5.3f, 7.0f, 3.8f, 0, 2, { 0.0f, -3.5f + 0.62f * 7.0f, 1.2f } },    // 2.0
    { 4.0f, 10.0f, 2.5f, 5, 16, { 0.0f, -5.0f + 0.62f * 10.0f, 1.2f } }, // 9.1.6
};

std::vector<juce::MemoryBlock> roomStates()
{
    std::vector<juce::MemoryBlock> states;
    for (const auto& room : rooms)
    {
        AurivaleAudioProcessor p;
        setParameter (p, "roomWidthMetres", room.width);
        setParameter (p, "roomLengthMetres", room.length);
        setParameter (p, "roomHeightMetres", room.height);
        setParameter (p, "speakerLayout", (float) room.layout);
        states.emplace_back();
        p.getStateInformation (states.back());
    }
    return states;
}

void restore (AurivaleAudioProcessor& p, const juce::MemoryBlock& state) { p.setStateInformation (state.getData(), (int) state.getSize()); }

/** What a window may see at any moment: one whole layout, every position finite. */
bool isWholeLayout (const SpeakerLayout& layout, const ListenerPose& listener)
{
    bool known = false;
    for (const auto& room : rooms)
        known = known || layout.speakers.size() == room.speakers;
    for (const auto& s : layout.speakers)
        known = known && std::isfinite (s.position.x + s.position.y + s.position.z);
    return known && std::isfinite (listener.position.x + listener.position.y + listener.position.z);
}

bool settledIn (AurivaleAudioProcessor& p, const RoomState& room)
{
    const auto speakers = p.getSpeakerLayout().speakers;
    if ((p.getListenerPose().position - room.listener).length() > 1.0e-3f || speakers.size() != room.speakers)
        return false;
    for (const auto& s : speakers)
        if (std::abs (s.position.x) > room.width * 0.5f + 1.0e-3f || std::abs (s.position.y) > room.length * 0.5f + 1.0e-3f ||
            s.position.z < -1.0e-3f || s.position.z > room.height + 1.0e-3f)
            return false;
    return true;
}

/** Keeps the message thread busy, as the plug-in's own message thread is, until the host thread ends. */
bool runMessageThreadUntil (const std::atomic<bool>& hostDone, const std::function<void()>& windowRead)
{
    return pumpUntil (
        [&]
        {
            windowRead();
            return hostDone.load();
        },
        600000);
}
} // namespace

TEST (ProcessorHostThreads, StateRestoresOnTheHostThreadWhileTheWindowReadsTheSpeakers)
{
    const auto states = roomStates();
    AurivaleAudioProcessor p;
    p.prepareToPlay (48000.0, 512);

    std::atomic<bool> hostDone { false };
    std::thread host (
        [&]
        {
            // Every restore changes the layout, so the speakers are rebuilt each time.
            for (int i = 0; i < 150; ++i)
            {
                restore (p, states[(size_t) i % std::size (rooms)]);
                if (i % 25 == 0)
                    p.prepareToPlay (i % 50 == 0 ? 44100.0 : 48000.0, 512);
            }
            hostDone = true;
        });

    int partialViews = 0;
    const auto finished = runMessageThreadUntil (hostDone,
                                                 [&]
                                                 {
                                                     for (int i = 0; i < 20; ++i)
                                                         if (! isWholeLayout (p.getSpeakerLayout(), p.getListenerPose()))
                                                             ++partialViews;
                                                 });
    host.join();

    ASSERT_TRUE (finished);
    EXPECT_EQ (partialViews, 0);
    const auto& last = rooms[149 % std::size (rooms)];
    EXPECT_TRUE (pumpUntil ([&] { return settledIn (p, last); }, 30000));
}

TEST (ProcessorHostThreads, HostAddsRestoresRendersAndRemovesThePluginWhileUpdatesRun)
{
    const auto states = roomStates();

    std::mutex heldLock;
    AurivaleAudioProcessor* held = nullptr; // what the window may read; the host clears it before it destroys
    std::atomic<bool> hostDone { false };
    std::atomic<int> unsettledRounds { 0 };

    std::thread host (
        [&]
        {
            const double rates[] = { 48000.0, 44100.0, 96000.0 };
            const int blocks[] = { 1024, 256, 512 };

            for (int round = 0; round < 6; ++round)
            {
                // A host adds the plug-in: construction, then three prepares in a row.
                auto p = std::make_unique<AurivaleAudioProcessor>();
                p->setBuiltInLoaderForTesting ([] (double) { return HrtfLoadResult {}; }); // no HRTF work: faster rounds
                {
                    const std::lock_guard<std::mutex> lock (heldLock);
                    held = p.get();
                }
                for (int i = 0; i < 3; ++i)
                    p->prepareToPlay (rates[i], blocks[i]);

                auto buffer = makeHostBuffer (1024);
                juce::MidiBuffer midi;
                size_t last = 0;
                for (int i = 0; i < 6; ++i)
                {
                    last = (size_t) (i + round) % states.size();
                    restore (*p, states[last]);
                    p->processBlock (buffer, midi);
                    juce::MemoryBlock saved;
                    p->getStateInformation (saved);
                    p->releaseResources();
                    p->prepareToPlay (rates[i % 3], blocks[i % 3]);
                }

                if (! waitFor ([&] { return settledIn (*p, rooms[last]); }, 30000))
                    ++unsettledRounds;

                {
                    const std::lock_guard<std::mutex> lock (heldLock);
                    held = nullptr;
                }
                p.reset(); // while a geometry update may still be queued or running
            }
            hostDone = true;
        });

    int partialViews = 0;
    const auto finished =
        runMessageThreadUntil (hostDone,
                               [&]
                               {
                                   const std::lock_guard<std::mutex> lock (heldLock);
                                   if (held != nullptr && ! isWholeLayout (held->getSpeakerLayout(), held->getListenerPose()))
                                       ++partialViews;
                               });
    host.join();

    ASSERT_TRUE (finished);
    EXPECT_EQ (unsettledRounds.load(), 0);
    EXPECT_EQ (partialViews, 0);

    // Updates still queued for processors that are gone find nothing to do.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

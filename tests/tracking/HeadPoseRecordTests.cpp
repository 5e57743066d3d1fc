/*
 * Tests a pose record that one thread publishes into while others read it. A record never written
 * reads as a zero, invalid pose with sequence 0. Each publish copies every field, signals the
 * changed event and advances the sequence by two. Concurrent reads must return whole poses whose
 * timestamps never go backward.
 */
#include "tracking/HeadPoseRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace arv;

TEST (HeadPoseRecord, NeverWrittenReadsAsZero)
{
    HeadPoseRecord record;
    const auto p = record.read();
    EXPECT_EQ (p.yaw, 0.0f);
    EXPECT_EQ (p.timestamp, 0.0);
    EXPECT_FALSE (p.valid);
    EXPECT_FALSE (p.hasTranslation);
    EXPECT_EQ (record.currentSequence(), 0);
}

TEST (HeadPoseRecord, PublishCopiesEveryFieldAndSignals)
{
    HeadPoseRecord record;
    HeadPoseAngles pose { 0.1f, -0.2f, 0.3f, 42.5, 0.9f, true, 0.01f, -0.02f, 0.03f, true };
    record.publish (pose);

    EXPECT_TRUE (record.changed.wait (0));
    // One publish moves the sequence from 0 to 2, matching the final check of two per write.
    EXPECT_EQ (record.currentSequence(), 2);

    const auto p = record.read();
    EXPECT_EQ (p.yaw, 0.1f);
    EXPECT_EQ (p.pitch, -0.2f);
    EXPECT_EQ (p.roll, 0.3f);
    EXPECT_EQ (p.timestamp, 42.5);
    EXPECT_EQ (p.confidence, 0.9f);
    EXPECT_TRUE (p.valid);
    EXPECT_EQ (p.x, 0.01f);
    EXPECT_EQ (p.y, -0.02f);
    EXPECT_EQ (p.z, 0.03f);
    EXPECT_TRUE (p.hasTranslation);
}

// A writer publishes poses whose fields all derive from one counter; a reader must never see two counters mixed.
TEST (HeadPoseRecord, ConcurrentReadsAreNeverTorn)
{
    HeadPoseRecord record;
    std::atomic<bool> stop { false };
    constexpr int writes = 200000;

    std::thread writer (
        [&]
        {
            for (int i = 1; i <= writes; ++i)
            {
                const auto v = (float) i;
                // Every float field equals i and both flags equal i's parity, so any field that
                // disagrees with the timestamp means the read mixed two writes.
                record.publish ({ v, v, v, (double) i, v, (i & 1) != 0, v, v, v, (i & 1) != 0 });
            }
            stop = true;
        });

    int reads = 0, torn = 0;
    double last = 0.0;
    bool monotonic = true;
    while (! stop.load())
    {
        const auto p = record.read();
        const auto v = (float) p.timestamp;
        // The timestamp's parity is the value both flags must have.
        const bool odd = ((long long) p.timestamp & 1) != 0;
        if (p.yaw != v || p.pitch != v || p.roll != v || p.confidence != v || p.x != v || p.y != v || p.z != v || p.valid != odd ||
            p.hasTranslation != odd)
            ++torn;
        // Timestamps grow with i, so a later read seeing an earlier one would count as going
        // backward.
        monotonic = monotonic && p.timestamp >= last;
        last = p.timestamp;
        ++reads;
    }
    writer.join();

    EXPECT_EQ (torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE (monotonic);
    EXPECT_EQ (record.read().timestamp, (double) writes);
    EXPECT_EQ (record.currentSequence(), 2 * writes);
}

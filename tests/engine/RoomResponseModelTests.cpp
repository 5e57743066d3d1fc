/*
 * Checks the room response model: the per-speaker-type dB curves of computeRoomResponse, the
 * per-band linear gains of computeReverbBandGains, and how both react to layouts, mode gain,
 * trims, presets, the frequency limit, broken input and the sample rate. Each case builds a layout
 * around one fixed listener, then reads the snapshot's validity flags, curves, path count and
 * echoed settings. Path counts are cross-checked against computeEarlyReflections run directly with
 * a chosen reflection order.
 */
#include "engine/ImageSources.h"
#include "engine/RoomResponseModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace arv;

namespace
{
// Indices handed to buildSpeakerLayout for the stereo, 5.1 and 9.1.6 layouts.
constexpr int layout20 = 0, layout51 = 1, layout916 = 5;
// Positions in a snapshot's valid and curveDb arrays; type 1 feeds the left curve, type 3 the
// centre and type 2 the right, as the trim test maps them.
constexpr int leftCurve = 0, centreCurve = 1, rightCurve = 2;

const RoomBox defaultRoom = makeRoomBox (5.3f, 7.0f, 3.8f);

ListenerPose listenerAt (Vec3 position)
{
    ListenerPose pose;
    pose.position = position;
    return pose;
}

const ListenerPose listener = listenerAt ({ 0.0f, 0.84f, 1.2f });

SpeakerLayout layout (int index) { return buildSpeakerLayout (index, listener); }

// A fresh model per call, so no state carries between responses; defaults are mode gain 3, a 500
// Hz top and preset 0.
RoomResponseSnapshot respond (const SpeakerLayout& speakers, float modeGain = 3.0f, float maxHz = 500.0f, int preset = 0)
{
    RoomResponseModel model;
    return model.computeRoomResponse (defaultRoom, roomPresetAt (preset), speakers, listener.position, modeGain, maxHz);
}

// Root mean square of the dB values themselves, i.e. the typical deviation from a flat 0 dB curve,
// not a level in dB.
double rmsDb (const std::array<float, numRoomResponsePoints>& curve)
{
    double sum = 0.0;
    for (auto v : curve)
        sum += (double) v * v;
    return std::sqrt (sum / numRoomResponsePoints);
}

size_t pathsOfOrder (int maxOrder, const SpeakerLayout& speakers, const Vec3& at)
{
    // Uses a cap of 64 paths, the same cap the 9.1.6 case fills with first-order paths.
    return computeEarlyReflections (defaultRoom, surfaceAbsorptions (roomPresetAt (0)), speakers, at, { maxOrder, 64, -48.0f, 343.0f })
        .paths.size();
}
} // namespace

TEST (RoomResponseModel, StereoLayoutHasLeftAndRightButNoCentre)
{
    const auto snapshot = respond (layout (layout20));
    EXPECT_TRUE (snapshot.valid[leftCurve]);
    EXPECT_FALSE (snapshot.valid[centreCurve]);
    EXPECT_TRUE (snapshot.valid[rightCurve]);
    // An invalid curve must be all zeros, not left over from another type.
    for (auto v : snapshot.curveDb[centreCurve])
        ASSERT_EQ (v, 0.0f);

    // The room really colours both valid curves.
    EXPECT_GT (rmsDb (snapshot.curveDb[leftCurve]), 0.5);
    EXPECT_GT (rmsDb (snapshot.curveDb[rightCurve]), 0.5);
    // The snapshot echoes the mode gain and frequency limit it was computed with.
    EXPECT_EQ (snapshot.modeGain, 3.0f);
    EXPECT_EQ (snapshot.maxFrequencyHz, 500.0f);
}

TEST (RoomResponseModel, ReverbBandGainsAverageTheValidCurvesOverEachBand)
{
    const auto speakers = layout (layout20);
    RoomResponseModel model;
    const auto gains = model.computeReverbBandGains (defaultRoom, roomPresetAt (0), speakers, listener.position, 500.0f);
    const auto snapshot = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);

    // Band 0 covers 20..180 Hz and band 1 180..500 Hz of the left and right curves; the centre is
    // invalid and must not pull the mean toward 0 dB.
    const double edges[] = { 20.0, 180.0, 500.0 };
    // Rebuilds each band gain by hand: average the left and right dB values at every axis point
    // inside the band's edges, inclusive, then convert the mean dB to linear with 10^(dB / 20).
    for (int b = 0; b < 2; ++b)
    {
        double sum = 0.0;
        int n = 0;
        for (int i = 0; i < numRoomResponsePoints; ++i)
        {
            const auto f = roomResponseFrequencyAt (i, 500.0);
            if (f >= edges[b] && f <= edges[b + 1])
            {
                sum += 0.5 * (snapshot.curveDb[leftCurve][(size_t) i] + snapshot.curveDb[rightCurve][(size_t) i]);
                ++n;
            }
        }
        EXPECT_NEAR (gains[(size_t) b], std::pow (10.0, sum / n / 20.0), 1e-5) << b;
        EXPECT_NE (gains[(size_t) b], 1.0f);
    }
    // Bands 2 and 3 lie above the 500 Hz top, so no point falls in them and they stay at unity.
    EXPECT_EQ (gains[2], 1.0f);
    EXPECT_EQ (gains[3], 1.0f);

    // With a 150 Hz top only band 0 is covered.
    const auto low = model.computeReverbBandGains (defaultRoom, roomPresetAt (0), speakers, listener.position, 150.0f);
    EXPECT_NE (low[0], 1.0f);
    EXPECT_EQ (low[1], 1.0f);
}

TEST (RoomResponseModel, LayoutWithoutFrontSpeakersGivesNoCurvesAndUnitBandGains)
{
    auto speakers = layout (layout51);
    for (auto& s : speakers.speakers)
        if (s.type == 1 || s.type == 2 || s.type == 3)
            s.enabled = false;

    RoomResponseModel model;
    const auto snapshot = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
    for (int c = 0; c < numRoomResponseCurves; ++c)
        EXPECT_FALSE (snapshot.valid[(size_t) c]) << c;
    // Disabling the front speakers empties the curves but not the reflection paths.
    EXPECT_GT (snapshot.pathCount, 0); // the surround speakers still reflect

    const auto gains = model.computeReverbBandGains (defaultRoom, roomPresetAt (0), speakers, listener.position, 500.0f);
    // With no valid curve, every band falls back to unity gain rather than averaging zeros.
    for (auto g : gains)
        EXPECT_EQ (g, 1.0f);
}

TEST (RoomResponseModel, CurvesComeFromTheFirstEnabledSpeakerOfEachType)
{
    auto speakers = layout (layout51);
    const auto full = respond (speakers);
    EXPECT_TRUE (full.valid[leftCurve] && full.valid[centreCurve] && full.valid[rightCurve]);

    speakers.speakers[0].enabled = false; // L
    const auto noLeft = respond (speakers);
    EXPECT_FALSE (noLeft.valid[leftCurve]);
    EXPECT_TRUE (noLeft.valid[centreCurve]);

    // A second left speaker further back takes over once the first is disabled.
    auto extra = speakers.speakers[4];
    extra.type = 1;
    extra.enabled = true;
    speakers.speakers.push_back (extra);
    EXPECT_TRUE (respond (speakers).valid[leftCurve]);
}

TEST (RoomResponseModel, ModeGainScalesTheReflections)
{
    const auto speakers = layout (layout51);

    // Zero, negative and NaN mode gains all clamp to 0 and give curves flat to within 1e-5 dB.
    for (float zero : { 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN() })
    {
        const auto flat = respond (speakers, zero);
        EXPECT_EQ (flat.modeGain, 0.0f);
        for (int c = 0; c < numRoomResponseCurves; ++c)
            for (auto v : flat.curveDb[(size_t) c])
                ASSERT_NEAR (v, 0.0f, 1e-5f);
    }

    const auto full = respond (speakers, 3.0f);
    const auto over = respond (speakers, 7.0f);
    EXPECT_EQ (over.modeGain, 3.0f);
    // 7 clamps to 3, so the curves must match the gain-3 ones exactly.
    EXPECT_EQ (over.curveDb, full.curveDb);

    // Small reflection levels add linearly to the direct sound: doubling a small mode gain doubles
    // the deviation in dB.
    const auto small = respond (speakers, 0.01f);
    const auto twice = respond (speakers, 0.02f);
    // Every 17th point is compared, with a tolerance of 2 % of the small deviation plus 1e-4 dB.
    for (int i = 0; i < numRoomResponsePoints; i += 17)
        EXPECT_NEAR (twice.curveDb[leftCurve][(size_t) i], 2.0f * small.curveDb[leftCurve][(size_t) i],
                     0.02f * std::abs (small.curveDb[leftCurve][(size_t) i]) + 1e-4f)
            << i;

    // More mode gain gives more colouring: gain 3 must exceed gain 1 in RMS deviation.
    EXPECT_GT (rmsDb (full.curveDb[centreCurve]), rmsDb (respond (speakers, 1.0f).curveDb[centreCurve]));
}

TEST (RoomResponseModel, SpeakerTrimMovesItsWholeResponseWithoutReshapingIt)
{
    // A trim scales everything the loudspeaker radiates, reflections included. The curves are relative to
    // the direct sound, so a trimmed speaker's curve must be the untrimmed one: a constant offset of 0 dB.
    const auto speakers = layout (layout51);
    const auto reference = respond (speakers);

    for (const float trim : { 1.5f, 0.5f, 2.0f })
    {
        for (int c = 0; c < numRoomResponseCurves; ++c)
        {
            auto trimmed = speakers;
            // Trims every speaker of the type behind curve c.
            const SpeakerType type = c == leftCurve ? 1 : (c == centreCurve ? 3 : 2);
            for (auto& s : trimmed.speakers)
                if (s.type == type)
                    s.gain = trim;

            const auto snapshot = respond (trimmed);
            ASSERT_TRUE (snapshot.valid[(size_t) c]);
            double worst = 0.0;
            for (int i = 0; i < numRoomResponsePoints; ++i)
                worst = std::max (worst,
                                  (double) std::abs (snapshot.curveDb[(size_t) c][(size_t) i] - reference.curveDb[(size_t) c][(size_t) i]));
            // Within 0.1 dB at every point for trims of 1.5, 0.5 and 2.
            EXPECT_LT (worst, 0.1) << "curve " << c << " trim " << trim;
        }
    }
}

TEST (RoomResponseModel, HardRoomsColourMoreThanTreatedOnes)
{
    const auto speakers = layout (layout20);
    const auto concrete = respond (speakers, 3.0f, 500.0f, 2);
    const auto treated = respond (speakers, 3.0f, 500.0f, 3);
    // Preset 2 must colour the left curve by more than 1.5 times the RMS deviation of preset 3.
    EXPECT_GT (rmsDb (concrete.curveDb[leftCurve]), 1.5 * rmsDb (treated.curveDb[leftCurve]));
}

TEST (RoomResponseModel, MaximumFrequencyIsClamped)
{
    const auto speakers = layout (layout20);
    // The limit clamps to 21 Hz below and to 500 Hz above, and a limit of 900 Hz must give the
    // same curves as 500 Hz.
    EXPECT_EQ (respond (speakers, 3.0f, 10.0f).maxFrequencyHz, 21.0f);
    EXPECT_EQ (respond (speakers, 3.0f, 900.0f).maxFrequencyHz, 500.0f);
    EXPECT_EQ (respond (speakers, 3.0f, 900.0f).curveDb, respond (speakers, 3.0f, 500.0f).curveDb);
    // A NaN limit becomes 320 Hz rather than either end of the range.
    EXPECT_EQ (respond (speakers, 3.0f, std::numeric_limits<float>::quiet_NaN()).maxFrequencyHz, 320.0f);
}

TEST (RoomResponseModel, SecondOrderOnlyWhileFirstOrderLeavesRoom)
{
    // Stereo: few first-order paths, so the model adds second-order ones.
    const auto stereo = layout (layout20);
    const auto firstOnly = pathsOfOrder (1, stereo, listener.position);
    // Together with the 9.1.6 bound below, these bracket the switch: at most 58 first-order paths
    // lets second-order paths in, at least 59 keeps first order alone.
    ASSERT_LE (firstOnly, 58u);
    const auto stereoSnapshot = respond (stereo);
    // The model's path count must equal a direct second-order run, so the second-order paths are
    // really added, not just counted.
    EXPECT_EQ ((size_t) stereoSnapshot.pathCount, pathsOfOrder (2, stereo, listener.position));
    EXPECT_GT ((size_t) stereoSnapshot.pathCount, firstOnly);

    // 9.1.6: fifteen speakers fill the 64 paths with first-order ones, which are kept alone.
    const auto big = layout (layout916);
    const auto bigFirst = pathsOfOrder (1, big, listener.position);
    ASSERT_GE (bigFirst, 59u);
    EXPECT_EQ ((size_t) respond (big).pathCount, bigFirst);
}

TEST (RoomResponseModel, ListenerOutsideTheRoomHearsOnlyTheDirectSound)
{
    const auto speakers = layout (layout51);
    RoomResponseModel model;
    // One millimetre above the room's top face, just outside the box.
    const Vec3 outside { 0.0f, defaultRoom.maxY + 0.001f, 1.2f };
    const auto snapshot = model.computeRoomResponse (defaultRoom, roomPresetAt (2), speakers, outside, 3.0f, 500.0f);
    // No reflection reaches a listener outside the box, so every curve is valid and flat: the
    // direct sound alone.
    EXPECT_EQ (snapshot.pathCount, 0);
    for (int c = 0; c < numRoomResponseCurves; ++c)
    {
        EXPECT_TRUE (snapshot.valid[(size_t) c]);
        for (auto v : snapshot.curveDb[(size_t) c])
            ASSERT_NEAR (v, 0.0f, 1e-5f);
    }
}

TEST (RoomResponseModel, CurvesStayFiniteWhateverTheInput)
{
    auto speakers = layout (layout51);

    // A broken speaker (NaN gain and distance) and a NaN listener never give NaN curves.
    speakers.speakers[0].gain = std::numeric_limits<float>::quiet_NaN();
    speakers.speakers[0].distanceM = std::numeric_limits<float>::quiet_NaN();
    RoomResponseModel model;
    for (const auto& at : { listener.position, Vec3 { std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.2f } })
    {
        const auto broken = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, at, 3.0f, 500.0f);
        for (const auto& curve : broken.curveDb)
            for (auto v : curve)
                ASSERT_TRUE (std::isfinite (v));
        // The band gains must stay finite as well as the curves.
        for (auto g : model.computeReverbBandGains (defaultRoom, roomPresetAt (0), speakers, at, 500.0f))
            ASSERT_TRUE (std::isfinite (g));
    }
}

TEST (RoomResponseModel, FiltersFollowThePublishedSampleRate)
{
    RoomResponseModel model;
    // Before any valid prepare the model reports 48 kHz, and a NaN rate leaves it there.
    EXPECT_EQ (model.getSampleRate(), 48000.0); // until prepared
    model.prepare (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (model.getSampleRate(), 48000.0);

    const auto speakers = layout (layout20);
    const auto at48 = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
    model.prepare (8000.0);
    EXPECT_EQ (model.getSampleRate(), 8000.0);
    const auto at8 = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);

    // The one-pole splits warp as the rate falls, so the curves move, though only a little.
    double largest = 0.0;
    for (int i = 0; i < numRoomResponsePoints; ++i)
        largest = std::max (largest, (double) std::abs (at8.curveDb[leftCurve][(size_t) i] - at48.curveDb[leftCurve][(size_t) i]));
    // Between 48 kHz and 8 kHz the left curve must move by more than 0.001 dB and less than 3 dB
    // somewhere on the axis.
    EXPECT_GT (largest, 0.001);
    EXPECT_LT (largest, 3.0);
}

TEST (RoomResponseModel, PrepareWhileAnotherThreadComputes)
{
    RoomResponseModel model;
    const auto speakers = layout (layout20);
    std::atomic<bool> done { false };

    // Alternates 44.1 kHz and 48 kHz as fast as it can until the main thread sets done.
    std::thread prepareThread (
        [&]
        {
            for (int i = 0; ! done; ++i)
                model.prepare (i % 2 == 0 ? 44100.0 : 48000.0);
        });

    // Three full computations run while the rate keeps changing, and each must still yield a valid
    // left curve.
    for (int i = 0; i < 3; ++i)
    {
        const auto s = model.computeRoomResponse (defaultRoom, roomPresetAt (0), speakers, listener.position, 3.0f, 500.0f);
        EXPECT_TRUE (s.valid[leftCurve]);
    }
    done = true;
    prepareThread.join();
}

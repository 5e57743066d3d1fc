/*
 * Checks SpeakerPropagationFilter and its gain helpers. updateSpeaker derives, per slot, four band
 * gains from air absorption and source directivity relative to the speaker's calibration distance,
 * along with a distance factor, a directivity factor and a clamped speaker gain. computeSendGains
 * turns these into per-slot early-reflection and reverb sends. process runs each channel through a
 * four-band split built from one-pole low-passes at 180, 710 and 2800 Hz and mixes dry and
 * filtered audio by a smoothed distance amount. The expected order is setDistanceAmount and
 * prepare, then updateSpeaker(s), then process, which returns the input buffer itself whenever it
 * bypasses.
 */
#include "engine/DspConstants.h"
#include "engine/SpeakerPropagationFilter.h"
#include "support/AllocationCounter.h"
#include "support/BadSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

using namespace arv;

namespace
{
// The same default listener position as the layout catalogue, at 1.2 m ear height.
const Vec3 listener { 0.0f, 0.9f, 1.2f };

// Converts a linear gain to decibels for comparing band gains.
float toDb (float gain) { return 20.0f * std::log10 (gain); }

/** A loudspeaker `distance` metres in front of the listener, turned `turnDegrees` away from it. */
VirtualSpeaker speakerAhead (float distance, float turnDegrees = 0.0f, float calibration = 2.0f, float size = 0.12f)
{
    // The speaker sits on the +y axis from the listener. Facing (sin a, -cos a) points straight
    // back at the listener for 0 degrees and straight away for 180.
    VirtualSpeaker s;
    s.position = listener + Vec3 { 0.0f, distance, 0.0f };
    const auto a = (float) (turnDegrees * pi / 180.0);
    s.facing = { std::sin (a), -std::cos (a), 0.0f };
    s.calibrationDistanceM = calibration;
    s.sizeM = size;
    return s;
}

std::unique_ptr<SpeakerPropagationFilter> makeFilter (const VirtualSpeaker& speaker, float amount, int blockSize = 128)
{
    // The amount is set before prepare, so processing starts at that amount with no fade-in.
    auto f = std::make_unique<SpeakerPropagationFilter>();
    f->setDistanceAmount (amount);
    f->prepare (48000.0, blockSize);
    f->updateSpeaker (0, speaker, listener);
    return f;
}

/** The four-band split's response at frequency hz with the band gains g, as built from its one-poles. */
double expectedResponseDb (const BandGains& g, double hz)
{
    // z^-1 on the unit circle at 48 kHz. Each one-pole has coefficient c = 1 - exp(-2π fc / fs)
    // and response c / (1 - (1 - c) z^-1). The four bands (h1, h2 - h1, h3 - h2, 1 - h3) sum to
    // exactly 1, so equal band gains give a flat response.
    const auto z1 = std::polar (1.0, -2.0 * pi * hz / 48000.0);
    auto onePole = [&] (double corner)
    {
        const auto c = 1.0 - std::exp (-2.0 * pi * corner / 48000.0);
        return c / (1.0 - (1.0 - c) * z1);
    };
    const auto h1 = onePole (180.0), h2 = onePole (710.0), h3 = onePole (2800.0);
    const auto h = (double) g[0] * h1 + (double) g[1] * (h2 - h1) + (double) g[2] * (h3 - h2) + (double) g[3] * (1.0 - h3);
    return 20.0 * std::log10 (std::abs (h));
}

/** Steady-state gain of a sine through channel 0, in dB. */
double measuredResponseDb (SpeakerPropagationFilter& filter, double hz)
{
    // The first 4800 samples (0.1 s) are discarded to let the filter settle. The next 48000 are
    // correlated with sine and cosine at hz, and the amplitude is recovered as 2 / N times the
    // hypotenuse of the two sums.
    juce::AudioBuffer<float> feeds (1, 128);
    double sumSin = 0.0, sumCos = 0.0;
    const int total = 48000, settle = 4800;
    for (int start = 0; start < total + settle; start += 128)
    {
        for (int j = 0; j < 128; ++j)
            feeds.setSample (0, j, (float) std::sin (2.0 * pi * hz * (start + j) / 48000.0));
        const auto& out = filter.process (feeds, 1, 128);
        for (int j = 0; j < 128; ++j)
        {
            const auto n = start + j - settle;
            if (n < 0 || n >= total)
                continue;
            sumSin += out.getSample (0, j) * std::sin (2.0 * pi * hz * (start + j) / 48000.0);
            sumCos += out.getSample (0, j) * std::cos (2.0 * pi * hz * (start + j) / 48000.0);
        }
    }
    return 20.0 * std::log10 (2.0 / total * std::hypot (sumSin, sumCos));
}
} // namespace

TEST (PropagationGains, AirAbsorptionPerBand)
{
    // Per-band absorption in dB per metre. The expected gain in dB is -alpha times the length,
    // with the length kept within 0.1..20 m: 40 m counts as 20 (band 3 at -0.5 dB), while 0 and -5
    // count as 0.1. Band 0 never absorbs.
    const float alpha[] = { 0.0f, 0.0003f, 0.003f, 0.025f };
    struct Case
    {
        float length, effectiveLength;
    };
    for (const auto& c : std::vector<Case> { { 2.0f, 2.0f }, { 20.0f, 20.0f }, { 40.0f, 20.0f }, { 0.0f, 0.1f }, { -5.0f, 0.1f } })
    {
        const auto gains = airAbsorptionGains (c.length);
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR (toDb (gains[b]), -alpha[b] * c.effectiveLength, 1e-5f) << c.length << " m, band " << b;
    }
    // A NaN length still yields finite gains.
    for (auto g : airAbsorptionGains (std::nanf ("")))
        EXPECT_TRUE (std::isfinite (g));
}

TEST (PropagationGains, SourceDirectivityByAngleAndSize)
{
    struct Case
    {
        const char* what;
        float turnDegrees, size;
        bool lfe;
        BandGains expected;
    };
    // Weight 0.5 at right angles. Each band blends its facing-away floor f and 1 as f + (1 - f) ·
    // 0.5^p. For a 0.12 m driver, p is 0.4, 1.15 and 2.35; doubling the size doubles p, and the
    // 0.01 m driver stops at half those values. Fully away gives the floors 0.88, 0.56 and 0.24 at
    // any size, and the lowest band and the LFE always stay at 1.
    const auto half = 0.5f;
    const std::vector<Case> cases {
        { "on axis", 0.0f, 0.12f, false, { 1.0f, 1.0f, 1.0f, 1.0f } },
        { "facing away", 180.0f, 0.12f, false, { 1.0f, 0.88f, 0.56f, 0.24f } },
        { "facing away, large", 180.0f, 0.5f, false, { 1.0f, 0.88f, 0.56f, 0.24f } },
        { "at right angles",
          90.0f,
          0.12f,
          false,
          { 1.0f, 0.88f + 0.12f * std::pow (half, 0.4f), 0.56f + 0.44f * std::pow (half, 1.15f), 0.24f + 0.76f * std::pow (half, 2.35f) } },
        { "at right angles, twice the size beams more",
          90.0f,
          0.24f,
          false,
          { 1.0f, 0.88f + 0.12f * std::pow (half, 0.8f), 0.56f + 0.44f * std::pow (half, 2.3f), 0.24f + 0.76f * std::pow (half, 4.7f) } },
        { "at right angles, small sizes stop at half",
          90.0f,
          0.01f,
          false,
          { 1.0f, 0.88f + 0.12f * std::pow (half, 0.2f), 0.56f + 0.44f * std::pow (half, 0.575f),
            0.24f + 0.76f * std::pow (half, 1.175f) } },
        { "LFE is omnidirectional", 180.0f, 0.12f, true, { 1.0f, 1.0f, 1.0f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        auto s = speakerAhead (2.0f, c.turnDegrees, 2.0f, c.size);
        s.isLfe = c.lfe;
        const auto gains = sourceDirectivityGains (s, listener - s.position);
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR (gains[b], c.expected[b], 1e-5f) << c.what << ", band " << b;
    }

    // A zero facing vector or a zero direction leaves the directivity flat instead of producing an
    // undefined angle.
    auto noFacing = speakerAhead (2.0f, 180.0f);
    noFacing.facing = {};
    EXPECT_EQ (sourceDirectivityGains (noFacing, { 1.0f, 0.0f, 0.0f }), (BandGains { 1.0f, 1.0f, 1.0f, 1.0f }));
    EXPECT_EQ (sourceDirectivityGains (speakerAhead (2.0f, 180.0f), {}), (BandGains { 1.0f, 1.0f, 1.0f, 1.0f }));
}

TEST (SpeakerPropagationFilter, SlotsFollowDistanceDirectivityAndCalibration)
{
    struct Case
    {
        const char* what;
        VirtualSpeaker speaker;
        float distanceFactor, directivityFactor;
        BandGains bandDb; // relative to the speaker at its calibration distance, facing the listener
    };
    auto lfe = speakerAhead (20.0f, 180.0f);
    lfe.isLfe = true;
    // Distance factor = d / (d + 1.2): 2 / 3.2, 20 / 21.2, and 1.2 / 2.4 = 0.5. Band dB are
    // relative to the calibration distance: 20 m calibrated at 2 m absorbs 18 m, so band 3 is
    // -0.025 · 18 = -0.45, and 1 m regains +0.025. The 0.12 m driver's directivity factor of
    // 0.7828 does not depend on its turn; for the LFE it is 1.
    const std::vector<Case> cases {
        { "at calibration distance", speakerAhead (2.0f), 2.0f / 3.2f, 0.7828f, { 0.0f, 0.0f, 0.0f, 0.0f } },
        { "20 m away, calibrated at 2 m", speakerAhead (20.0f), 20.0f / 21.2f, 0.7828f, { 0.0f, -0.0054f, -0.054f, -0.45f } },
        { "40 m counts as 20 m", speakerAhead (40.0f), 20.0f / 21.2f, 0.7828f, { 0.0f, -0.0054f, -0.054f, -0.45f } },
        { "nearer than calibrated gains treble back", speakerAhead (1.0f), 1.0f / 2.2f, 0.7828f, { 0.0f, 0.0003f, 0.003f, 0.025f } },
        { "1.2 m blends half", speakerAhead (1.2f, 0.0f, 1.2f), 0.5f, 0.7828f, { 0.0f, 0.0f, 0.0f, 0.0f } },
        { "facing away", speakerAhead (2.0f, 180.0f), 2.0f / 3.2f, 0.7828f, { 0.0f, toDb (0.88f), toDb (0.56f), toDb (0.24f) } },
        { "LFE", lfe, 20.0f / 21.2f, 1.0f, { 0.0f, -0.0054f, -0.054f, -0.45f } },
    };

    SpeakerPropagationFilter filter;
    filter.prepare (48000.0, 64);
    for (const auto& c : cases)
    {
        filter.updateSpeaker (7, c.speaker, listener);
        EXPECT_NEAR (filter.getDistanceFactor (7), c.distanceFactor, 1e-5f) << c.what;
        EXPECT_NEAR (filter.getDirectivityFactor (7), c.directivityFactor, 1e-4f) << c.what;
        const auto gains = filter.getBandGains (7);
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR (toDb (gains[b]), c.bandDb[b], 1e-4f) << c.what << ", band " << b;
    }

    // Larger sources lose more broadband level toward the listener, within 0.35..1.
    auto big = speakerAhead (2.0f, 0.0f, 2.0f, 1.0f);
    // A 1 m driver pulls the directivity factor below that of the 0.12 m driver but never below
    // 0.35.
    filter.updateSpeaker (7, big, listener);
    EXPECT_LT (filter.getDirectivityFactor (7), 0.7828f);
    EXPECT_GE (filter.getDirectivityFactor (7), 0.35f);

    auto loud = speakerAhead (2.0f);
    loud.gain = 10.0f;
    filter.updateSpeaker (7, loud, listener);
    // Speaker gain is capped at 4, so 10 becomes 4.
    EXPECT_EQ (filter.getSpeakerGain (7), 4.0f);
}

TEST (SpeakerPropagationFilter, UpdateSpeakersMakesTheOtherSlotsNeutral)
{
    SpeakerPropagationFilter filter;
    filter.prepare (48000.0, 64);
    // Slot 5 is filled first so the test can show that updateSpeakers clears it.
    filter.updateSpeaker (5, speakerAhead (15.0f, 180.0f), listener);

    ListenerPose pose;
    pose.position = listener;
    const auto layout = buildSpeakerLayout (0, pose);
    // The stereo layout fills slots 0 and 1. Every other slot goes neutral: distance factor 0,
    // directivity 1, gain 1 and flat bands.
    filter.updateSpeakers (layout, listener);

    EXPECT_GT (filter.getDistanceFactor (1), 0.0f);
    EXPECT_EQ (filter.getDistanceFactor (5), 0.0f);
    EXPECT_EQ (filter.getDirectivityFactor (5), 1.0f);
    EXPECT_EQ (filter.getSpeakerGain (5), 1.0f);
    EXPECT_EQ (filter.getBandGains (5), (BandGains { 1.0f, 1.0f, 1.0f, 1.0f }));

    // Indices 64 and -1 are outside the slots and are ignored; reading slot 64 returns flat gains.
    filter.updateSpeaker (64, speakerAhead (15.0f), listener); // ignored
    filter.updateSpeaker (-1, speakerAhead (15.0f), listener);
    EXPECT_EQ (filter.getBandGains (64), (BandGains { 1.0f, 1.0f, 1.0f, 1.0f }));
}

TEST (SpeakerPropagationFilter, NonFiniteInputsKeepThePreviousValues)
{
    SpeakerPropagationFilter filter;
    filter.prepare (48000.0, 64);
    // Non-finite speaker fields or a non-finite listener position make updateSpeaker keep the
    // slot's previous values, so band gains, distance factor and gain (1) stay as this call left
    // them.
    filter.updateSpeaker (0, speakerAhead (10.0f, 180.0f), listener);
    const auto before = filter.getBandGains (0);
    const auto distanceBefore = filter.getDistanceFactor (0);

    const auto nan = std::nanf ("");
    std::vector<VirtualSpeaker> broken (6, speakerAhead (3.0f));
    broken[0].position.x = nan;
    broken[1].facing.y = nan;
    broken[2].gain = nan;
    broken[3].sizeM = nan;
    broken[4].calibrationDistanceM = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < 5; ++i)
        filter.updateSpeaker (0, broken[i], listener);
    filter.updateSpeaker (0, speakerAhead (3.0f), { nan, 0.0f, 0.0f });
    EXPECT_EQ (filter.getBandGains (0), before);
    EXPECT_EQ (filter.getDistanceFactor (0), distanceBefore);
    EXPECT_EQ (filter.getSpeakerGain (0), 1.0f);

    filter.updateSpeaker (0, broken[5], listener); // a sound one applies
    // A sound speaker at 3 m then applies as usual: 3 / (3 + 1.2).
    EXPECT_NEAR (filter.getDistanceFactor (0), 3.0f / 4.2f, 1e-6f);

    filter.setDistanceAmount (0.4f);
    // setDistanceAmount ignores NaN and clamps everything else to 0..1.
    filter.setDistanceAmount (nan);
    EXPECT_EQ (filter.getDistanceAmount(), 0.4f);
    filter.setDistanceAmount (7.0f);
    EXPECT_EQ (filter.getDistanceAmount(), 1.0f);
    filter.setDistanceAmount (-1.0f);
    EXPECT_EQ (filter.getDistanceAmount(), 0.0f);
}

TEST (SpeakerPropagationFilter, SendGainsBlendByTheDistanceAmount)
{
    SpeakerPropagationFilter filter;
    filter.prepare (48000.0, 64);
    auto s = speakerAhead (1.2f);
    s.gain = 2.0f;
    // At 1.2 m the distance factor is 0.5, and the gain of 2 scales only the reverb send.
    filter.updateSpeaker (0, s, listener);
    const auto directivity = filter.getDirectivityFactor (0);

    struct Case
    {
        float amount, early, reverb;
    };
    // early = 1 + amount · (distanceFactor - 1), and reverb = gain · (1 + amount · (distanceFactor
    // · directivity - 1)). At 0.5 that gives early 1 - 0.25 = 0.75. The sends follow the amount
    // just set, with no smoothing.
    for (const auto& c : std::vector<Case> { { 0.0f, 1.0f, 2.0f },
                                             { 1.0f, 0.5f, 2.0f * 0.5f * directivity },
                                             { 0.5f, 0.75f, 2.0f * (1.0f + 0.5f * (0.5f * directivity - 1.0f)) } })
    {
        filter.setDistanceAmount (c.amount);
        // One send per slot; the slot holding speaker 0 and the empty slot 40 are checked.
        float early[64], reverb[64];
        filter.computeSendGains (early, reverb);
        EXPECT_NEAR (early[0], c.early, 1e-6f) << c.amount;
        EXPECT_NEAR (reverb[0], c.reverb, 1e-6f) << c.amount;
        // An empty slot: distance factor 0 sends no early reflections at full amount.
        EXPECT_NEAR (early[40], 1.0f - c.amount, 1e-6f) << c.amount;
        EXPECT_NEAR (reverb[40], 1.0f - c.amount, 1e-6f) << c.amount;
        // The global distance terms scale linearly with the amount: 0.22 for reflections and 0.28
        // for reverb at full amount.
        EXPECT_NEAR (filter.reflectionDistanceTerm(), 0.22f * c.amount, 1e-7f);
        EXPECT_NEAR (filter.reverbDistanceTerm(), 0.28f * c.amount, 1e-7f);
    }
}

TEST (SpeakerPropagationFilter, TransparentAtCalibrationDistanceFacingTheListener)
{
    // At the calibration distance and facing the listener, every band gain is 1, so the four bands
    // sum back to the input.
    auto filter = makeFilter (speakerAhead (2.0f), 1.0f);
    juce::AudioBuffer<float> feeds (1, 128);
    juce::Random random (7);
    for (int block = 0; block < 20; ++block)
    {
        for (int j = 0; j < 128; ++j)
            feeds.setSample (0, j, random.nextFloat() * 2.0f - 1.0f);
        const auto& out = filter->process (feeds, 1, 128);
        // The output is a separate buffer, so the filter path really ran and still matches the
        // input within 1e-6.
        ASSERT_NE (&out, &feeds);
        for (int j = 0; j < 128; ++j)
            ASSERT_NEAR (out.getSample (0, j), feeds.getSample (0, j), 1e-6f) << "block " << block << " sample " << j;
    }
}

TEST (SpeakerPropagationFilter, MeasuredResponseFollowsTheBandGains)
{
    // The cases cover facing away, 20 m at right angles, and a large driver nearer than
    // calibrated. The measured sine gain must match the one-pole model built from the filter's own
    // band gains within 0.01 dB.
    for (const auto& speaker : { speakerAhead (2.0f, 180.0f), speakerAhead (20.0f, 90.0f), speakerAhead (0.5f, 0.0f, 2.0f, 0.3f) })
    {
        auto filter = makeFilter (speaker, 1.0f);
        const auto gains = filter->getBandGains (0);
        for (double hz : { 50.0, 400.0, 1500.0, 6000.0, 16000.0 })
            EXPECT_NEAR (measuredResponseDb (*filter, hz), expectedResponseDb (gains, hz), 0.01) << hz << " Hz";
    }

    // Facing away: bass untouched, the top octaves lose most of the 0.24 of the highest band.
    auto away = makeFilter (speakerAhead (2.0f, 180.0f), 1.0f);
    // 30 Hz passes within 0.2 dB. 16 kHz lies mostly in the top band, whose 0.24 gain is about
    // -12.4 dB, so it must drop by more than 9 dB.
    EXPECT_NEAR (measuredResponseDb (*away, 30.0), 0.0, 0.2);
    EXPECT_LT (measuredResponseDb (*away, 16000.0), -9.0);
}

TEST (SpeakerPropagationFilter, HalfAmountBlendsHalfway)
{
    // The amount is set before prepare, so there is no fade and every sample is exactly the
    // average of dry and fully filtered output.
    auto filter = makeFilter (speakerAhead (2.0f, 180.0f), 0.5f);
    juce::AudioBuffer<float> feeds (1, 128);
    auto full = makeFilter (speakerAhead (2.0f, 180.0f), 1.0f);
    for (int block = 0; block < 10; ++block)
    {
        for (int j = 0; j < 128; ++j)
            feeds.setSample (0, j, (float) std::sin (0.9 * (block * 128 + j)));
        const auto& half = filter->process (feeds, 1, 128);
        const auto& wet = full->process (feeds, 1, 128);
        for (int j = 0; j < 128; ++j)
            ASSERT_NEAR (half.getSample (0, j), 0.5f * (feeds.getSample (0, j) + wet.getSample (0, j)), 1e-5f);
    }
}

TEST (SpeakerPropagationFilter, SwitchingOnStartsFromTheSignalWithoutAThump)
{
    auto filter = makeFilter (speakerAhead (2.0f, 180.0f), 1.0f);
    juce::AudioBuffer<float> feeds (1, 128);
    for (int j = 0; j < 128; ++j)
        feeds.setSample (0, j, 0.5f);
    // A step of 0.5 is all DC, which the lowest band passes at gain 1. Matching from the very
    // first sample requires the low-pass states to start at the input level, since states starting
    // from zero would route the step through the attenuated top band.
    const auto& out = filter->process (feeds, 1, 128);
    for (int j = 0; j < 128; ++j)
        EXPECT_NEAR (out.getSample (0, j), 0.5f, 1e-6f) << j; // DC sits in the untouched lowest band
}

TEST (SpeakerPropagationFilter, DistanceAmountZeroBypassesOnceTheAmountHasFaded)
{
    auto filter = makeFilter (speakerAhead (2.0f, 180.0f), 0.0f);
    juce::AudioBuffer<float> feeds (3, 128);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 128; ++j)
            feeds.setSample (c, j, std::sin (0.3f * (float) (j + c)));

    // At amount 0 the filter is bypassed, and process hands back the feeds buffer itself.
    EXPECT_EQ (&filter->process (feeds, 3, 128), &feeds);

    filter->setDistanceAmount (1.0f);
    // Once switched on, it processes into its own buffer on every block.
    for (int block = 0; block < 40; ++block)
        EXPECT_NE (&filter->process (feeds, 3, 128), &feeds);

    // The amount fades with a 20 ms time constant and the filter steps aside below 1e-5:
    // ln (1e5) * 960 = about 11052 samples.
    filter->setDistanceAmount (0.0f);
    // Counts filtered samples in 128-sample blocks until bypass returns; the 48000 limit stops the
    // loop if it never does.
    int filteredSamples = 0;
    while (&filter->process (feeds, 3, 128) != &feeds && filteredSamples < 48000)
        filteredSamples += 128;
    EXPECT_GE (filteredSamples, 10900);
    EXPECT_LE (filteredSamples, 11300);
    EXPECT_EQ (&filter->process (feeds, 3, 128), &feeds);
}

TEST (SpeakerPropagationFilter, UnusableBlocksPassThrough)
{
    auto filter = makeFilter (speakerAhead (2.0f, 180.0f), 1.0f, 64);
    juce::AudioBuffer<float> feeds (2, 256);
    feeds.clear();
    // Each of these blocks passes through untouched: longer than prepared, zero samples, zero
    // channels, a buffer shorter than requested, or an unprepared filter. The 64-sample block on
    // two channels is the control case that does filter.
    EXPECT_EQ (&filter->process (feeds, 2, 65), &feeds); // longer than prepared
    EXPECT_EQ (&filter->process (feeds, 2, 0), &feeds);
    EXPECT_EQ (&filter->process (feeds, 0, 64), &feeds); // no speakers

    juce::AudioBuffer<float> shortFeeds (2, 32);
    shortFeeds.clear();
    EXPECT_EQ (&filter->process (shortFeeds, 2, 64), &shortFeeds); // fewer samples than asked for
    EXPECT_NE (&filter->process (feeds, 2, 64), &feeds);

    SpeakerPropagationFilter unprepared;
    unprepared.setDistanceAmount (1.0f);
    EXPECT_EQ (&unprepared.process (feeds, 2, 64), &feeds);
}

TEST (SpeakerPropagationFilter, ProcessAllocatesNothing)
{
    SpeakerPropagationFilter filter;
    filter.setDistanceAmount (1.0f);
    filter.prepare (48000.0, 128);
    ListenerPose pose;
    pose.position = listener;
    // The 16-speaker layout fills 16 slots, the same number of channels processed below.
    filter.updateSpeakers (buildSpeakerLayout (5, pose), listener);

    juce::AudioBuffer<float> feeds (64, 128);
    for (int c = 0; c < 64; ++c)
        for (int j = 0; j < 128; ++j)
            feeds.setSample (c, j, std::sin (0.01f * (float) (j * (c + 1))));

    // Created after prepare and updateSpeakers, so only the per-block calls are counted, including
    // the switch of amount halfway through; neither allocations nor locks are allowed.
    arv::test::AllocationCounter counter;
    for (int block = 0; block < 20; ++block)
    {
        filter.setDistanceAmount (block < 10 ? 1.0f : 0.0f);
        float early[64], reverb[64];
        filter.computeSendGains (early, reverb);
        filter.process (feeds, 16, 128);
    }
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (SpeakerPropagationFilter, RecoversFromANonFiniteFeedSample)
{
    // The band low-passes keep their state across blocks: a bad sample must not stay in them.
    for (const auto bad : arv::test::badSamples)
    {
        // Both filters get the same speaker; the reference only ever sees clean input.
        auto filter = makeFilter (speakerAhead (6.0f, 30.0f), 1.0f);
        auto reference = makeFilter (speakerAhead (6.0f, 30.0f), 1.0f);

        juce::AudioBuffer<float> feeds (1, 128), clean (1, 128);
        for (int block = 0; block < 60; ++block)
        {
            for (int j = 0; j < 128; ++j)
                clean.setSample (0, j, 0.5f * (float) std::sin (0.05 * (block * 128 + j)));
            feeds.makeCopyOf (clean);
            // One bad sample at block 3, index 17.
            if (block == 3)
                feeds.setSample (0, 17, bad);

            const auto& out = filter->process (feeds, 1, 128);
            const auto& expected = reference->process (clean, 1, 128);
            // From the next block on, every output must be finite, and from block 40 it must match
            // the reference within 1e-5, so the bad value cannot linger in the band states.
            if (block > 3)
                ASSERT_TRUE (arv::test::allFinite (out, 128)) << bad << " still in the filter at block " << block;
            if (block >= 40)
                for (int j = 0; j < 128; ++j)
                    ASSERT_NEAR (out.getSample (0, j), expected.getSample (0, j), 1.0e-5f) << bad << " block " << block;
        }
    }
}

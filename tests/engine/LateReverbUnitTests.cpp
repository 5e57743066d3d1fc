/*
 * Tests one late-reverb unit and its helpers: primes, the eight-point Hadamard transform, denormal
 * flushing, the prime delay lengths and the loop gains derived from decay times. They then measure
 * decay from Schroeder energy curves and check cut-off and modal-shaping clamps, ringing and
 * silence, allocation-free processing and output that does not depend on how blocks are cut.
 * Further tests cover recovery from non-finite or huge sends, sharing another unit's band split,
 * and agreement between the eight-lane and four-lane band kernels. render drives a unit block by
 * block; decayFromLineGain and decayAt turn loop gains back into decay times, so settings are
 * checked without listening.
 */
#include "engine/EightLaneSupport.h"
#include "engine/LateReverbBandKernel.h"
#include "engine/LateReverbUnit.h"
#include "support/AllocationCounter.h"
#include "support/BadSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace arv;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 128;

// Each of the four unit bands takes two neighbouring octaves through times[i / 2]: octaves 0 and 1
// get b0, 2 and 3 get b1, and so on up to 6 and 7 for b3.
Rt60Set bandDecayTimes (float b0, float b1, float b2, float b3)
{
    Rt60Set set;
    // Marked valid, since setDecayTimes refuses a set flagged invalid.
    set.valid = true;
    const float times[4] { b0, b1, b2, b3 };
    for (int i = 0; i < numOctaveBands; ++i)
        set.bands[(size_t) i].rt60Seconds = times[i / 2];
    return set;
}

Rt60Set uniformDecayTimes (float seconds) { return bandDecayTimes (seconds, seconds, seconds, seconds); }

struct Rendered
{
    std::vector<float> left, right;
};

/** Runs the unit block by block over the input, padded with silence to totalSamples. */
Rendered render (LateReverb& unit, const std::vector<float>& input, int totalSamples, juce::AudioBuffer<float>* directional = nullptr)
{
    // Output is sized to totalSamples; input past its end is read as silence.
    Rendered out { std::vector<float> ((size_t) totalSamples), std::vector<float> ((size_t) totalSamples) };
    juce::AudioBuffer<float> stereo (2, block);
    std::vector<float> send ((size_t) block);

    for (int start = 0; start < totalSamples; start += block)
    {
        // The last block may be shorter than 128.
        const int n = std::min (block, totalSamples - start);
        for (int k = 0; k < n; ++k)
            send[(size_t) k] = start + k < (int) input.size() ? input[(size_t) (start + k)] : 0.0f;

        // Buffers are cleared each block, so every copied sample is this block's output alone.
        stereo.clear();
        if (directional != nullptr)
            directional->clear();

        unit.process (send.data(), stereo, n, directional);

        for (int k = 0; k < n; ++k)
        {
            out.left[(size_t) (start + k)] = stereo.getSample (0, k);
            out.right[(size_t) (start + k)] = stereo.getSample (1, k);
        }
    }
    return out;
}

std::vector<float> impulse() { return { 1.0f }; }

/** Reverberation time from the Schroeder energy decay curve: a line fitted between -5 and -35 dB, extrapolated to 60 dB. */
double decayTimeFromEnergyDecay (const Rendered& r, double sampleRate)
{
    const size_t n = r.left.size();
    std::vector<double> edc (n);
    double sum = 0.0;
    // Backward integration: edc[i] holds both channels' energy from i to the end, so edc[0] is the
    // total and the curve never rises.
    for (size_t i = n; i-- > 0;)
    {
        sum += (double) r.left[i] * r.left[i] + (double) r.right[i] * r.right[i];
        edc[i] = sum;
    }

    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (size_t i = 0; i < n; ++i)
    {
        // Level relative to the total; 1e-300 keeps log10 finite where the remaining energy is
        // exactly zero.
        const double db = 10.0 * std::log10 (edc[i] / edc[0] + 1e-300);
        // Only the -5 to -35 dB span enters the least-squares fit of dB against seconds.
        if (db <= -5.0 && db >= -35.0)
        {
            const double t = (double) i / sampleRate;
            sx += t;
            sy += db;
            sxx += t * t;
            sxy += t * db;
            ++count;
        }
    }
    // Fewer than two points fit no line; 0 is returned then.
    if (count < 2)
        return 0.0;
    // Least-squares slope in dB per second; for example, a slope of -60 dB/s gives an RT60 of 1 s.
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    return -60.0 / slope;
}

std::vector<float> sineBurst (float frequencyHz, int length)
{
    std::vector<float> s ((size_t) length);
    for (int k = 0; k < length; ++k)
        s[(size_t) k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * k / rate);
    return s;
}

/** The decay time that a line's gain stands for: g = 10^(-3 L / (fs T)). */
double decayFromLineGain (const LateReverb& unit, int band, int line)
{
    // Worked number: a 3433-sample line at 12 s has log10 g = -3 * 3433 / (48000 * 12), about
    // -0.01788, so g is about 0.9597, the value the line-gain test expects.
    const double g = unit.getLineGain (band, line);
    return -3.0 * unit.getDelayLength (band, line) / (rate * std::log10 (g));
}

/** The decay time that a line's loop gain at a frequency stands for. */
double decayAt (const LateReverb& unit, int band, int line, float hz)
{
    // Uses the gain at hz instead of getLineGain; the line-gain test shows the two can differ.
    return -3.0 * unit.getDelayLength (band, line) / (rate * std::log10 ((double) unit.getLineGainAt (band, line, hz)));
}

void prepareReady (LateReverb& unit, const Rt60Set& decay)
{
    unit.prepare (rate, block);
    // An ASSERT in a void helper ends only the helper; the calling test goes on, already marked
    // failed.
    ASSERT_TRUE (unit.setDecayTimes (decay));
    unit.setWetLevel (1.0f);
}

bool isSilent (const Rendered& r)
{
    for (size_t i = 0; i < r.left.size(); ++i)
        if (r.left[i] != 0.0f || r.right[i] != 0.0f)
            return false;
    return true;
}

/** Primes the line gains: the audio thread computes them at the start of a block that has input. */
void runOneBlock (LateReverb& unit) { render (unit, impulse(), block); }
} // namespace

TEST (LateReverbHelpers, PrimesAndNextPrime)
{
    struct Case
    {
        int n, next;
        bool prime;
    };
    // nextPrime returns n itself when n is prime and 2 for anything below 2; zero and negatives
    // are not prime.
    for (const auto& c : { Case { -5, 2, false }, Case { 0, 2, false }, Case { 2, 2, true }, Case { 9, 11, false },
                           Case { 1426, 1427, false }, Case { 1427, 1427, true }, Case { 3432, 3433, false } })
    {
        EXPECT_EQ (isPrime (c.n), c.prime) << c.n;
        EXPECT_EQ (nextPrime (c.n), c.next) << c.n;
    }
}

TEST (LateReverbHelpers, HadamardIsOrthonormalAndSelfInverse)
{
    // One pass spreads a unit vector evenly: each entry becomes 1 / sqrt 8, about 0.353553.
    float unit[8] { 1, 0, 0, 0, 0, 0, 0, 0 };
    hadamard8 (unit);
    for (float v : unit)
        EXPECT_FLOAT_EQ (v, 0.35355338f);

    const float original[8] { 0.3f, -1.2f, 2.5f, 0.0f, 7.0f, -3.25f, 0.125f, 1.0f };
    float v[8];
    std::copy (original, original + 8, v);
    // Two passes return the input within 1e-5, so the transform is its own inverse.
    hadamard8 (v);
    hadamard8 (v);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR (v[i], original[i], 1e-5f) << i;
}

TEST (LateReverbHelpers, FlushDenormal)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float in, out;
    };
    // NaN and both infinities become 0, as do magnitudes of 1e-21 and 9e-21 and the smallest
    // denormal, while 2e-20 and -0.5 pass unchanged.
    for (const auto& c : { Case { std::numeric_limits<float>::quiet_NaN(), 0.0f }, Case { inf, 0.0f }, Case { -inf, 0.0f },
                           Case { 1e-21f, 0.0f }, Case { -9e-21f, 0.0f }, Case { std::numeric_limits<float>::denorm_min(), 0.0f },
                           Case { 2e-20f, 2e-20f }, Case { -0.5f, -0.5f } })
        EXPECT_EQ (flushDenormal (c.in), c.out) << c.in;
}

TEST (LateReverbUnit, DelayLengthsAt48kHz)
{
    LateReverb unit;
    unit.prepare (rate, block);
    // Band 0 runs from 1427 to 3221 samples and band 3 from 1627 to 3433; every length in all four
    // bands must be prime.
    const int band0[8] { 1427, 1693, 1877, 2099, 2309, 2579, 2879, 3221 };
    const int band3[8] { 1627, 1873, 2081, 2297, 2521, 2767, 3079, 3433 };
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (unit.getDelayLength (0, i), band0[i]) << i;
        EXPECT_EQ (unit.getDelayLength (3, i), band3[i]) << i;
        for (int b = 0; b < 4; ++b)
            EXPECT_TRUE (isPrime (unit.getDelayLength (b, i)));
    }
}

TEST (LateReverbUnit, LineGainsFollowTheDecayTimeAndStayBelowTheCeiling)
{
    LateReverb unit;
    // 12 s is the longest decay time taken, so it gives the highest gains.
    prepareReady (unit, uniformDecayTimes (12.0f));
    runOneBlock (unit);

    EXPECT_NEAR (unit.getLineGain (3, 7), 0.95967f, 2e-5f); // 3433 samples at 12 s
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 8; ++i)
        {
            // 0.9995 caps every line's gain.
            EXPECT_LE (unit.getLineGain (b, i), 0.9995f);
            EXPECT_NEAR (decayFromLineGain (unit, b, i), 12.0, 1e-3);
        }

    // Each band's lines meet the time of their first design octave exactly and their second as far as a first-order
    // tilt can (here both: the steps are gentle); times are clamped to 0.1..12 s.
    auto set = uniformDecayTimes (1.0f);
    set.bands[1].rt60Seconds = 1.5f;  // 125 Hz
    set.bands[4].rt60Seconds = 30.0f; // 1 and 2 kHz, clamped to 12 s
    set.bands[5].rt60Seconds = 30.0f;
    set.bands[6].rt60Seconds = 0.01f; // 4 and 8 kHz, raised to 0.1 s
    set.bands[7].rt60Seconds = 0.01f;
    ASSERT_TRUE (unit.setDecayTimes (set));
    runOneBlock (unit);
    for (int b = 0; b < 4; ++b)
        for (int point = 0; point < 2; ++point)
        {
            const double expected = std::clamp ((double) set.bands[(size_t) LateReverb::designOctave (b, point)].rt60Seconds, 0.1, 12.0);
            EXPECT_NEAR (decayAt (unit, b, 3, LateReverb::designFrequencyHz (b, point)), expected, 2e-3 * expected) << b << " " << point;
            EXPECT_LE (unit.getLineGain (b, 3), 0.9995f);
        }

    // Band 0 falls from 125 to 250 Hz, so its lines lose more per pass above its first point than below it.
    EXPECT_LT (unit.getLineGainAt (0, 3, 250.0f), unit.getLineGainAt (0, 3, 125.0f));
    EXPECT_LT (unit.getLineGainAt (0, 3, 125.0f), unit.getLineGain (0, 3));
}

TEST (LateReverbUnit, ImpulseDecaysInTheBandReverberationTime)
{
    for (const float target : { 0.5f, 1.0f, 2.0f })
    {
        LateReverb unit;
        prepareReady (unit, uniformDecayTimes (target));
        // Render length is 0.3 s plus 1.2 times the target, for example 2.7 s for 2 s, well past
        // the -35 dB point at 35/60 of the target.
        const auto out = render (unit, impulse(), (int) (rate * (0.3 + 1.2 * target)));
        const double measured = decayTimeFromEnergyDecay (out, rate);
        // RecordProperty stores the measured time in the test report, and printf shows it in the
        // console.
        RecordProperty ("decay_" + std::to_string (target), std::to_string (measured));
        std::printf ("[ measured ] target %.2f s: RT60 from the energy decay curve %.3f s\n", target, measured);
        // 8 % of the target is allowed.
        EXPECT_NEAR (measured, target, 0.08 * target);
    }
}

TEST (LateReverbUnit, EachBandDecaysAtItsOwnRate)
{
    // The slow band dominates the tail of a tone in its own range.
    struct Case
    {
        float toneHz;
        Rt60Set decay;
    };
    for (const auto& c :
         { Case { 100.0f, bandDecayTimes (2.0f, 0.3f, 0.3f, 0.3f) }, Case { 5000.0f, bandDecayTimes (0.3f, 0.3f, 0.3f, 2.0f) } })
    {
        LateReverb unit;
        prepareReady (unit, c.decay);
        // The 0.1 s burst, 4800 samples, is cut from the output so the fit starts where the tone
        // stops.
        const int burst = (int) (0.1 * rate);
        auto out = render (unit, sineBurst (c.toneHz, burst), burst + (int) (3.0 * rate));
        out.left.erase (out.left.begin(), out.left.begin() + burst);
        out.right.erase (out.right.begin(), out.right.begin() + burst);
        const double measured = decayTimeFromEnergyDecay (out, rate);
        std::printf ("[ measured ] %.0f Hz tone, its band at 2 s, the others at 0.3 s: %.3f s\n", c.toneHz, measured);
        EXPECT_NEAR (measured, 2.0, 0.2) << c.toneHz;
    }
}

TEST (LateReverbUnit, SilentUntilDecayTimesAreSet)
{
    LateReverb unit;
    unit.setWetLevel (1.0f);
    EXPECT_TRUE (isSilent (render (unit, impulse(), 4 * block))); // not prepared

    unit.prepare (rate, block);
    // The wet level is set again after prepare, so only the missing decay times can account for
    // the silence that follows.
    unit.setWetLevel (1.0f);
    EXPECT_FALSE (unit.isReady());
    EXPECT_TRUE (isSilent (render (unit, impulse(), 8000)));

    ASSERT_TRUE (unit.setDecayTimes (uniformDecayTimes (1.0f)));
    EXPECT_FALSE (isSilent (render (unit, impulse(), 8000)));

    // A new prepare needs new decay times again.
    unit.prepare (rate, block);
    unit.setWetLevel (1.0f);
    EXPECT_TRUE (isSilent (render (unit, impulse(), 8000)));
}

TEST (LateReverbUnit, InvalidDecayTimesAreIgnored)
{
    LateReverb unprepared;
    // An unprepared unit refuses decay times.
    EXPECT_FALSE (unprepared.setDecayTimes (uniformDecayTimes (1.0f)));

    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    runOneBlock (unit);
    // The sequence and one line gain are saved to show later that none of the rejected sets
    // reached the unit.
    const auto sequence = unit.getDecaySequence();
    const float gain = unit.getLineGain (2, 4);

    auto flagged = uniformDecayTimes (5.0f);
    flagged.valid = false;
    auto withNaN = uniformDecayTimes (5.0f);
    withNaN.bands[5].rt60Seconds = std::numeric_limits<float>::quiet_NaN();
    auto withInf = uniformDecayTimes (5.0f);
    withInf.bands[0].rt60Seconds = std::numeric_limits<float>::infinity();

    for (const auto& set : { flagged, withNaN, withInf })
        EXPECT_FALSE (unit.setDecayTimes (set));

    // One more block, which is when an accepted set would have been taken.
    runOneBlock (unit);
    EXPECT_EQ (unit.getDecaySequence(), sequence);
    EXPECT_EQ (unit.getLineGain (2, 4), gain);
}

TEST (LateReverbUnit, CutoffClamps)
{
    LateReverb unit;
    unit.setCutoffs (100.0f, 1000.0f); // not prepared: ignored
    // -1 while unprepared: no cut-off is stored yet.
    EXPECT_EQ (unit.getLowCutHz(), -1.0f);

    unit.prepare (rate, block);
    // prepare sets 80 Hz and 16 kHz.
    EXPECT_FLOAT_EQ (unit.getLowCutHz(), 80.0f);
    EXPECT_FLOAT_EQ (unit.getHighCutHz(), 16000.0f);

    struct Case
    {
        float low, high, expectedLow, expectedHigh;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // A low under 10 Hz rises to 10 and a high over 21600 falls to it. A high below the low is
    // lifted to low + 10, and moves under 0.01 Hz are ignored. A NaN discards the whole call, high
    // included. A low of 30000 falls to 21590, 10 Hz under the top high.
    for (const auto& c : { Case { 5.0f, 30000.0f, 10.0f, 21600.0f }, Case { 500.0f, 400.0f, 500.0f, 510.0f },
                           Case { 500.005f, 510.005f, 500.0f, 510.0f }, // under 0.01 Hz: ignored
                           Case { nan, 1000.0f, 500.0f, 510.0f }, Case { 30000.0f, 30000.0f, 21590.0f, 21600.0f } })
    {
        unit.setCutoffs (c.low, c.high);
        EXPECT_FLOAT_EQ (unit.getLowCutHz(), c.expectedLow) << c.low << " " << c.high;
        EXPECT_FLOAT_EQ (unit.getHighCutHz(), c.expectedHigh) << c.low << " " << c.high;
    }
}

TEST (LateReverbUnit, CutoffsShapeTheSpectrum)
{
    // A 2 kHz tone passes 80..16000 Hz; a 100..200 Hz band removes most of it.
    auto tailEnergy = [] (float low, float high)
    {
        LateReverb unit;
        prepareReady (unit, uniformDecayTimes (0.5f));
        unit.setCutoffs (low, high);
        unit.reset(); // start from the new cut-offs rather than glide to them
        // A 0.1 s burst of 2 kHz, rendered for 0.2 s.
        const auto out = render (unit, sineBurst (2000.0f, 4800), 9600);
        double e = 0;
        for (float v : out.left)
            e += (double) v * v;
        return e;
    };
    // Under 5 % of the energy passes when 2 kHz lies ten times above the 200 Hz high cut.
    EXPECT_LT (tailEnergy (100.0f, 200.0f), 0.05 * tailEnergy (80.0f, 16000.0f));
}

TEST (LateReverbUnit, ModalShapingStretchesRaisedLowBands)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    const float gains[4] { 2.0f, 2.0f, 1.0f, 1.0f };
    unit.setBandGains (gains);
    // With gain 2 on bands 0 and 1 and damping 0, band 0's decay doubles.
    unit.setModalShaping (3.0f, 0.0f, 500.0f);
    runOneBlock (unit);

    EXPECT_NEAR (decayFromLineGain (unit, 0, 0), 2.0, 1e-3);
    // Band 1 gets part of the stretch: (500 - 180) / (700 - 180), about 0.615, so its decay is
    // about 1.615 s.
    EXPECT_NEAR (decayFromLineGain (unit, 1, 0), 1.0 + (500.0 - 180.0) / (700.0 - 180.0), 1e-3);
    EXPECT_NEAR (decayFromLineGain (unit, 2, 0), 1.0, 1e-3);
    EXPECT_NEAR (decayFromLineGain (unit, 3, 0), 1.0, 1e-3);

    // Damping 1 keeps 40 % of the effect; amount 0 removes it.
    unit.setModalShaping (3.0f, 1.0f, 500.0f);
    runOneBlock (unit);
    // 40 % of the doubling: 1 + 0.4 * 1 = 1.4 s.
    EXPECT_NEAR (decayFromLineGain (unit, 0, 0), 1.4, 1e-3);
    unit.setModalShaping (0.0f, 0.0f, 500.0f);
    runOneBlock (unit);
    EXPECT_NEAR (decayFromLineGain (unit, 0, 0), 1.0, 1e-3);

    // Lowered band gains shorten the band, never below 0.1 s; non-finite gains are ignored.
    const float low[4] { 0.0f, 0.5f, 1.0f, 1.0f };
    unit.setBandGains (low);
    const float broken[4] { std::numeric_limits<float>::quiet_NaN(), 3.0f, 3.0f, 3.0f };
    // The set with a NaN is dropped whole, so the low gains stay in force.
    unit.setBandGains (broken);
    unit.setModalShaping (3.0f, 0.0f, 500.0f);
    runOneBlock (unit);
    // A gain of 0 would end band 0's decay; it is held at 0.1 s.
    EXPECT_NEAR (decayFromLineGain (unit, 0, 0), 0.1, 1e-4);
    // Band 1 shortens by half its 0.615 share: 1 - 0.5 * 0.615, about 0.692 s.
    EXPECT_NEAR (decayFromLineGain (unit, 1, 0), 1.0 - 0.5 * (320.0 / 520.0), 1e-3);
}

TEST (LateReverbUnit, BandGainsStartAtUnity)
{
    // Before the room model publishes anything, modal shaping leaves the decay as the room's RT60.
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    unit.setModalShaping (3.0f, 0.0f, 500.0f);
    runOneBlock (unit);
    for (int b = 0; b < 4; ++b)
        EXPECT_NEAR (decayFromLineGain (unit, b, 0), 1.0, 1e-3) << b;
}

TEST (LateReverbUnit, PrepareKeepsTheSequenceCounters)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    const float gains[4] { 2.0f, 1.0f, 1.0f, 1.0f };
    unit.setBandGains (gains);
    const auto decaySequence = unit.getDecaySequence();
    const auto bandSequence = unit.getBandGainSequence();
    // One setDecayTimes (in prepareReady) and one setBandGains each leave their counter at 2.
    EXPECT_EQ (decaySequence, 2);
    EXPECT_EQ (bandSequence, 2);

    unit.prepare (rate, block);
    EXPECT_EQ (unit.getDecaySequence(), decaySequence);
    EXPECT_EQ (unit.getBandGainSequence(), bandSequence);

    // The published band gains survive; new decay times are taken on the next block.
    ASSERT_TRUE (unit.setDecayTimes (uniformDecayTimes (2.0f)));
    unit.setWetLevel (1.0f);
    unit.setModalShaping (3.0f, 0.0f, 500.0f);
    runOneBlock (unit);
    EXPECT_NEAR (decayFromLineGain (unit, 0, 0), 4.0, 1e-3);
    EXPECT_NEAR (decayFromLineGain (unit, 3, 0), 2.0, 1e-3);
}

TEST (LateReverbUnit, RingingClearsOnceTheTailHasDecayed)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (0.1f));

    // 1000 exact zeros leave the unit quiet.
    EXPECT_TRUE (isSilent (render (unit, std::vector<float> (1000, 0.0f), 1000)));
    EXPECT_FALSE (unit.isRinging()); // input of exactly 0

    render (unit, impulse(), block);
    EXPECT_TRUE (unit.isRinging());

    // The wet level stays up: the unit still stops once nothing audible is fed back.
    render (unit, {}, (int) (0.6 * rate));
    EXPECT_FALSE (unit.isRinging());
    EXPECT_TRUE (isSilent (render (unit, {}, 4 * block)));

    // Input brings it back at once.
    const auto again = render (unit, impulse(), 4000);
    EXPECT_TRUE (unit.isRinging());
    EXPECT_FALSE (isSilent (again));

    // With the wet level at 0 the send is not taken, and the tail still ends.
    unit.setWetLevel (0.0f);
    // A constant 0.5 send for one second, of which 0.8 s is rendered.
    render (unit, std::vector<float> ((size_t) rate, 0.5f), (int) (0.8 * rate));
    EXPECT_FALSE (unit.isRinging());
}

TEST (LateReverbUnit, TailsEndInExactZerosWithoutDenormals)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (0.2f));
    // One second for a 0.2 s decay, five decay times, by which point the tail must be exactly
    // zero.
    const auto out = render (unit, impulse(), (int) rate);
    for (size_t i = 0; i < out.left.size(); ++i)
    {
        ASSERT_NE (std::fpclassify (out.left[i]), FP_SUBNORMAL) << i;
        ASSERT_NE (std::fpclassify (out.right[i]), FP_SUBNORMAL) << i;
    }
    EXPECT_EQ (out.left.back(), 0.0f);
    EXPECT_EQ (out.right.back(), 0.0f);
}

TEST (LateReverbUnit, StereoAndDirectionalOutputs)
{
    LateReverb plain, withField;
    prepareReady (plain, uniformDecayTimes (0.5f));
    prepareReady (withField, uniformDecayTimes (0.5f));

    juce::AudioBuffer<float> directional (8, block);
    // plain and withField are prepared alike, so their stereo outputs can be compared exactly.
    const auto a = render (plain, impulse(), 6000);

    // Accumulate the directional outputs over the whole run.
    std::vector<std::vector<float>> field (8);
    {
        juce::AudioBuffer<float> stereo (2, block);
        Rendered b { std::vector<float> (6000), std::vector<float> (6000) };
        std::vector<float> send ((size_t) block, 0.0f);
        for (int start = 0; start < 6000; start += block)
        {
            const int n = std::min (block, 6000 - start);
            // An impulse in the first block only.
            send[0] = start == 0 ? 1.0f : 0.0f;
            stereo.clear();
            directional.clear();
            withField.process (send.data(), stereo, n, &directional);
            for (int k = 0; k < n; ++k)
            {
                b.left[(size_t) (start + k)] = stereo.getSample (0, k);
                b.right[(size_t) (start + k)] = stereo.getSample (1, k);
                for (int r = 0; r < 8; ++r)
                    field[(size_t) r].push_back (directional.getSample (r, k));
            }
        }
        EXPECT_EQ (a.left, b.left); // the field is extra, it does not change the stereo pair
        EXPECT_EQ (a.right, b.right);
    }

    // Left and right are decorrelated; so are the eight directions.
    auto correlation = [] (const std::vector<float>& x, const std::vector<float>& y)
    {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            xy += (double) x[i] * y[i];
            xx += (double) x[i] * x[i];
            yy += (double) y[i] * y[i];
        }
        // Normalised correlation; its magnitude must stay under 0.3.
        return xy / std::sqrt (xx * yy);
    };
    EXPECT_LT (std::abs (correlation (a.left, a.right)), 0.3);
    for (int r = 0; r < 8; ++r)
        for (int s = r + 1; s < 8; ++s)
            EXPECT_LT (std::abs (correlation (field[(size_t) r], field[(size_t) s])), 0.3) << r << " " << s;

    // A buffer with fewer than eight channels is left alone.
    juce::AudioBuffer<float> narrow (4, block), stereo (2, block);
    narrow.clear();
    std::vector<float> send ((size_t) block, 0.1f);
    // Four channels are fewer than the eight directions the unit writes.
    withField.process (send.data(), stereo, block, &narrow);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ (narrow.getMagnitude (c, 0, block), 0.0f);
}

TEST (LateReverbUnit, ProcessAllocatesNothing)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    juce::AudioBuffer<float> stereo (2, block), directional (8, block);
    std::vector<float> send ((size_t) block, 0.25f);
    arv::test::AllocationCounter counter;
    for (int i = 0; i < 20; ++i)
    {
        unit.setCutoffs (60.0f + (float) i, 15000.0f);
        unit.setModalShaping (1.0f, 0.5f, 200.0f + (float) i);
        unit.setWetLevel (0.8f);
        unit.process (send.data(), stereo, block, &directional);
        // A call with no send and no directional buffer is counted too.
        unit.process (nullptr, stereo, block, nullptr);
    }
    EXPECT_EQ (counter.count(), 0);
    EXPECT_EQ (counter.lockCount(), 0);
}

TEST (LateReverbUnit, RejectsBadBlocks)
{
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (1.0f));
    juce::AudioBuffer<float> mono (1, block), big (2, 4 * block), shortBuffer (2, 16);
    std::vector<float> send ((size_t) (4 * block), 1.0f);
    mono.clear();
    big.clear();
    shortBuffer.clear();

    unit.process (send.data(), mono, block, nullptr);        // one channel
    unit.process (send.data(), big, 2 * block, nullptr);     // longer than the prepared block
    unit.process (send.data(), big, 0, nullptr);             // empty
    unit.process (send.data(), shortBuffer, block, nullptr); // buffer shorter than the block
    EXPECT_EQ (mono.getMagnitude (0, 0, block), 0.0f);
    EXPECT_EQ (big.getMagnitude (0, 4 * block), 0.0f);
    EXPECT_EQ (shortBuffer.getMagnitude (0, 16), 0.0f);
    // None of these blocks was taken, so the unit never starts ringing.
    EXPECT_FALSE (unit.isRinging());
}

TEST (LateReverbUnit, ANonFiniteSendSampleDoesNotRingForGood)
{
    // The feedback lines would circulate a bad sample for ever; once the tail of what came before it has died,
    // the unit sounds exactly as one that never saw it.
    for (const auto bad : arv::test::badSamples)
    {
        LateReverb unit, reference;
        prepareReady (unit, uniformDecayTimes (0.3f));
        prepareReady (reference, uniformDecayTimes (0.3f));

        std::vector<float> clean ((size_t) (4 * rate));
        juce::Random random (7);
        for (auto& x : clean)
            x = 0.2f * (random.nextFloat() * 2.0f - 1.0f);
        auto poisoned = clean;
        // The clean run has 0 where the poisoned one has the bad sample, so once that sample's
        // tail is gone the two must match.
        poisoned[1000] = bad;
        clean[1000] = 0.0f;

        const auto out = render (unit, poisoned, (int) clean.size());
        const auto expected = render (reference, clean, (int) clean.size());
        // Checked from 896, the start of the block holding sample 1000.
        for (size_t i = 1000 / block * block; i < out.left.size(); ++i)
            ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i])) << bad << " at sample " << i;

        double peak = 0.0;
        // From 3 s on, about ten decay times of 0.3 s after the bad sample, the outputs must agree
        // within 1e-5.
        for (size_t i = (size_t) (3 * rate); i < out.left.size(); ++i)
        {
            peak = std::max (peak, (double) std::abs (expected.left[i]));
            ASSERT_NEAR (out.left[i], expected.left[i], 1.0e-5f) << bad << " at sample " << i;
            ASSERT_NEAR (out.right[i], expected.right[i], 1.0e-5f) << bad << " at sample " << i;
        }
        // A reference still sounding shows the comparison is not between two silent runs.
        EXPECT_GT (peak, 0.01) << "the unit must still ring";
    }
}

TEST (LateReverbUnit, OutputDoesNotDependOnHowTheBlocksCutTheInput)
{
    // Lines wrap, kernels take their leftover samples one by one and smoothers are checked once per block: none of
    // that may show in the sound. New cut-offs and wet level keep the smoothers gliding for the first part.
    std::vector<float> input ((size_t) rate);
    juce::Random random (11);
    for (auto& x : input)
        x = 0.3f * (random.nextFloat() * 2.0f - 1.0f);

    // Each cut size renders one second through a fresh unit; every output must equal the
    // 128-sample run bit for bit.
    const auto renderCut = [&] (int cut)
    {
        LateReverb unit;
        prepareReady (unit, bandDecayTimes (1.5f, 1.0f, 0.7f, 0.4f));
        unit.setWetLevel (0.8f);
        unit.setCutoffs (60.0f, 12000.0f);
        juce::AudioBuffer<float> stereo (2, block), directional (8, block);
        std::vector<float> left, right, field;
        for (int start = 0; start < (int) input.size(); start += cut)
        {
            const int n = std::min (cut, (int) input.size() - start);
            stereo.clear();
            directional.clear();
            unit.process (input.data() + start, stereo, n, &directional);
            for (int k = 0; k < n; ++k)
            {
                left.push_back (stereo.getSample (0, k));
                right.push_back (stereo.getSample (1, k));
                // Only direction 5 of the field is collected.
                field.push_back (directional.getSample (5, k));
            }
        }
        return std::array<std::vector<float>, 3> { left, right, field };
    };

    const auto reference = renderCut (block);
    // Cuts of 1, 7, 64 and 100 all stay within the prepared block of 128.
    for (const int cut : { 1, 7, 64, 100 })
    {
        const auto other = renderCut (cut);
        for (size_t c = 0; c < reference.size(); ++c)
            for (size_t i = 0; i < reference[c].size(); ++i)
                ASSERT_EQ (other[c][i], reference[c][i]) << "blocks of " << cut << ", output " << c << ", sample " << i;
    }
}

TEST (LateReverbUnit, AUnitSharingAnothersBandSplitSoundsAsItsOwn)
{
    // Two units fed one send split it alike while their input filters stand alike: one may take the other's split.
    LateReverb first, sharing, alone;
    prepareReady (first, uniformDecayTimes (2.0f));
    prepareReady (sharing, bandDecayTimes (0.8f, 0.6f, 0.5f, 0.3f));
    prepareReady (alone, bandDecayTimes (0.8f, 0.6f, 0.5f, 0.3f));

    juce::AudioBuffer<float> stereo (2, block), sharedOut (2, block), aloneOut (2, block);
    std::vector<float> send ((size_t) block);
    juce::Random random (5);
    for (int b = 0; b < 200; ++b)
    {
        // 100 blocks of noise, then 100 of silence, so both the driven part and the free tail are
        // compared.
        for (auto& x : send)
            x = b < 100 ? 0.2f * (random.nextFloat() * 2.0f - 1.0f) : 0.0f;
        stereo.clear();
        sharedOut.clear();
        aloneOut.clear();
        first.process (send.data(), stereo, block, nullptr);
        // first must have split its input in this block for its split to be taken.
        ASSERT_TRUE (first.splitInputLastBlock());
        ASSERT_TRUE (sharing.hasInputFiltersOf (first));
        // sharing takes first's band split of the send instead of splitting the send itself, and
        // must sound exactly like alone, which splits its own.
        sharing.processSharingSplit (send.data(), &sharedOut, block, nullptr, &first);
        alone.process (send.data(), aloneOut, block, nullptr);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < block; ++k)
                ASSERT_EQ (sharedOut.getSample (c, k), aloneOut.getSample (c, k)) << "block " << b;
    }

    // Filters that no longer stand alike are not shared: a unit whose cut moved splits its input itself.
    alone.setCutoffs (200.0f, 16000.0f);
    // After moving its cut, alone no longer counts as having first's input filters.
    EXPECT_FALSE (alone.hasInputFiltersOf (first));
}

TEST (LateReverbBandKernels, EightLanesGiveTheFourLaneValues)
{
    if (! processorRunsEightLanes())
        GTEST_SKIP() << "this processor does not run the eight-lane kernels";

    // Lines of a few prime lengths that wrap inside the block, smoothers gliding or at rest, outputs summed or not.
    juce::Random random (3);
    for (int trial = 0; trial < 24; ++trial)
    {
        // 1 to 300 samples, so some runs end before a line wraps and others wrap it.
        const int numSamples = 1 + random.nextInt (300);
        // The flags follow trial % 4 and trial % 3, so all twelve combinations of settled,
        // injection settled and with sums occur twice in the 24 trials.
        const bool settled = trial % 2 == 0, injectionSettled = trial % 3 == 0, withSums = trial % 4 < 2;

        struct Copy
        {
            std::vector<std::vector<float>> lines;
            std::array<int, 8> positions {}, lengths {};
            std::array<float, 8> tilt {}, gain {}, coefficient {}, gainTarget {}, coefficientTarget {};
            float injection = 0.0f;
            std::vector<std::vector<float>> sums;
            std::vector<float> input;
        } a;

        for (int i = 0; i < 8; ++i)
        {
            // Lengths are prime and at least 41; each line starts at a random position.
            a.lengths[(size_t) i] = nextPrime (40 + 23 * i + random.nextInt (200));
            a.positions[(size_t) i] = random.nextInt (a.lengths[(size_t) i]);
            std::vector<float> line ((size_t) a.lengths[(size_t) i]);
            for (auto& x : line)
                x = random.nextFloat() - 0.5f;
            a.lines.push_back (line);
            a.tilt[(size_t) i] = random.nextFloat() - 0.5f;
            a.gain[(size_t) i] = 0.5f + 0.4f * random.nextFloat();
            a.coefficient[(size_t) i] = 0.2f + 0.7f * random.nextFloat();
            a.gainTarget[(size_t) i] = settled ? a.gain[(size_t) i] : 0.5f + 0.4f * random.nextFloat();
            a.coefficientTarget[(size_t) i] = settled ? a.coefficient[(size_t) i] : 0.2f + 0.7f * random.nextFloat();
            a.sums.push_back (std::vector<float> ((size_t) numSamples, 0.1f));
        }
        a.injection = 0.2f;
        a.input.resize ((size_t) numSamples);
        for (auto& x : a.input)
            x = random.nextFloat() - 0.5f;
        // b is a full copy of a, so both kernels start from identical lines, positions and
        // smoother states.
        auto b = a;

        const auto run = [&] (Copy& c, bool eight)
        {
            ReverbBandBlock block {};
            float* sums[8];
            for (int i = 0; i < 8; ++i)
            {
                block.lines[i] = c.lines[(size_t) i].data();
                sums[i] = c.sums[(size_t) i].data();
            }
            block.positions = c.positions.data();
            block.lengths = c.lengths.data();
            block.tilt = c.tilt.data();
            block.gain = c.gain.data();
            block.coefficient = c.coefficient.data();
            block.gainTarget = c.gainTarget.data();
            block.coefficientTarget = c.coefficientTarget.data();
            block.injection = &c.injection;
            // The injection glides from 0.2 towards 0.35 unless it is settled.
            block.injectionTarget = injectionSettled ? 0.2f : 0.35f;
            block.smoothing = 0.01f;
            block.linesSettled = settled;
            block.injectionSettled = injectionSettled;
            block.input = c.input.data();
            block.sums = withSums ? sums : nullptr;
            block.trackLoudness = true;
            block.numSamples = numSamples;
            return eight ? runReverbBandEightLanes (block) : runReverbBandFourLanes (block);
        };

        // Return values, lines, sums, positions and smoother states must all match bit for bit.
        EXPECT_EQ (run (a, false), run (b, true)) << "trial " << trial;
        EXPECT_EQ (a.lines, b.lines) << "trial " << trial;
        EXPECT_EQ (a.sums, b.sums) << "trial " << trial;
        EXPECT_EQ (a.positions, b.positions) << "trial " << trial;
        EXPECT_EQ (a.tilt, b.tilt) << "trial " << trial;
        EXPECT_EQ (a.gain, b.gain) << "trial " << trial;
        EXPECT_EQ (a.coefficient, b.coefficient) << "trial " << trial;
        EXPECT_EQ (a.injection, b.injection) << "trial " << trial;
    }
}

TEST (LateReverbUnit, ASendBeyondAnyAudioLevelLeavesTheOutputFinite)
{
    // Finite samples so large that the network overflows: nothing of it may be heard, and the unit rings on afresh.
    LateReverb unit;
    prepareReady (unit, uniformDecayTimes (2.0f));
    std::vector<float> input ((size_t) rate / 2);
    juce::Random random (1);
    for (auto& x : input)
        x = 0.2f * (random.nextFloat() * 2.0f - 1.0f);
    // 300 alternating samples of plus and minus 3e38, near the float maximum, from sample 2000.
    for (int i = 2000; i < 2300; ++i)
        input[(size_t) i] = (i % 2 == 0 ? 1.0f : -1.0f) * 3.0e38f;

    juce::AudioBuffer<float> directional (8, block);
    const auto out = render (unit, input, (int) input.size(), &directional);
    for (size_t i = 0; i < out.left.size(); ++i)
        ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i])) << "sample " << i;
    // The noise after the overload keeps the unit sounding to the end of the half second.
    EXPECT_GT (std::abs (out.left.back()) + std::abs (out.right.back()), 0.0f) << "the unit must ring on";
}

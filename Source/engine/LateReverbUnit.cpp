#include "LateReverbUnit.h"

#include "DspConstants.h"
#include "EightLaneSupport.h"
#include "FiniteSignal.h"
#include "LateReverbBandKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace arv
{
const std::array<float, lateReverbLinesPerBand> lateReverbBaseDelaysMs { 29.7f, 34.9f, 39.1f, 43.7f, 48.1f, 53.3f, 59.9f, 67.1f };
const std::array<float, lateReverbBandCount + 1> reverbBandEdgesHz { 20.0f, 180.0f, 700.0f, 2800.0f, 20000.0f };

namespace
{
// Output signs per line, left: + + - - + - + -, right: + - + - - + + - (leftMix and rightMix below).

// Q of the two sections of a fourth-order Butterworth filter: 1 / (2 cos (pi/8)), 1 / (2 cos (3 pi/8)).
constexpr double butterworthQ[2] { 0.54119610014619701, 1.3065629648763766 };

// The octaves whose times each band's tilt passes through, and where. Band 0 aims at 125 and
// 250 Hz rather than 63 and 125 Hz: its skirt reaches into the 250 Hz octave, where it must not
// outlast that octave's own (usually shorter) time, so its second point sits just above its
// crossover, where that skirt is strongest; 63 Hz then follows the tilt's slope. Bands 1 to 3 meet
// their lower octave an eighth of an octave below its centre: across an octave a falling tilt makes
// the lower part ring longest, and that part carries the tail a decay measurement reads. Bands 1
// and 2 meet their upper octave at its centre: that octave also takes the next band's faster skirt
// above the crossover, and heard through the binaural field (whose gain rises across it) a point an
// eighth lower left the 500 Hz and 2 kHz octaves 10 to 13 % short. Where a band cannot meet both,
// it meets its first point exactly.
constexpr int bandDesignOctaves[lateReverbBandCount][2] { { 1, 2 }, { 2, 3 }, { 4, 5 }, { 6, 7 } };
constexpr double bandDesignFrequenciesHz[lateReverbBandCount][2] {
    { 125.0, 200.0 }, { 230.0, 500.0 }, { 920.0, 2000.0 }, { 3680.0, 7360.0 }
};

// One-pole tilt coefficients are kept inside what a float one-pole handles without running away.
constexpr double maximumTiltPole = 0.9995;
constexpr double minimumTiltPole = -0.95;

constexpr float injectionGain = 0.22f;
constexpr float outputScale = 0.06363961f; // 0.18 / sqrt (8): the eight lines of four bands summed at a moderate level
constexpr float maximumLineGain = 0.9995f;
constexpr float ringingInputThreshold = 1.0e-12f;
constexpr float silentWetLevel = 1.0e-5f;

/** a + b, a - b: between two samples, or two rows of samples. */
template <typename T> inline void butterfly (T& a, T& b) noexcept
{
    const T sum = a + b;
    b = a - b;
    a = sum;
}

/** The unnormalised Walsh-Hadamard transform of eight values (or eight rows, element by element): out[r] = sum over i
    of (-1)^popcount (r & i) * in[i]. Butterflies of strides 1, 2 and 4, written out so that rows stay in registers. */
template <typename T> inline void walshHadamard (T* v) noexcept
{
    butterfly (v[0], v[1]);
    butterfly (v[2], v[3]);
    butterfly (v[4], v[5]);
    butterfly (v[6], v[7]);
    butterfly (v[0], v[2]);
    butterfly (v[1], v[3]);
    butterfly (v[4], v[6]);
    butterfly (v[5], v[7]);
    butterfly (v[0], v[4]);
    butterfly (v[1], v[5]);
    butterfly (v[2], v[6]);
    butterfly (v[3], v[7]);
}

/** The band input into each line with its own sign, + - + + - + - - for lines 0..7. */
template <typename T> inline void inject (T* v, T u) noexcept
{
    v[0] = v[0] + u;
    v[1] = v[1] - u;
    v[2] = v[2] + u;
    v[3] = v[3] + u;
    v[4] = v[4] - u;
    v[5] = v[5] + u;
    v[6] = v[6] - u;
    v[7] = v[7] - u;
}

// The stereo pair from the lines' outputs, with the left and right signs above.
template <typename T> inline T leftMix (const T* s) noexcept { return s[0] + s[1] - s[2] - s[3] + s[4] - s[5] + s[6] - s[7]; }
template <typename T> inline T rightMix (const T* s) noexcept { return s[0] - s[1] + s[2] - s[3] - s[4] + s[5] + s[6] - s[7]; }

/** Gain of the tilt k (1 - p) / (1 - p e^(-j w)) at the angular frequency whose cosine is cosW. */
double tiltGainAt (double k, double p, double cosW) noexcept
{
    return k * (1.0 - p) / std::sqrt (std::max (1.0 - 2.0 * p * cosW + p * p, 1e-30));
}

double tiltGain (double k, double p, double w) noexcept { return tiltGainAt (k, p, std::cos (w)); }

struct Tilt
{
    double gain = 0.0; // k, the gain at 0 Hz
    double pole = 0.0; // p
};

/**
    The tilt whose gain is gA at wA and gB at wB (given by their cosines). The pole comes from the ratio of the two
    gains (a quadratic with reciprocal roots; the stable one is taken). A ratio steeper than a first-order tilt can
    give is met as closely as it can, and wA always gets its gain exactly.
*/
Tilt designTilt (double cosA, double gA, double cosB, double gB, double ceiling) noexcept
{
    Tilt t;
    const auto g = gA;
    const auto ratio = (gB * gB) / std::max (gA * gA, 1e-30);

    if (std::abs (ratio - 1.0) > 1e-9)
    {
        // (R - 1) p^2 + 2 (cos wA - R cos wB) p + (R - 1) = 0, i.e. p^2 + 2 B p + 1 = 0.
        const auto b = (cosA - ratio * cosB) / (ratio - 1.0);
        if (std::abs (b) >= 1.0)
        {
            t.pole = std::clamp (-b + (b > 0.0 ? 1.0 : -1.0) * std::sqrt (b * b - 1.0), minimumTiltPole, maximumTiltPole);
        }
        else if (b < 0.0)
        {
            // Falling faster than a first-order tilt can between the two points. The preferred
            // point keeps its gain and the tilt turns at whatever frequency brings it up to the
            // ceiling at 0 Hz: ((1 - p) / |1 - p e^(-j w)|)^2 = r^2 gives p^2 - 2 B p + 1 = 0, B >= 1.
            const auto r = std::min (g / std::max (ceiling, 1e-30), 1.0);
            if (r < 1.0)
            {
                const auto bb = (1.0 - r * r * cosA) / (1.0 - r * r);
                t.pole = std::clamp (bb - std::sqrt (std::max (bb * bb - 1.0, 0.0)), 0.0, maximumTiltPole);
            }
        }
        else
        {
            t.pole = minimumTiltPole; // rising faster than reachable: as steep as allowed
        }
    }

    t.gain = g / std::max (tiltGainAt (1.0, t.pole, cosA), 1e-30);

    // The loop must lose energy at every frequency: the tilt's largest gain is at 0 Hz for a
    // falling tilt and at the Nyquist frequency for a rising one.
    const auto peak = tiltGainAt (1.0, t.pole, t.pole >= 0.0 ? 1.0 : -1.0);
    t.gain = std::min (t.gain, (double) maximumLineGain / std::max (peak, 1e-30));
    return t;
}

bool blockHasSignal (const float* input, int numSamples) noexcept
{
    for (int k = 0; k < numSamples; ++k)
        if (std::abs (input[k]) > ringingInputThreshold)
            return true;
    return false;
}
} // namespace

bool isPrime (int n) noexcept
{
    if (n < 2)
        return false;
    if (n % 2 == 0)
        return n == 2;
    for (int d = 3; (long long) d * d <= n; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

int nextPrime (int n) noexcept
{
    n = std::max (2, n);
    while (! isPrime (n))
        ++n;
    return n;
}

void hadamard8 (float* values) noexcept
{
    walshHadamard (values);
    for (int i = 0; i < 8; ++i)
        values[i] *= reverbHadamardScale;
}

float flushDenormal (float x) noexcept
{
    if (! std::isfinite (x) || std::abs (x) < 1.0e-20f)
        return 0.0f;
    return x;
}

//==============================================================================
namespace
{
template <typename FourthOrder> void designButterworth (FourthOrder& filter, bool highPass, float frequencyHz, double sampleRate) noexcept
{
    const double w = 2.0 * juce::MathConstants<double>::pi * frequencyHz / sampleRate;
    const double cosW = std::cos (w);

    for (size_t i = 0; i < filter.size(); ++i)
    {
        const double alpha = std::sin (w) / (2.0 * butterworthQ[i]);
        const double a0 = 1.0 + alpha;
        const double edge = highPass ? (1.0 + cosW) / 2.0 : (1.0 - cosW) / 2.0;
        auto& section = filter[i];
        section.b0 = (float) (edge / a0);
        section.b1 = (float) ((highPass ? -2.0 : 2.0) * edge / a0);
        section.b2 = (float) (edge / a0);
        section.a1 = (float) (-2.0 * cosW / a0);
        section.a2 = (float) ((1.0 - alpha) / a0);
    }
}

/** One step of y += (target - y) * c on every lane; true when it changed none of them (the smoother has settled
    and every further step of this block would leave it where it is). */
inline bool isSettled (const float* smoothed, const float* target, int count, float c) noexcept
{
    for (int i = 0; i < count; ++i)
        if (smoothed[i] + (target[i] - smoothed[i]) * c != smoothed[i])
            return false;
    return true;
}
} // namespace

void LateReverb::SplitStage::design (const FourthOrder* lanes[4]) noexcept
{
    for (size_t section = 0; section < 2; ++section)
    {
        const auto lane = [&] (auto member)
        {
            float v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = lanes[i] != nullptr ? (*lanes[i])[section].*member : 0.0f;
            return Float4::set (v[0], v[1], v[2], v[3]);
        };
        b0[section] = lane (&Biquad::b0);
        b1[section] = lane (&Biquad::b1);
        b2[section] = lane (&Biquad::b2);
        a1[section] = lane (&Biquad::a1);
        a2[section] = lane (&Biquad::a2);
    }
    clear();
}

Float4 LateReverb::SplitStage::process (Float4 x) noexcept
{
    for (size_t i = 0; i < 2; ++i)
    {
        const auto y = b0[i] * x + s1[i];
        s1[i] = b1[i] * x - a1[i] * y + s2[i];
        s2[i] = b2[i] * x - a2[i] * y;
        x = y;
    }
    return x;
}

void LateReverb::SplitStage::clear() noexcept
{
    s1.fill (Float4::zero());
    s2.fill (Float4::zero());
}

bool LateReverb::SplitStage::isAtRest() const noexcept
{
    for (size_t i = 0; i < 2; ++i)
        if (! (s1[i].equals (Float4::zero()) && s2[i].equals (Float4::zero())))
            return false;
    return true;
}

bool LateReverb::SplitStage::isFinite() const noexcept
{
    return s1[0].isFinite() && s1[1].isFinite() && s2[0].isFinite() && s2[1].isFinite();
}

//==============================================================================
LateReverb::LateReverb() = default;

void LateReverb::prepare (double newSampleRate, int newBlockSize)
{
    blockSize = std::max (1, newBlockSize);
    sampleRate = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 48000.0;
    longestLine = 0;
    eightLanes = processorRunsEightLanes();

    size_t storageSize = 0;
    for (int band = 0; band < lateReverbBandCount; ++band)
    {
        for (int line = 0; line < lateReverbLinesPerBand; ++line)
        {
            const float milliseconds = lateReverbBaseDelaysMs[(size_t) line] + 1.37f * (float) band;
            const auto samples = std::lround ((double) milliseconds * 0.001 * sampleRate);
            const int length = nextPrime ((int) std::clamp<long> (samples, 2, 1 << 24));

            const auto l = (size_t) (band * lateReverbLinesPerBand + line);
            lineOffset[l] = storageSize;
            lineLength[l] = length;
            storageSize += ((size_t) length + 15) / 16 * 16;
            longestLine = std::max (longestLine, length);
        }
    }
    lineStorage.assign (storageSize, 0.0f);
    bandInputs.assign ((size_t) (lateReverbBandCount * blockSize), 0.0f);
    lineSums.assign ((size_t) (lateReverbLinesPerBand * blockSize), 0.0f);

    const auto splitAt = [this] (float hz) { return std::min (hz, (float) (0.45 * sampleRate)); };
    designButterworth (splitLow700, false, splitAt (700.0f), sampleRate);
    designButterworth (splitHigh700, true, splitAt (700.0f), sampleRate);
    designButterworth (splitLow180, false, splitAt (180.0f), sampleRate);
    designButterworth (splitHigh180, true, splitAt (180.0f), sampleRate);
    designButterworth (splitLow2800, false, splitAt (2800.0f), sampleRate);
    designButterworth (splitHigh2800, true, splitAt (2800.0f), sampleRate);
    const FourthOrder* first[4] { &splitLow700, &splitHigh700, nullptr, nullptr };
    const FourthOrder* second[4] { &splitLow180, &splitHigh180, &splitLow2800, &splitHigh2800 };
    splitFirst.design (first);
    splitSecond.design (second);

    for (int band = 0; band < lateReverbBandCount; ++band)
        for (int point = 0; point < 2; ++point)
            bandDesignCosines[(size_t) band][(size_t) point] = std::cos (
                2.0 * juce::MathConstants<double>::pi * std::min (bandDesignFrequenciesHz[band][point], 0.45 * sampleRate) / sampleRate);

    slowSmoothing = (float) timeConstantCoefficient (0.05, sampleRate);
    fastSmoothing = (float) timeConstantCoefficient (0.02, sampleRate);

    lastLowCutHz = lastHighCutHz = -1.0f;
    setCutoffs (80.0f, 16000.0f);

    ready.store (false, std::memory_order_relaxed);

    // The sequence counters themselves are left alone: a writer may be between its two increments,
    // and zeroing the counter under it would leave it odd for good. Only what the reader last saw is
    // forgotten (in reset), so the published decay times and band gains are taken again.
    modalAmount = 0.0f;
    modalDamping = 0.0f;
    modalMaximumFrequencyHz = 20.0f;

    reset();
}

void LateReverb::reset() noexcept
{
    std::fill (lineStorage.begin(), lineStorage.end(), 0.0f);
    linePosition.fill (0);

    splitFirst.clear();
    splitSecond.clear();
    tiltStates.fill (0.0f);
    tiltCoefficients.fill (1.0f);
    bandInjectionGains.fill (injectionGain);
    smoothedBandInjectionGains.fill (injectionGain);
    smoothedTiltCoefficients.fill (1.0f);
    lowCutState = highCutState = 0.0f;
    smoothedLowCutCoefficient = lowCutCoefficient;
    smoothedHighCutCoefficient = highCutCoefficient;
    smoothedWetLevel = wetLevel;

    lineGains.fill (0.0f);
    smoothedLineGains.fill (0.0f);
    gainsPrimed = false;
    for (auto& decays : bandDesignDecays)
        decays.fill (-1.0);

    lastDecaySequence = -1;
    lastBandGainSequence = -1;
    lastModalAmount = lastModalDamping = lastModalMaximumFrequencyHz = -1.0f;

    quietSamples = 0;
    ringing.store (false, std::memory_order_relaxed);
}

bool LateReverb::setDecayTimes (const Rt60Set& rt60) noexcept
{
    if (blockSize <= 0 || ! rt60.valid)
        return false;

    float times[numOctaveBands];

    for (int octave = 0; octave < numOctaveBands; ++octave)
    {
        const float t = rt60.bands[(size_t) octave].rt60Seconds;
        if (! std::isfinite (t))
            return false;

        times[octave] = std::clamp (t, 0.1f, 12.0f);
    }

    decaySequence.write (times);
    ready.store (true, std::memory_order_relaxed);
    return true;
}

void LateReverb::setBandGains (const float gains[lateReverbBandCount]) noexcept
{
    float stored[lateReverbBandCount];

    for (int band = 0; band < lateReverbBandCount; ++band)
    {
        if (! std::isfinite (gains[band]))
            return; // a broken room model keeps the previous gains

        stored[band] = std::max (gains[band], 0.0f);
    }

    bandGainSequence.write (stored);
}

void LateReverb::setModalShaping (float amount, float damping, float maximumFrequencyHz) noexcept
{
    if (std::isfinite (amount))
        modalAmount = std::clamp (amount, 0.0f, 3.0f);
    if (std::isfinite (damping))
        modalDamping = std::clamp (damping, 0.0f, 1.0f);
    if (std::isfinite (maximumFrequencyHz))
        modalMaximumFrequencyHz = std::clamp (maximumFrequencyHz, 20.0f, 500.0f);
}

void LateReverb::setCutoffs (float lowCutHz, float highCutHz) noexcept
{
    if (blockSize <= 0 || ! std::isfinite (lowCutHz) || ! std::isfinite (highCutHz))
        return;

    const float limit = std::max (20.0f, (float) (0.45 * sampleRate));
    const float low = std::clamp (lowCutHz, 10.0f, std::max (10.0f, limit - 10.0f));
    const float high = std::clamp (highCutHz, low + 10.0f, std::max (limit, low + 10.0f));

    if (std::abs (low - lastLowCutHz) < 0.01f && std::abs (high - lastHighCutHz) < 0.01f)
        return;

    lastLowCutHz = low;
    lastHighCutHz = high;
    lowCutCoefficient = (float) onePoleCoefficient (low, sampleRate);
    highCutCoefficient = (float) onePoleCoefficient (high, sampleRate);
}

void LateReverb::setWetLevel (float level) noexcept
{
    if (std::isfinite (level))
        wetLevel = std::clamp (level, 0.0f, 1.0f);
}

int LateReverb::getDelayLength (int band, int line) const noexcept
{
    if (band < 0 || band >= lateReverbBandCount || line < 0 || line >= lateReverbLinesPerBand)
        return 0;
    return lineLength[(size_t) (band * lateReverbLinesPerBand + line)];
}

float LateReverb::getLineGain (int band, int line) const noexcept
{
    if (band < 0 || band >= lateReverbBandCount || line < 0 || line >= lateReverbLinesPerBand)
        return 0.0f;
    return lineGains[(size_t) (band * lateReverbLinesPerBand + line)];
}

int LateReverb::designOctave (int band, int point) noexcept
{
    return bandDesignOctaves[std::clamp (band, 0, lateReverbBandCount - 1)][std::clamp (point, 0, 1)];
}

float LateReverb::designFrequencyHz (int band, int point) noexcept
{
    return (float) bandDesignFrequenciesHz[std::clamp (band, 0, lateReverbBandCount - 1)][std::clamp (point, 0, 1)];
}

float LateReverb::getLineGainAt (int band, int line, float hz) const noexcept
{
    if (band < 0 || band >= lateReverbBandCount || line < 0 || line >= lateReverbLinesPerBand)
        return 0.0f;
    const auto l = (size_t) (band * lateReverbLinesPerBand + line);
    const double w = 2.0 * juce::MathConstants<double>::pi * hz / sampleRate;
    return (float) tiltGain (lineGains[l], 1.0 - (double) tiltCoefficients[l], w);
}

//==============================================================================
void LateReverb::takePublishedValues() noexcept
{
    const bool decayChanged = decaySequence.readIfNew (octaveRt60.data(), lastDecaySequence);
    const bool bandGainsChanged = bandGainSequence.readIfNew (bandGains.data(), lastBandGainSequence);
    updateLineGains (decayChanged, bandGainsChanged);
}

void LateReverb::updateLineGains (bool decayChanged, bool bandGainsChanged) noexcept
{
    const bool modalMoved = std::abs (modalAmount - lastModalAmount) > 1.0e-5f || std::abs (modalDamping - lastModalDamping) > 1.0e-5f ||
                            std::abs (modalMaximumFrequencyHz - lastModalMaximumFrequencyHz) > 0.001f;

    if (! decayChanged && ! bandGainsChanged && ! modalMoved)
        return;

    const float shaping = (1.0f - 0.6f * modalDamping) * std::clamp (modalAmount / 3.0f, 0.0f, 1.0f);

    for (int band = 0; band < lateReverbBandCount; ++band)
    {
        const float lowEdge = reverbBandEdgesHz[(size_t) band];
        const float highEdge = reverbBandEdgesHz[(size_t) band + 1];
        const float coverage = std::clamp ((modalMaximumFrequencyHz - lowEdge) / (highEdge - lowEdge), 0.0f, 1.0f);
        const float gain = std::max (bandGains[(size_t) band], 0.0f);
        const float stretch = 1.0f + (gain - 1.0f) * shaping * coverage;

        const int lower = bandDesignOctaves[band][0], upper = bandDesignOctaves[band][1];
        const std::array<double, 3> decays { std::clamp (octaveRt60[(size_t) lower] * stretch, 0.1f, 12.0f),
                                             std::clamp (octaveRt60[(size_t) upper] * stretch, 0.1f, 12.0f),
                                             std::clamp (octaveRt60[(size_t) std::max (lower - 1, 0)] * stretch, 0.1f, 12.0f) };

        // A band whose decay times stay (the modal shaping reaches only the bands below its maximum frequency)
        // keeps its line gains: only the moving bands are designed again while a setting glides.
        if (decays == bandDesignDecays[(size_t) band])
            continue;
        bandDesignDecays[(size_t) band] = decays;
        const double decayLower = decays[0], decayUpper = decays[1], decayBelow = decays[2];

        // Taking the loss as a sample leaves its line lowers even the first pass; the band's injection
        // makes that up for its shortest line, so the first echo keeps its level while the later
        // first-pass echoes already fall along the decay.
        double shortestSeconds = 1.0e9;
        for (int line = 0; line < lateReverbLinesPerBand; ++line)
            shortestSeconds = std::min (shortestSeconds, (double) lineLength[(size_t) (band * lateReverbLinesPerBand + line)] / sampleRate);
        bandInjectionGains[(size_t) band] = (float) (injectionGain * std::pow (10.0, 3.0 * shortestSeconds / decayLower));

        const auto cosLower = bandDesignCosines[(size_t) band][0], cosUpper = bandDesignCosines[(size_t) band][1];
        for (int line = 0; line < lateReverbLinesPerBand; ++line)
        {
            const auto index = (size_t) (band * lateReverbLinesPerBand + line);
            const double seconds = (double) lineLength[index] / sampleRate;

            // Per pass the line loses 60 dB times its share of each octave's decay time.
            const double gLower = std::pow (10.0, -3.0 * seconds / decayLower);
            const double gUpper = std::pow (10.0, -3.0 * seconds / decayUpper);
            const double gBelow = std::pow (10.0, -3.0 * seconds / decayBelow);
            const auto tilt =
                designTilt (cosLower, gLower, cosUpper, gUpper, std::min ((double) maximumLineGain, std::max ({ gBelow, gLower, gUpper })));
            const double k = std::clamp (tilt.gain, 0.0, (double) maximumLineGain);

            lineGains[index] = (float) k;
            tiltCoefficients[index] = (float) (1.0 - tilt.pole);
        }
    }

    lastModalAmount = modalAmount;
    lastModalDamping = modalDamping;
    lastModalMaximumFrequencyHz = modalMaximumFrequencyHz;
}

void LateReverb::process (const float* input, juce::AudioBuffer<float>& stereoOut, int numSamples,
                          juce::AudioBuffer<float>* directionalOut) noexcept
{
    processSharingSplit (input, &stereoOut, numSamples, directionalOut, nullptr);
}

void LateReverb::processUnheard (const float* input, int numSamples) noexcept
{
    processSharingSplit (input, nullptr, numSamples, nullptr, nullptr);
}

bool LateReverb::InputFilterState::operator== (const InputFilterState& other) const noexcept
{
    const auto same = [] (const SplitStage& a, const SplitStage& b)
    {
        for (size_t i = 0; i < 2; ++i)
            if (std::memcmp (&a.s1[i], &b.s1[i], sizeof (Float4)) != 0 || std::memcmp (&a.s2[i], &b.s2[i], sizeof (Float4)) != 0 ||
                std::memcmp (&a.b0[i], &b.b0[i], sizeof (Float4)) != 0 || std::memcmp (&a.b1[i], &b.b1[i], sizeof (Float4)) != 0 ||
                std::memcmp (&a.b2[i], &b.b2[i], sizeof (Float4)) != 0 || std::memcmp (&a.a1[i], &b.a1[i], sizeof (Float4)) != 0 ||
                std::memcmp (&a.a2[i], &b.a2[i], sizeof (Float4)) != 0)
                return false;
        return true;
    };
    const float mine[] { low, high, lowCoefficient, highCoefficient, lowTarget, highTarget };
    const float theirs[] { other.low, other.high, other.lowCoefficient, other.highCoefficient, other.lowTarget, other.highTarget };
    return std::memcmp (mine, theirs, sizeof mine) == 0 && same (first, other.first) && same (second, other.second);
}

LateReverb::InputFilterState LateReverb::inputFilterState() const noexcept
{
    return { splitFirst,        splitSecond,       lowCutState, highCutState, smoothedLowCutCoefficient, smoothedHighCutCoefficient,
             lowCutCoefficient, highCutCoefficient };
}

bool LateReverb::hasInputFiltersOf (const LateReverb& other) const noexcept
{
    return blockSize == other.blockSize && inputFilterState() == other.splitStart;
}

void LateReverb::processSharingSplit (const float* input, juce::AudioBuffer<float>* stereoOut, int numSamples,
                                      juce::AudioBuffer<float>* directionalOut, const LateReverb* splitSource) noexcept
{
    didSplit = false;
    if (numSamples < 1 || numSamples > blockSize || ! isReady())
        return;
    if (stereoOut != nullptr && (stereoOut->getNumChannels() < 2 || stereoOut->getNumSamples() < numSamples))
        return;

    const bool feeding = wetLevel > 0.0f && input != nullptr;

    // A unit whose tail has died away and that gets no input this block has nothing to add: skip
    // the whole network. The smoothers jump to their targets, which is inaudible in silence.
    if (! isRinging() && ! (feeding && blockHasSignal (input, numSamples)))
    {
        smoothedWetLevel = wetLevel;
        smoothedLowCutCoefficient = lowCutCoefficient;
        smoothedHighCutCoefficient = highCutCoefficient;
        return;
    }

    // Decaying tails never reach denormal arithmetic; the caller's mode comes back on return.
    const juce::ScopedNoDenormals noDenormals;

    takePublishedValues();

    if (! gainsPrimed)
    {
        smoothedLineGains = lineGains;
        smoothedTiltCoefficients = tiltCoefficients;
        smoothedBandInjectionGains = bandInjectionGains;
        gainsPrimed = true;
    }

    if (directionalOut != nullptr &&
        (directionalOut->getNumChannels() < lateReverbLinesPerBand || directionalOut->getNumSamples() < numSamples))
        directionalOut = nullptr;

    // The caller vouches that the source was fed this same input; its split is this unit's only if its filters
    // started the block where this unit's stand.
    const bool shared = splitSource != nullptr && splitSource != this && splitSource->didSplit && hasInputFiltersOf (*splitSource);
    bool hadInput;
    if (shared)
    {
        splitStart = splitSource->splitStart;
        hadInput = splitSource->splitHadInput;
        splitFirst = splitSource->splitFirst;
        splitSecond = splitSource->splitSecond;
        lowCutState = splitSource->lowCutState;
        highCutState = splitSource->highCutState;
        smoothedLowCutCoefficient = splitSource->smoothedLowCutCoefficient;
        smoothedHighCutCoefficient = splitSource->smoothedHighCutCoefficient;
    }
    else
    {
        hadInput = splitInput (feeding ? input : nullptr, numSamples);
    }
    didSplit = true;
    splitHadInput = hadInput;
    const auto& bandSource = shared ? *splitSource : *this;

    float* sums[lateReverbLinesPerBand] {};
    if (stereoOut != nullptr)
        for (int i = 0; i < lateReverbLinesPerBand; ++i)
        {
            sums[i] = lineSums.data() + (size_t) i * (size_t) blockSize;
            std::fill (sums[i], sums[i] + numSamples, 0.0f);
        }

    // While input arrives the unit rings whatever its lines hold, so only a block without input needs to know
    // when the lines last carried anything audible.
    int lastLoudSample = -1;
    for (int band = 0; band < lateReverbBandCount; ++band)
        lastLoudSample =
            std::max (lastLoudSample, runBand (bandSource, band, numSamples, stereoOut != nullptr ? sums : nullptr, ! hadInput));

    // Only an input far beyond any audio level could overflow the network. Should it, nothing of it is heard and
    // the unit starts afresh rather than carry infinities round its lines.
    bool broken = ! (splitFirst.isFinite() && splitSecond.isFinite() && areFinite (lowCutState, highCutState) &&
                     std::all_of (tiltStates.begin(), tiltStates.end(), [] (float t) { return std::isfinite (t); }));
    for (int i = 0; i < lateReverbLinesPerBand && stereoOut != nullptr && ! broken; ++i)
        broken = ! isFiniteBlock (sums[i], numSamples);
    if (broken)
    {
        std::fill (lineStorage.begin(), lineStorage.end(), 0.0f);
        splitFirst.clear();
        splitSecond.clear();
        tiltStates.fill (0.0f);
        lowCutState = highCutState = 0.0f;
    }

    if (stereoOut != nullptr && ! broken)
    {
        float* directional[lateReverbLinesPerBand] {};
        if (directionalOut != nullptr)
            for (int r = 0; r < lateReverbLinesPerBand; ++r)
                directional[r] = directionalOut->getWritePointer (r);
        addOutputs (*stereoOut, directionalOut != nullptr ? directional : nullptr, numSamples);
    }
    else
    {
        // The wet level glides on as if the outputs were made (not at all once it has settled).
        for (int k = 0; k < numSamples; ++k)
        {
            const auto next = flushDenormal (smoothedWetLevel + (wetLevel - smoothedWetLevel) * fastSmoothing);
            if (next == smoothedWetLevel)
                break;
            smoothedWetLevel = next;
        }
    }

    if (hadInput)
        quietSamples = 0;
    else
        quietSamples = lastLoudSample >= 0 ? numSamples - 1 - lastLoudSample : quietSamples + numSamples;

    if (hadInput)
        ringing.store (true, std::memory_order_relaxed);

    // Once nothing audible has been written for a whole longest line, everything the lines hold is
    // below -140 dB: the tail is over, whatever the wet level, and the unit stops costing anything
    // until input returns.
    if (! hadInput && quietSamples >= longestLine)
        ringing.store (false, std::memory_order_relaxed);
}

bool LateReverb::splitInput (const float* input, int numSamples) noexcept
{
    splitStart = inputFilterState();

    float* rows[lateReverbBandCount];
    for (int b = 0; b < lateReverbBandCount; ++b)
        rows[b] = bandInputs.data() + (size_t) b * (size_t) blockSize;

    const auto cutsSettled = [this]
    {
        return flushDenormal (smoothedLowCutCoefficient + (lowCutCoefficient - smoothedLowCutCoefficient) * fastSmoothing) ==
                   smoothedLowCutCoefficient &&
               flushDenormal (smoothedHighCutCoefficient + (highCutCoefficient - smoothedHighCutCoefficient) * fastSmoothing) ==
                   smoothedHighCutCoefficient;
    };

    // Silence into filters that have come to rest gives silence: nothing to run.
    if (input == nullptr && lowCutState == 0.0f && highCutState == 0.0f && cutsSettled() && splitFirst.isAtRest() && splitSecond.isAtRest())
    {
        for (auto* row : rows)
            std::fill (row, row + numSamples, 0.0f);
        return false;
    }

    const bool settled = cutsSettled();
    bool hadInput = false;
    float low = lowCutState, high = highCutState;
    float lowCoefficient = smoothedLowCutCoefficient, highCoefficient = smoothedHighCutCoefficient;

    // The filters work on copies: written through the rows, the members could otherwise not stay in registers.
    auto first = splitFirst, second = splitSecond;

    // Four samples at a time: each sample's four band values come out side by side and are turned into rows.
    Float4 bands[4];
    int filled = 0;

    for (int k = 0; k < numSamples; ++k)
    {
        const float x = input != nullptr ? input[k] : 0.0f;
        if (std::abs (x) > ringingInputThreshold)
            hadInput = true;

        if (! settled)
        {
            lowCoefficient = flushDenormal (lowCoefficient + (lowCutCoefficient - lowCoefficient) * fastSmoothing);
            highCoefficient = flushDenormal (highCoefficient + (highCutCoefficient - highCoefficient) * fastSmoothing);
        }

        if (std::isfinite (x))
        {
            low = low + (x - low) * lowCoefficient;
            high = high + ((x - low) - high) * highCoefficient;
        }
        else
        {
            // A broken sample clears the cut filters and passes nothing on.
            low = high = 0.0f;
        }

        const auto halves = first.process (Float4::broadcast (high));
        bands[filled++] = second.process (halves.firstTwoDoubled());

        if (filled == 4)
        {
            Float4::transpose (bands[0], bands[1], bands[2], bands[3]);
            for (int b = 0; b < lateReverbBandCount; ++b)
                bands[b].store (rows[b] + k - 3);
            filled = 0;
        }
    }

    for (int q = 0; q < filled; ++q)
    {
        float lanes[4];
        bands[q].store (lanes);
        for (int b = 0; b < lateReverbBandCount; ++b)
            rows[b][numSamples - filled + q] = lanes[b];
    }

    splitFirst = first;
    splitSecond = second;
    lowCutState = low;
    highCutState = high;
    smoothedLowCutCoefficient = lowCoefficient;
    smoothedHighCutCoefficient = highCoefficient;
    return hadInput;
}

namespace
{
/** runReverbBandFourLanes' block: the eight lines side by side, lines 0..3 in the low lanes and 4..7 in the high ones,
    with their smoothed gains, tilts and injection, and the steps it takes in the order they run. The steps are inlined
    into runReverbBandFourLanes, so the state stays in registers as one function's would. */
struct FourLaneBandRun
{
    static constexpr int lines = lateReverbLinesPerBand;

    explicit FourLaneBandRun (const ReverbBandBlock& block) noexcept
        : numSamples (block.numSamples)
        , lengths (block.lengths)
        , u (block.input)
        , sums (block.sums)
        , trackLoudness (block.trackLoudness)
        , slowSmoothing (block.smoothing)
        , tilt { Float4::load (block.tilt), Float4::load (block.tilt + 4) }
        , gain { Float4::load (block.gain), Float4::load (block.gain + 4) }
        , coefficient { Float4::load (block.coefficient), Float4::load (block.coefficient + 4) }
        , gainTarget { Float4::load (block.gainTarget), Float4::load (block.gainTarget + 4) }
        , coefficientTarget { Float4::load (block.coefficientTarget), Float4::load (block.coefficientTarget + 4) }
        , injection (*block.injection)
        , injectionTarget (block.injectionTarget)
        , linesSettled (block.linesSettled)
        , injectionSettled (block.injectionSettled)
    {
        for (int i = 0; i < lines; ++i)
        {
            data[i] = block.lines[i];
            position[i] = block.positions[i];
        }
    }

    // Each line's loss is taken as its sample leaves it, before it is heard: the first pass through
    // the lines then already follows the decay, which matters for short times whose 60 dB fall
    // takes only a few line lengths.
    forcedinline void leave (Float4 low, Float4 high, Float4& lowOut, Float4& highOut) noexcept
    {
        if (! linesSettled)
            for (int h = 0; h < 2; ++h)
            {
                gain[h] += (gainTarget[h] - gain[h]) * slow;
                coefficient[h] += (coefficientTarget[h] - coefficient[h]) * slow;
            }
        // t (1 - c) + x c: the product with x is off the tilt's own chain of dependent steps.
        tilt[0] = tilt[0] * (one - coefficient[0]) + low * coefficient[0];
        tilt[1] = tilt[1] * (one - coefficient[1]) + high * coefficient[1];
        lowOut = gain[0] * tilt[0];
        highOut = gain[1] * tilt[1];
    }

    forcedinline float nextInjection() noexcept
    {
        if (! injectionSettled)
            injection += (injectionTarget - injection) * slowSmoothing;
        return injection;
    }

    /** A stretch from sample k in which no line wraps: every line is read and written at consecutive addresses. */
    forcedinline int startStretch (int k) noexcept
    {
        int run = numSamples - k;
        for (int i = 0; i < lines; ++i)
            run = std::min (run, lengths[i] - position[i]);
        for (int i = 0; i < lines; ++i)
            at[i] = data[i] + position[i];
        return run;
    }

    /** The band input of the four samples from n, each at its own injection gain while that glides. */
    forcedinline Float4 injectedFour (int n) noexcept
    {
        if (injectionSettled)
            return Float4::load (u + n) * Float4::broadcast (injection);
        float v[4];
        for (int q = 0; q < 4; ++q)
            v[q] = u[n + q] * nextInjection();
        return Float4::load (v);
    }

    forcedinline void noteLoudestOfFour (const Float4* y, int n) noexcept
    {
        auto loudest = Float4::abs (y[0]);
        for (int i = 1; i < lines; ++i)
            loudest = Float4::max (loudest, Float4::abs (y[i]));
        if (! loudest.anyAtLeast (reverbTailThreshold))
            return;
        float v[4];
        loudest.store (v);
        for (int q = 3; q >= 0; --q)
            if (v[q] >= reverbTailThreshold)
            {
                lastLoud = n + q;
                return;
            }
    }

    /** The stretch four samples at a time; returns where the last few begin. */
    forcedinline int runFours (int k, int run) noexcept
    {
        int j = 0;
        for (; j + 4 <= run; j += 4)
        {
            // Four samples of each line, turned so that each step sees the eight lines side by side.
            Float4 rows[lines];
            for (int i = 0; i < lines; ++i)
                rows[i] = Float4::load (at[i] + j);
            Float4::transpose (rows[0], rows[1], rows[2], rows[3]);
            Float4::transpose (rows[4], rows[5], rows[6], rows[7]);

            Float4 y[lines];
            for (int q = 0; q < 4; ++q)
                leave (rows[q], rows[4 + q], y[q], y[4 + q]);

            // Back to one row per line, four samples each: the mixing below works on whole rows.
            Float4::transpose (y[0], y[1], y[2], y[3]);
            Float4::transpose (y[4], y[5], y[6], y[7]);

            if (sums != nullptr)
                for (int i = 0; i < lines; ++i)
                    (Float4::load (sums[i] + k + j) + y[i]).store (sums[i] + k + j);

            walshHadamard (y);
            for (auto& row : y)
                row *= scale;
            inject (y, injectedFour (k + j));

            if (trackLoudness)
                noteLoudestOfFour (y, k + j);

            for (int i = 0; i < lines; ++i)
                y[i].store (at[i] + j);
        }
        return j;
    }

    /** The stretch's last few samples one at a time, the lines still side by side. */
    forcedinline void runSingles (int k, int j, int run) noexcept
    {
        for (; j < run; ++j)
        {
            Float4 y[2];
            leave (Float4::set (at[0][j], at[1][j], at[2][j], at[3][j]), Float4::set (at[4][j], at[5][j], at[6][j], at[7][j]), y[0], y[1]);

            float out[lines];
            y[0].store (out);
            y[1].store (out + 4);
            if (sums != nullptr)
                for (int i = 0; i < lines; ++i)
                    sums[i][k + j] += out[i];

            walshHadamard (out);
            for (auto& v : out)
                v *= reverbHadamardScale;
            inject (out, u[k + j] * nextInjection());
            float loudest = 0.0f;
            for (int i = 0; i < lines; ++i)
            {
                loudest = std::max (loudest, std::abs (out[i]));
                at[i][j] = out[i];
            }
            if (trackLoudness && loudest >= reverbTailThreshold)
                lastLoud = k + j;
        }
    }

    forcedinline void endStretch (int run) noexcept
    {
        for (int i = 0; i < lines; ++i)
        {
            position[i] += run;
            if (position[i] >= lengths[i])
                position[i] = 0;
        }
    }

    /** Hands the advanced state back; returns the last loud sample, or -1. */
    forcedinline int finish (ReverbBandBlock& block) const noexcept
    {
        for (int i = 0; i < lines; ++i)
            block.positions[i] = position[i];
        for (int h = 0; h < 2; ++h)
        {
            tilt[h].store (block.tilt + 4 * h);
            gain[h].store (block.gain + 4 * h);
            coefficient[h].store (block.coefficient + 4 * h);
        }
        *block.injection = injection;
        return lastLoud;
    }

    const int numSamples;
    const int* const lengths;
    const float* const u;
    float* const* const sums;
    const bool trackLoudness;
    const float slowSmoothing;

    float* data[lines];
    int position[lines];
    float* at[lines]; // the stretch's first sample of each line

    Float4 tilt[2];
    Float4 gain[2];
    Float4 coefficient[2];
    const Float4 gainTarget[2];
    const Float4 coefficientTarget[2];
    float injection;
    const float injectionTarget;
    const bool linesSettled, injectionSettled;

    const Float4 slow = Float4::broadcast (slowSmoothing);
    const Float4 one = Float4::broadcast (1.0f);
    const Float4 scale = Float4::broadcast (reverbHadamardScale);

    int lastLoud = -1;
};
} // namespace

int runReverbBandFourLanes (ReverbBandBlock& block) noexcept
{
    FourLaneBandRun band (block);
    for (int k = 0; k < band.numSamples;)
    {
        const auto run = band.startStretch (k);
        const auto j = band.runFours (k, run);
        band.runSingles (k, j, run);
        band.endStretch (run);
        k += run;
    }
    return band.finish (block);
}

int LateReverb::runBand (const LateReverb& bandSource, int band, int numSamples, float* const* sums, bool trackLoudness) noexcept
{
    constexpr int lines = lateReverbLinesPerBand;
    const int first = band * lines;

    ReverbBandBlock block {};
    for (int i = 0; i < lines; ++i)
        block.lines[i] = lineData (first + i);
    block.positions = linePosition.data() + first;
    block.lengths = lineLength.data() + first;
    block.tilt = tiltStates.data() + first;
    block.gain = smoothedLineGains.data() + first;
    block.coefficient = smoothedTiltCoefficients.data() + first;
    block.gainTarget = lineGains.data() + first;
    block.coefficientTarget = tiltCoefficients.data() + first;
    block.injection = &smoothedBandInjectionGains[(size_t) band];
    block.injectionTarget = bandInjectionGains[(size_t) band];
    block.smoothing = slowSmoothing;
    // Smoothers that have settled stay where they are for the whole block: their steps are skipped.
    block.linesSettled = isSettled (block.gain, block.gainTarget, lines, slowSmoothing) &&
                         isSettled (block.coefficient, block.coefficientTarget, lines, slowSmoothing);
    block.injectionSettled = isSettled (block.injection, &block.injectionTarget, 1, slowSmoothing);
    block.input = bandSource.bandInputs.data() + (size_t) band * (size_t) blockSize;
    block.sums = sums;
    block.trackLoudness = trackLoudness;
    block.numSamples = numSamples;

    return eightLanes ? runReverbBandEightLanes (block) : runReverbBandFourLanes (block);
}

void LateReverb::addOutputs (juce::AudioBuffer<float>& stereoOut, float* const* directional, int numSamples) noexcept
{
    constexpr int lines = lateReverbLinesPerBand;
    const float* sums[lines];
    for (int i = 0; i < lines; ++i)
        sums[i] = lineSums.data() + (size_t) i * (size_t) blockSize;

    auto* outLeft = stereoOut.getWritePointer (0);
    auto* outRight = stereoOut.getWritePointer (1);

    const bool wetSettled = flushDenormal (smoothedWetLevel + (wetLevel - smoothedWetLevel) * fastSmoothing) == smoothedWetLevel;
    const auto nextScale = [&]
    {
        if (! wetSettled)
            smoothedWetLevel = flushDenormal (smoothedWetLevel + (wetLevel - smoothedWetLevel) * fastSmoothing);
        return outputScale * smoothedWetLevel;
    };

    int k = 0;
    for (; k + 4 <= numSamples; k += 4)
    {
        Float4 scale;
        if (wetSettled)
        {
            scale = Float4::broadcast (nextScale());
        }
        else
        {
            float v[4];
            for (auto& s : v)
                s = nextScale();
            scale = Float4::load (v);
        }

        Float4 s[lines];
        for (int i = 0; i < lines; ++i)
            s[i] = Float4::load (sums[i] + k);

        (Float4::load (outLeft + k) + leftMix (s) * scale).store (outLeft + k);
        (Float4::load (outRight + k) + rightMix (s) * scale).store (outRight + k);

        if (directional != nullptr)
        {
            walshHadamard (s);
            for (int r = 0; r < lines; ++r)
                (Float4::load (directional[r] + k) + s[r] * scale).store (directional[r] + k);
        }
    }

    for (; k < numSamples; ++k)
    {
        const float scale = nextScale();
        float s[lines];
        for (int i = 0; i < lines; ++i)
            s[i] = sums[i][k];

        outLeft[k] += leftMix (s) * scale;
        outRight[k] += rightMix (s) * scale;

        if (directional != nullptr)
        {
            walshHadamard (s);
            for (int r = 0; r < lines; ++r)
                directional[r][k] += s[r] * scale;
        }
    }
}
} // namespace arv

#include "LateReverbUnit.h"

#include "DspConstants.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace arv
{
const std::array<float, lateReverbLinesPerBand> lateReverbBaseDelaysMs { 29.7f, 34.9f, 39.1f, 43.7f, 48.1f, 53.3f, 59.9f, 67.1f };
const std::array<float, lateReverbBandCount + 1> reverbBandEdgesHz { 20.0f, 180.0f, 700.0f, 2800.0f, 20000.0f };

namespace
{
constexpr float injectionSigns[lateReverbLinesPerBand] { 1, -1, 1, 1, -1, 1, -1, -1 };
constexpr float leftSigns[lateReverbLinesPerBand] { 1, 1, -1, -1, 1, -1, 1, -1 };
constexpr float rightSigns[lateReverbLinesPerBand] { 1, -1, 1, -1, -1, 1, 1, -1 };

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
constexpr float ringingTailThreshold = 1.0e-7f; // about -140 dB: below it the tail is inaudible
constexpr float silentWetLevel = 1.0e-5f;

/** Unnormalised butterflies: out[r] = sum over i of (-1)^popcount (r & i) * in[i]. */
inline void walshHadamard8 (float* v) noexcept
{
    for (int stride = 1; stride < 8; stride <<= 1)
        for (int start = 0; start < 8; start += stride << 1)
            for (int i = start; i < start + stride; ++i)
            {
                const float a = v[i];
                const float b = v[i + stride];
                v[i] = a + b;
                v[i + stride] = a - b;
            }
}

/** Gain of the tilt k (1 - p) / (1 - p e^(-j w)) at angular frequency w. */
double tiltGain (double k, double p, double w) noexcept
{
    return k * (1.0 - p) / std::sqrt (std::max (1.0 - 2.0 * p * std::cos (w) + p * p, 1e-30));
}

struct Tilt
{
    double gain = 0.0; // k, the gain at 0 Hz
    double pole = 0.0; // p
};

/**
    The tilt whose gain is gA at wA and gB at wB. The pole comes from the ratio of the two gains (a
    quadratic with reciprocal roots; the stable one is taken). A ratio steeper than a first-order
    tilt can give is met as closely as it can, and wA always gets its gain exactly.
*/
Tilt designTilt (double wA, double gA, double wB, double gB, double ceiling) noexcept
{
    Tilt t;
    const auto w = wA;
    const auto g = gA;
    const auto ratio = (gB * gB) / std::max (gA * gA, 1e-30);

    if (std::abs (ratio - 1.0) > 1e-9)
    {
        // (R - 1) p^2 + 2 (cos wA - R cos wB) p + (R - 1) = 0, i.e. p^2 + 2 B p + 1 = 0.
        const auto b = (std::cos (wA) - ratio * std::cos (wB)) / (ratio - 1.0);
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
                const auto bb = (1.0 - r * r * std::cos (w)) / (1.0 - r * r);
                t.pole = std::clamp (bb - std::sqrt (std::max (bb * bb - 1.0, 0.0)), 0.0, maximumTiltPole);
            }
        }
        else
        {
            t.pole = minimumTiltPole; // rising faster than reachable: as steep as allowed
        }
    }

    t.gain = g / std::max (tiltGain (1.0, t.pole, w), 1e-30);

    // The loop must lose energy at every frequency: the tilt's largest gain is at 0 Hz for a
    // falling tilt and at the Nyquist frequency for a rising one.
    const auto peak = tiltGain (1.0, t.pole, t.pole >= 0.0 ? 0.0 : juce::MathConstants<double>::pi);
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
    walshHadamard8 (values);
    for (int i = 0; i < 8; ++i)
        values[i] *= 0.35355338f; // 1 / sqrt (8)
}

float flushDenormal (float x) noexcept
{
    if (! std::isfinite (x) || std::abs (x) < 1.0e-20f)
        return 0.0f;
    return x;
}

//==============================================================================
float LateReverb::Biquad::process (float x) noexcept
{
    const float y = b0 * x + s1;
    s1 = flushDenormal (b1 * x - a1 * y + s2);
    s2 = flushDenormal (b2 * x - a2 * y);
    return y;
}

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

template <typename FourthOrder> float runFourthOrder (FourthOrder& filter, float x) noexcept
{
    return filter[1].process (filter[0].process (x));
}
} // namespace

//==============================================================================
LateReverb::LateReverb() = default;

void LateReverb::prepare (double newSampleRate, int newBlockSize)
{
    blockSize = std::max (1, newBlockSize);
    sampleRate = std::isfinite (newSampleRate) ? std::max (newSampleRate, 1.0) : 48000.0;
    longestLine = 0;

    for (int band = 0; band < lateReverbBandCount; ++band)
    {
        for (int line = 0; line < lateReverbLinesPerBand; ++line)
        {
            const float milliseconds = lateReverbBaseDelaysMs[(size_t) line] + 1.37f * (float) band;
            const auto samples = std::lround ((double) milliseconds * 0.001 * sampleRate);
            const int length = nextPrime ((int) std::clamp<long> (samples, 2, 1 << 24));

            auto& delayLine = lines[(size_t) (band * lateReverbLinesPerBand + line)];
            delayLine.buffer.assign ((size_t) length, 0.0f);
            delayLine.writePosition = 0;
            longestLine = std::max (longestLine, length);
        }
    }

    const auto splitAt = [this] (float hz) { return std::min (hz, (float) (0.45 * sampleRate)); };
    designButterworth (splitLow700, false, splitAt (700.0f), sampleRate);
    designButterworth (splitHigh700, true, splitAt (700.0f), sampleRate);
    designButterworth (splitLow180, false, splitAt (180.0f), sampleRate);
    designButterworth (splitHigh180, true, splitAt (180.0f), sampleRate);
    designButterworth (splitLow2800, false, splitAt (2800.0f), sampleRate);
    designButterworth (splitHigh2800, true, splitAt (2800.0f), sampleRate);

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
    for (auto& line : lines)
    {
        std::fill (line.buffer.begin(), line.buffer.end(), 0.0f);
        line.writePosition = 0;
    }

    for (auto* filter : { &splitLow700, &splitHigh700, &splitLow180, &splitHigh180, &splitLow2800, &splitHigh2800 })
        for (auto& section : *filter)
            section.s1 = section.s2 = 0.0f;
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
    return (int) lines[(size_t) (band * lateReverbLinesPerBand + line)].buffer.size();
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
        const double decayLower = std::clamp (octaveRt60[(size_t) lower] * stretch, 0.1f, 12.0f);
        const double decayUpper = std::clamp (octaveRt60[(size_t) upper] * stretch, 0.1f, 12.0f);
        const double decayBelow = std::clamp (octaveRt60[(size_t) std::max (lower - 1, 0)] * stretch, 0.1f, 12.0f);
        const auto angular = [this] (int b, int point)
        { return 2.0 * juce::MathConstants<double>::pi * std::min (bandDesignFrequenciesHz[b][point], 0.45 * sampleRate) / sampleRate; };
        const double wLower = angular (band, 0), wUpper = angular (band, 1);

        // Taking the loss as a sample leaves its line lowers even the first pass; the band's injection
        // makes that up for its shortest line, so the first echo keeps its level while the later
        // first-pass echoes already fall along the decay.
        double shortestSeconds = 1.0e9;
        for (int line = 0; line < lateReverbLinesPerBand; ++line)
            shortestSeconds =
                std::min (shortestSeconds, (double) lines[(size_t) (band * lateReverbLinesPerBand + line)].buffer.size() / sampleRate);
        bandInjectionGains[(size_t) band] = (float) (injectionGain * std::pow (10.0, 3.0 * shortestSeconds / decayLower));

        for (int line = 0; line < lateReverbLinesPerBand; ++line)
        {
            const auto index = (size_t) (band * lateReverbLinesPerBand + line);
            const double seconds = (double) lines[index].buffer.size() / sampleRate;

            // Per pass the line loses 60 dB times its share of each octave's decay time.
            const double gLower = std::pow (10.0, -3.0 * seconds / decayLower);
            const double gUpper = std::pow (10.0, -3.0 * seconds / decayUpper);
            const double gBelow = std::pow (10.0, -3.0 * seconds / decayBelow);
            const auto tilt =
                designTilt (wLower, gLower, wUpper, gUpper, std::min ((double) maximumLineGain, std::max ({ gBelow, gLower, gUpper })));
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
    if (numSamples < 1 || numSamples > blockSize || stereoOut.getNumChannels() < 2 || stereoOut.getNumSamples() < numSamples || ! isReady())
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

    auto* outLeft = stereoOut.getWritePointer (0);
    auto* outRight = stereoOut.getWritePointer (1);

    float* directional[lateReverbLinesPerBand] {};
    if (directionalOut != nullptr)
        for (int r = 0; r < lateReverbLinesPerBand; ++r)
            directional[r] = directionalOut->getWritePointer (r);

    bool hadInput = false;
    int lastLoudSample = -1;

    // Raw views of the lines for the sample loop; the positions are written back after it.
    float* lineData[lateReverbLineCount];
    int lineLength[lateReverbLineCount];
    int linePosition[lateReverbLineCount];
    for (size_t l = 0; l < lines.size(); ++l)
    {
        lineData[l] = lines[l].buffer.data();
        lineLength[l] = (int) lines[l].buffer.size();
        linePosition[l] = lines[l].writePosition;
    }

    for (int k = 0; k < numSamples; ++k)
    {
        const float x = feeding ? input[k] : 0.0f;
        if (std::abs (x) > ringingInputThreshold)
            hadInput = true;

        smoothedLowCutCoefficient =
            flushDenormal (smoothedLowCutCoefficient + (lowCutCoefficient - smoothedLowCutCoefficient) * fastSmoothing);
        smoothedHighCutCoefficient =
            flushDenormal (smoothedHighCutCoefficient + (highCutCoefficient - smoothedHighCutCoefficient) * fastSmoothing);

        lowCutState = flushDenormal (lowCutState + (x - lowCutState) * smoothedLowCutCoefficient);
        highCutState = flushDenormal (highCutState + ((x - lowCutState) - highCutState) * smoothedHighCutCoefficient);
        const float h = highCutState;

        const float below700 = runFourthOrder (splitLow700, h);
        const float above700 = runFourthOrder (splitHigh700, h);
        const float bandInputs[lateReverbBandCount] { runFourthOrder (splitLow180, below700), runFourthOrder (splitHigh180, below700),
                                                      runFourthOrder (splitLow2800, above700), runFourthOrder (splitHigh2800, above700) };

        float left = 0.0f, right = 0.0f;
        float lineSums[lateReverbLinesPerBand] {};
        float loudestWrite = 0.0f;

        for (int band = 0; band < lateReverbBandCount; ++band)
        {
            const int first = band * lateReverbLinesPerBand;
            float y[lateReverbLinesPerBand];

            // Each line's loss is taken as its sample leaves it, before it is heard: the first pass
            // through the lines then already follows the decay, which matters for short times whose
            // 60 dB fall takes only a few line lengths.
            for (int i = 0; i < lateReverbLinesPerBand; ++i)
            {
                const int l = first + i;
                auto& smoothed = smoothedLineGains[(size_t) l];
                smoothed += (lineGains[(size_t) l] - smoothed) * slowSmoothing;
                auto& coefficient = smoothedTiltCoefficients[(size_t) l];
                coefficient += (tiltCoefficients[(size_t) l] - coefficient) * slowSmoothing;

                auto& tilt = tiltStates[(size_t) l];
                tilt = flushDenormal (tilt + (lineData[l][linePosition[l]] - tilt) * coefficient);

                y[i] = smoothed * tilt;
                left += leftSigns[i] * y[i];
                right += rightSigns[i] * y[i];
                lineSums[i] += y[i];
            }

            hadamard8 (y);

            auto& injection = smoothedBandInjectionGains[(size_t) band];
            injection += (bandInjectionGains[(size_t) band] - injection) * slowSmoothing;
            const float u = bandInputs[band] * injection;

            for (int i = 0; i < lateReverbLinesPerBand; ++i)
            {
                const int l = first + i;
                const float v = flushDenormal (injectionSigns[i] * u + y[i]);
                loudestWrite = std::max (loudestWrite, std::abs (v));

                lineData[l][linePosition[l]] = v;
                if (++linePosition[l] >= lineLength[l])
                    linePosition[l] = 0;
            }
        }

        if (loudestWrite >= ringingTailThreshold)
            lastLoudSample = k;

        smoothedWetLevel = flushDenormal (smoothedWetLevel + (wetLevel - smoothedWetLevel) * fastSmoothing);
        const float scale = outputScale * smoothedWetLevel;

        outLeft[k] += left * scale;
        outRight[k] += right * scale;

        if (directionalOut != nullptr)
        {
            walshHadamard8 (lineSums);
            for (int r = 0; r < lateReverbLinesPerBand; ++r)
                directional[r][k] += lineSums[r] * scale;
        }
    }

    for (size_t l = 0; l < lines.size(); ++l)
        lines[l].writePosition = linePosition[l];

    quietSamples = lastLoudSample >= 0 ? numSamples - 1 - lastLoudSample : quietSamples + numSamples;

    if (hadInput)
        ringing.store (true, std::memory_order_relaxed);

    // Once nothing audible has been written for a whole longest line, everything the lines hold is
    // below -140 dB: the tail is over, whatever the wet level, and the unit stops costing anything
    // until input returns.
    if (! hadInput && quietSamples >= longestLine)
        ringing.store (false, std::memory_order_relaxed);
}
} // namespace arv

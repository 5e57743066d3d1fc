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
constexpr float splitFrequenciesHz[3] { 180.0f, 700.0f, 2800.0f };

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

    for (int i = 0; i < 3; ++i)
        splitCoefficients[(size_t) i] =
            (float) onePoleCoefficient (std::min (splitFrequenciesHz[i], (float) (0.45 * sampleRate)), sampleRate);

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

    splitStates.fill (0.0f);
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

    float times[lateReverbBandCount];

    for (int band = 0; band < lateReverbBandCount; ++band)
    {
        const float a = rt60.bands[(size_t) (2 * band)].rt60Seconds;
        const float b = rt60.bands[(size_t) (2 * band + 1)].rt60Seconds;

        if (! std::isfinite (a) || ! std::isfinite (b))
            return false;

        times[band] = std::clamp (0.5f * (a + b), 0.1f, 12.0f);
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

//==============================================================================
void LateReverb::takePublishedValues() noexcept
{
    const bool decayChanged = decaySequence.readIfNew (bandRt60.data(), lastDecaySequence);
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
        const float decay = std::clamp (bandRt60[(size_t) band] * (1.0f + (gain - 1.0f) * shaping * coverage), 0.1f, 12.0f);

        for (int line = 0; line < lateReverbLinesPerBand; ++line)
        {
            const auto index = (size_t) (band * lateReverbLinesPerBand + line);
            const double seconds = (double) lines[index].buffer.size() / sampleRate;
            const double g = std::pow (10.0, -3.0 * seconds / (double) decay);
            lineGains[index] = std::clamp ((float) g, 0.0f, maximumLineGain);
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

        for (int i = 0; i < 3; ++i)
            splitStates[(size_t) i] =
                flushDenormal (splitStates[(size_t) i] + (h - splitStates[(size_t) i]) * splitCoefficients[(size_t) i]);

        const float bandInputs[lateReverbBandCount] { splitStates[0], splitStates[1] - splitStates[0], splitStates[2] - splitStates[1],
                                                      h - splitStates[2] };

        float left = 0.0f, right = 0.0f;
        float lineSums[lateReverbLinesPerBand] {};
        float loudestWrite = 0.0f;

        for (int band = 0; band < lateReverbBandCount; ++band)
        {
            const int first = band * lateReverbLinesPerBand;
            float y[lateReverbLinesPerBand];

            for (int i = 0; i < lateReverbLinesPerBand; ++i)
            {
                y[i] = lineData[first + i][linePosition[first + i]];
                left += leftSigns[i] * y[i];
                right += rightSigns[i] * y[i];
                lineSums[i] += y[i];
            }

            hadamard8 (y);

            const float u = bandInputs[band];

            for (int i = 0; i < lateReverbLinesPerBand; ++i)
            {
                const int l = first + i;
                auto& smoothed = smoothedLineGains[(size_t) l];
                smoothed += (lineGains[(size_t) l] - smoothed) * slowSmoothing;

                const float v = flushDenormal (injectionGain * injectionSigns[i] * u + smoothed * y[i]);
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

#pragma once

#include "HrirSet.h"

#include <map>
#include <string>
#include <vector>

/**
    The steps that turn a measured set of head-related impulse responses into one meant for rendering on headphones:
    diffuse-field equalisation, a low-frequency extension where the measurement has no usable energy, onsets moved
    out of the samples into the delays, and a trim to a short length. Each step works on an HrirSet in memory, so that
    tests can run it on small synthetic sets; prepareForRendering runs them in order for the build tool.
*/
namespace arv::hrtfprep
{
/** The share of the sphere each measurement stands for, summing to 1: measurements lie on rings of equal elevation,
    each ring stands for the band of the sphere halfway to its neighbouring rings (the outermost rings as far again
    beyond themselves, at most to a pole), shared equally among the ring's measurements. */
std::vector<double> solidAngleWeights (const std::vector<SourcePosition>& positions);

/** The diffuse-field power response: the weighted mean over all measurements and both ears of each response's
    power in bins 0 .. fftSize / 2 of an fftSize transform. */
std::vector<double> diffuseFieldPower (const HrirSet& set, const std::vector<double>& weights, int fftSize);

/** Each bin's power averaged over the bins within a band `octaves` wide centred on it on a logarithmic frequency
    axis (1/3 for third-octave smoothing); a band narrower than a bin keeps the bin as it is. */
std::vector<double> smoothOverOctaves (const std::vector<double>& power, double octaves);

/** How the diffuse-field correction is made from the smoothed diffuse-field power. */
struct EqualiserDesign
{
    /** Below this the measurement has no usable energy (its loudspeaker's roll-off and the responses' length): the
        correction keeps its value here instead of lifting noise. The low-frequency extension takes over below. */
    double holdBelowHz = 150.0;
    /** Above this the measured band ends: the correction keeps its value here. */
    double holdAboveHz = 16000.0;
    /** The most the correction may lift any frequency above its value at referenceHz. */
    double maxBoostDb = 10.0;
    double referenceHz = 1000.0;
    /** The corrected set is as loud as the measured one: pink noise between these frequencies (every third octave
        weighted alike) reaches the ears with the power it had in the measured diffuse field, so taking the presence
        peak out does not make the whole set quieter. */
    double loudnessFromHz = 100.0;
    double loudnessToHz = 10000.0;
    /** Taps of the correction filter. */
    int length = 1024;
};

/** The minimum-phase filter whose magnitude is the inverse of the smoothed diffuse-field power's square root, held
    outside the design's band, lifting by no more than the bound above its value at the reference frequency, and as
    loud as the design says. smoothedPower holds bins 0 .. F / 2 of an F-point transform at sampleRate. */
std::vector<double> diffuseFieldInverse (const std::vector<double>& smoothedPower, double sampleRate, const EqualiserDesign& design);

/** Convolves every response with the filter; the set grows by the filter's length less one. */
void applyFilter (HrirSet& set, const std::vector<double>& filter);

/** Where the low-frequency extension takes over from the measurement. */
struct LowFrequencyExtension
{
    /** Below levelFromHz each response's magnitude is flat at its mean level between the two, and blends into the
        measured magnitude across that band. */
    double levelFromHz = 150.0;
    double levelToHz = 400.0;
    /** Below delayFromHz each response is a pure delay, the ear's phase delay between the two, and blends into the
        measured arrival across that band. */
    double delayFromHz = 300.0;
    double delayToHz = 1500.0;
};

/** Gives every response a flat magnitude and the phase of a pure delay at low frequencies, where the measurement
    holds its loudspeaker's roll-off and noise: a head is acoustically small at such wavelengths, so every direction's
    response is flat there, and each ear keeps the delay it shows above. Each response is split into a minimum-phase
    part and an all-pass: the first takes the new magnitude, the second the pure delay, so nothing arrives ahead of the
    response's onset and the response stays short. */
void extendLowFrequencies (HrirSet& set, const LowFrequencyExtension& extension);

/** Moves each response's onset (arv::HrirOnset) to within half a sample of onsetSamples and adds the shift to the
    response's delay, so that delay and response together keep their timing exactly. The shift is whole samples: the
    renderer splits a fractional delay linearly over two taps, which loses treble (2 dB at 10 kHz for half a sample),
    so a source on a measured direction plays the measurement only while its delay is whole. Responses blended between
    measured directions are then aligned to within a sample. A delay never falls below 0: an onset that already lies
    earlier only moves as far as its delay allows. */
void alignOnsets (HrirSet& set, double onsetSamples);

/** Keeps the first `length` taps of every response, the last fadeLength of them faded out with a half Hann window. */
void trimWithFade (HrirSet& set, int length, int fadeLength);

/** The whole preparation. */
struct PreparationSettings
{
    EqualiserDesign equaliser;
    /** Third-octave smoothing of the diffuse-field power before it is inverted. */
    double smoothingOctaves = 1.0 / 3.0;
    LowFrequencyExtension extension;
    /** Taps of the prepared responses, and of their fade-out. */
    int length = 256;
    int fadeLength = 32;
    /** Transform size of the diffuse-field analysis and the correction's design. */
    int analysisSize = 16384;
};

/** What a preparation did, in figures and as the text of the prepared file's History attribute. */
struct PreparationReport
{
    /** The diffuse-field correction's highest and lowest gain. */
    double highestGainDb = 0.0;
    double lowestGainDb = 0.0;
    /** The largest share of a response's energy the trim took away. */
    double largestTrimmedEnergy = 0.0;
    std::string history;
};

/** Runs every step in order: diffuse-field power and its inverse, the correction applied, the low-frequency
    extension, the onsets aligned and the responses trimmed. The set must be consistent (HrirSet::isConsistent). */
PreparationReport prepareForRendering (HrirSet& set, const PreparationSettings& settings);

/** The build tool's whole job: reads a measured SimpleFreeFieldHRIR file at 48 kHz, prepares it and writes the result
    with the given global attributes, History added (the convention's own attributes are always written). Returns an
    empty string on success, else what went wrong; `report` receives the preparation's figures when not null. */
std::string prepareSofaFile (const std::string& measuredPath, const std::string& preparedPath,
                             std::map<std::string, std::string> attributes, PreparationReport* report = nullptr);
} // namespace arv::hrtfprep

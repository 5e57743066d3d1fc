#include "SofaLoader.h"

#include "DspConstants.h"
#include "HrirOnset.h"

#include <ArvBuiltInHrtf.h>
#include <mysofa.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

namespace arv
{
namespace
{
constexpr int codeInvalidFormat = 10000;
constexpr int codeNoMemory = 10002;
constexpr int codeReadError = 10003;
constexpr int codeInvalidDimensions = 10005;
constexpr int codeSamplingRate = 10010;

constexpr float rearAzimuth = 2.3561945f; // 3 pi / 4

constexpr double referenceLevelRate = 48000.0;

struct MysofaDeleter
{
    void operator() (MYSOFA_HRTF* hrtf) const noexcept { mysofa_free (hrtf); }
};
using MysofaPtr = std::unique_ptr<MYSOFA_HRTF, MysofaDeleter>;

HrtfLoadResult failure (int code, std::string message)
{
    HrtfLoadResult result;
    result.errorCode = code;
    result.errorMessage = std::move (message);
    return result;
}

HrtfLoadResult libraryFailure (int code) { return failure (code, sofaErrorText (code)); }

bool isValidTargetRate (double rate) noexcept
{
    // Written so that NaN fails too.
    return rate >= 8000.0 && rate <= 384000.0;
}

// SOFA azimuths count to the left; the engine's to the right, in -pi..pi with 180 degrees on either side at -pi.
float engineAzimuth (float sofaAzimuthDegrees) noexcept
{
    const float x = degreesToRadians (-sofaAzimuthDegrees);
    float wrapped = std::fmod (x + piF, twoPiF);
    if (wrapped < 0.0f)
        wrapped += twoPiF;
    return wrapped - piF;
}

bool allFinite (const float* values, uint64_t count) noexcept
{
    for (uint64_t i = 0; i < count; ++i)
        if (! std::isfinite (values[i]))
            return false;
    return true;
}

// libmysofa's resampler keeps the sample values: a response sampled twice as densely would sum to twice the gain, and
// a session at 96 kHz would play 6 dB louder than one at 48 kHz. The same sound in more taps has each tap smaller by
// the ratio of the rates.
void keepGainAcrossResampling (MYSOFA_ARRAY& ir, float fileRate, double targetSampleRate) noexcept
{
    const float scale = fileRate / (float) targetSampleRate;
    for (uint64_t i = 0; i < ir.elements; ++i)
        ir.values[i] *= scale;
}

bool hasExactly (const MYSOFA_ARRAY& array, uint64_t count) noexcept
{
    return array.values != nullptr && (uint64_t) array.elements == count;
}

// A response that carries its onset in its samples (measured sets often leave Data.Delay at 0 and let the sound arrive
// tens of samples in) would be blended unaligned with its neighbours between measured directions: the blend comb-filters
// and its interaural delay leaves the range of the measurements it comes from. The lead-in ahead of the onset moves into
// the delay instead, in whole samples, so that delay and response together are still the measured sound; never beyond
// the longest delay a set may carry.
void moveLeadInToDelay (std::vector<float>& ir, double& delaySamples, double sampleRate)
{
    const double room = std::floor (HrtfDataset::maxOnsetDelaySeconds * sampleRate - delaySamples);
    const int leadIn = (int) std::min ((double) HrirOnset::leadInSamples (ir.data(), (int) ir.size(), sampleRate), room);
    if (leadIn <= 0)
        return;

    std::move (ir.begin() + leadIn, ir.end(), ir.begin());
    std::fill (ir.end() - leadIn, ir.end(), 0.0f);
    delaySamples += leadIn;
}

// Everything after libmysofa has produced an object; the object is freed on every exit by its owner.
HrtfLoadResult buildDataset (MYSOFA_HRTF& sofa, std::string sourceName, double targetSampleRate)
{
    if (const int check = mysofa_check (&sofa); check != 0)
        return libraryFailure (check);

    if (sofa.R != 2 || sofa.C != 3 || sofa.M == 0 || sofa.N == 0)
        return failure (codeInvalidDimensions, "expected M measurements, two receivers, and three coordinates");

    if (sofa.DataSamplingRate.values == nullptr || sofa.DataSamplingRate.elements != 1)
        return failure (codeSamplingRate, "missing scalar Data.SamplingRate");

    // Values that would give a data set without a usable time base or direction are refused before anything is built.
    const float fileRate = sofa.DataSamplingRate.values[0];
    if (! std::isfinite (fileRate) || fileRate <= 0.0f)
        return failure (codeSamplingRate, "Data.SamplingRate must be a finite positive value");

    const uint64_t M = sofa.M;
    const uint64_t R = sofa.R;
    const uint64_t C = sofa.C;

    if (sofa.SourcePosition.values == nullptr || (uint64_t) sofa.SourcePosition.elements < M * C)
        return failure (codeInvalidDimensions, "SourcePosition size does not match M x C");

    // Checked before resampling, so that a defective file gives the same message at every host rate.
    if (! hasExactly (sofa.DataIR, M * sofa.N * R))
        return failure (codeInvalidDimensions, "Data.IR size does not match M x R x N");

    if (! allFinite (sofa.DataIR.values, sofa.DataIR.elements))
        return failure (codeInvalidFormat, "Data.IR holds a non-finite value");

    if (sofa.DataDelay.values != nullptr && ! allFinite (sofa.DataDelay.values, sofa.DataDelay.elements))
        return failure (codeInvalidFormat, "Data.Delay holds a non-finite value");

    if (std::abs (fileRate - (float) targetSampleRate) > 0.5f)
    {
        if (const int code = mysofa_resample (&sofa, (float) targetSampleRate); code != 0)
            return failure (code, "SOFA resampling failed: " + sofaErrorText (code));
        keepGainAcrossResampling (sofa.DataIR, fileRate, targetSampleRate);
    }

    const uint64_t N = sofa.N;
    if (N == 0 || ! hasExactly (sofa.DataIR, M * N * R) || ! hasExactly (sofa.DataSamplingRate, 1))
        return failure (codeInvalidDimensions, "Data.IR size does not match M x R x N");

    char conventionsName[] = "SOFAConventions";
    const char* conventions = mysofa_getAttribute (sofa.attributes, conventionsName);

    mysofa_tospherical (&sofa);

    if (! allFinite (sofa.SourcePosition.values, M * C))
        return failure (codeInvalidFormat, "SourcePosition holds a non-finite value");

    auto dataset = std::make_shared<HrtfDataset>();
    dataset->sampleRate = (double) sofa.DataSamplingRate.values[0];
    dataset->irLength = (int) N;
    dataset->sourceName = std::move (sourceName);
    dataset->conventions = conventions != nullptr ? conventions : "";
    dataset->measurements.reserve ((size_t) M);
    dataset->minElevation = FLT_MAX;
    dataset->maxElevation = -FLT_MAX;
    dataset->neighbourCount = 8;
    dataset->ringSpacing = 0.0f;

    const float* positions = sofa.SourcePosition.values;
    const float* ir = sofa.DataIR.values;
    const float* delays = sofa.DataDelay.values;
    const uint64_t delayCount = delays != nullptr ? sofa.DataDelay.elements : 0;
    bool reachesRearLeft = false;
    bool reachesRearRight = false;

    for (uint64_t i = 0; i < M; ++i)
    {
        HrtfMeasurement m;
        m.azimuth = engineAzimuth (positions[i * C]);
        m.elevation = degreesToRadians (positions[i * C + 1]);
        m.distance = positions[i * C + 2];

        const float* left = ir + i * N * R;
        m.irLeft.assign (left, left + N);
        m.irRight.assign (left + N, left + 2 * N);

        // Data.Delay is either one pair for all measurements (I,R) or one pair per measurement (M,R), in samples.
        double delayLeftSamples = 0.0;
        double delayRightSamples = 0.0;
        if (delayCount > 0)
        {
            delayLeftSamples = (delayCount == R * M && delayCount != R) ? delays[i * R] : delays[0];
            if (delayCount == R)
                delayRightSamples = delays[1];
            else if (delayCount == R * M)
                delayRightSamples = delays[i * R + 1];
            else
                delayRightSamples = delays[0];
        }
        if (std::max (delayLeftSamples, delayRightSamples) / dataset->sampleRate > HrtfDataset::maxOnsetDelaySeconds)
            return failure (codeInvalidFormat, "Data.Delay holds an onset delay longer than 50 ms");
        moveLeadInToDelay (m.irLeft, delayLeftSamples, dataset->sampleRate);
        moveLeadInToDelay (m.irRight, delayRightSamples, dataset->sampleRate);
        m.delayLeft = (float) (delayLeftSamples / dataset->sampleRate);
        m.delayRight = (float) (delayRightSamples / dataset->sampleRate);

        // A finite angle so large that the conversion to radians overflows would reach the direction index as NaN.
        if (! (std::isfinite (m.azimuth) && std::isfinite (m.elevation)))
            return failure (codeInvalidFormat, "SourcePosition holds an angle out of range");

        dataset->minElevation = std::min (dataset->minElevation, m.elevation);
        dataset->maxElevation = std::max (dataset->maxElevation, m.elevation);
        reachesRearLeft = reachesRearLeft || m.azimuth < -rearAzimuth;
        reachesRearRight = reachesRearRight || m.azimuth > rearAzimuth;

        dataset->measurements.push_back (std::move (m));
    }

    dataset->azimuthWrapsRear = reachesRearLeft && reachesRearRight;
    dataset->detectDenseRing();
    dataset->buildDirectionTree();

    HrtfLoadResult result;
    result.dataset = std::move (dataset);
    return result;
}

HrtfLoadResult buildDatasetGuarded (MysofaPtr sofa, std::string sourceName, double targetSampleRate)
{
    // The copy into the data set allocates as much again as libmysofa did; running out of memory is a load error,
    // not an exception through the caller's job.
    try
    {
        return buildDataset (*sofa, std::move (sourceName), targetSampleRate);
    }
    catch (const std::bad_alloc&)
    {
        return libraryFailure (codeNoMemory);
    }
}

double builtInDiffuseFieldLevelDb()
{
    // The embedded set never changes: its level is read once, at the rate it was prepared for.
    static const double level = []
    {
        const auto builtIn = SofaLoader().loadBuiltIn (referenceLevelRate);
        return builtIn.dataset != nullptr ? diffuseFieldLevelDb (*builtIn.dataset) : -std::numeric_limits<double>::infinity();
    }();
    return level;
}

// Files exist whose responses are scaled far beyond anything a head gives (one libmysofa ships peaks at 369 in the dry
// render where measured heads give 0.3 to 0.9): played as they are, they put full-scale noise at the ears. Such a set
// is brought to the built-in set's level; any set within the range heads span keeps its own. Returns the gain given.
double bringToAHeadsLevel (HrtfDataset& set)
{
    const auto reference = builtInDiffuseFieldLevelDb();
    const auto level = diffuseFieldLevelDb (set);
    if (! std::isfinite (reference) || ! std::isfinite (level) || std::abs (level - reference) <= SofaLoader::maxLevelOffsetDb)
        return 0.0;

    const auto gainDb = reference - level;
    const auto gain = (float) std::pow (10.0, gainDb / 20.0);
    for (auto& m : set.measurements)
        for (auto* ir : { &m.irLeft, &m.irRight })
            for (auto& x : *ir)
                x *= gain;
    return gainDb;
}

HrtfLoadResult parseFailure (int code)
{
    // libmysofa reports some failures without a code; a missing object is still a failure.
    return libraryFailure (code != 0 ? code : -1);
}
} // namespace

HrtfLoadResult SofaLoader::load (const juce::File& file, double targetSampleRate)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty() || ! file.existsAsFile())
        return failure (codeReadError, "SOFA file does not exist: " + path.toStdString());

    const auto size = file.getSize();
    if (size > maxSofaBytes)
        return libraryFailure (codeNoMemory);

    {
        juce::FileInputStream stream (file);
        char firstByte = 0;
        if (size <= 0 || ! stream.openedOk() || stream.read (&firstByte, 1) != 1)
            return failure (codeReadError, "failed to read SOFA file");
    }

    if (! isValidTargetRate (targetSampleRate))
        return failure (codeInvalidFormat, "invalid target sample rate");

    // libmysofa's path parser rejects truncated and damaged files with an error code; its memory parser can crash
    // on the same bytes, so a file from the user never goes through memory.
    int code = 0;
    MysofaPtr sofa (mysofa_load (path.toRawUTF8(), &code));
    if (sofa == nullptr)
        return parseFailure (code);

    auto result = buildDatasetGuarded (std::move (sofa), path.toStdString(), targetSampleRate);
    if (result.dataset != nullptr)
        result.levelScaledByDb = bringToAHeadsLevel (*result.dataset);
    return result;
}

HrtfLoadResult SofaLoader::loadFromMemory (const void* data, size_t size, std::string sourceName, double targetSampleRate)
{
    if (data == nullptr || size == 0)
        return failure (codeReadError, "SOFA memory block is empty");

    if (! isValidTargetRate (targetSampleRate))
        return failure (codeInvalidFormat, "invalid target sample rate");

    if ((uint64_t) size > (uint64_t) maxSofaBytes)
        return libraryFailure (codeNoMemory);

    int code = 0;
    MysofaPtr sofa (mysofa_load_data (static_cast<const char*> (data), size, &code));
    if (sofa == nullptr)
        return parseFailure (code);

    return buildDatasetGuarded (std::move (sofa), std::move (sourceName), targetSampleRate);
}

HrtfLoadResult SofaLoader::loadBuiltIn (double targetSampleRate)
{
    return loadFromMemory (ArvBuiltInHrtf::MIT_KEMAR_normal_pinna_diffuse_field_sofa,
                           (size_t) ArvBuiltInHrtf::MIT_KEMAR_normal_pinna_diffuse_field_sofaSize, builtInSourceName, targetSampleRate);
}

double diffuseFieldLevelDb (const HrtfDataset& set)
{
    double energy = 0.0;
    size_t responses = 0;
    for (const auto& m : set.measurements)
        for (const auto* ir : { &m.irLeft, &m.irRight })
        {
            for (const float x : *ir)
                energy += (double) x * x;
            ++responses;
        }
    if (responses == 0 || ! (energy > 0.0) || ! (set.sampleRate > 0.0))
        return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10 (energy / (double) responses * set.sampleRate / referenceLevelRate);
}

std::string sofaErrorText (int code)
{
    switch (code)
    {
        case 0: return "OK";
        case -1: return "libmysofa internal error";
        case 10000: return "invalid SOFA format";
        case 10001: return "unsupported SOFA/HDF5 format";
        case 10002: return "not enough memory while loading SOFA";
        case 10003: return "SOFA file read error";
        case 10004: return "invalid SOFA attributes";
        case 10005: return "invalid SOFA dimensions";
        case 10006: return "invalid SOFA dimension list";
        case 10007: return "unsupported coordinate type";
        case 10008: return "unsupported emitter dimensions";
        case 10009: return "unsupported Data.Delay dimensions";
        case 10010: return "per-measurement sample rates are unsupported";
        case 10011: return "unsupported receiver dimensions";
        case 10012: return "receiver positions must be Cartesian";
        case 10013: return "invalid left/right receiver positions";
        case 10014: return "SourcePosition must use M,C dimensions";
        default: return "unknown libmysofa error " + std::to_string (code);
    }
}
} // namespace arv

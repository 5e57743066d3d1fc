#include "SofaLoader.h"

#include "DspConstants.h"
#include "HrirOnset.h"
#include "ModuleLifetime.h"
#include "MysofaMemoryReader.h"
#include "SofaParseLedger.h"
#include "WatchedThread.h"

#include <ArvBuiltInHrtf.h>
#include <mysofa.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace arv
{
namespace
{
constexpr int codeInternal = -1;
constexpr int codeInvalidFormat = 10000;
constexpr int codeNoMemory = 10002;
constexpr int codeReadError = 10003;
constexpr int codeInvalidDimensions = 10005;
constexpr int codeSamplingRate = 10010;

// How often a load waiting for its parse asks whether it is still wanted: a host's re-preparation or a newer request
// should not wait for a parse that nobody wants any more.
constexpr auto parsePollInterval = std::chrono::milliseconds (10);

// Files are read in pieces of a megabyte, between which the load asks the same: a millisecond or so each from the
// system's cache, longer from a slow disk.
constexpr size_t readPieceBytes = 1024 * 1024;

// Two measurements closer than this (about 0.006 degrees) lie in one direction; measured grids are a degree apart or more.
constexpr double sameDirectionRadians = 1.0e-4;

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

// libmysofa hands over floats: a value stored as a double beyond the float range (1e300) arrives as infinity, exactly
// as a stored infinity does, while NaN stays NaN. An infinity is therefore a value out of range, not a broken number.
std::string valueFault (const char* what, const float* values, uint64_t count)
{
    bool outOfRange = false;
    for (uint64_t i = 0; i < count; ++i)
    {
        if (std::isnan (values[i]))
            return std::string (what) + " holds a value that is not a number";
        outOfRange = outOfRange || std::isinf (values[i]);
    }
    return outOfRange ? std::string (what) + " holds a value out of range (beyond what a float holds)" : std::string();
}

bool allZero (const float* values, uint64_t count) noexcept
{
    for (uint64_t i = 0; i < count; ++i)
        if (values[i] != 0.0f)
            return false;
    return true;
}

std::string mebibytesText (double bytes)
{
    // Rounded up to a tenth, so that a size just over a limit never reads as the limit itself.
    const auto tenths = (long long) std::ceil (bytes / (1024.0 * 1024.0) * 10.0);
    return std::to_string (tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string (tenths % 10) : std::string()) + " MiB";
}

std::string sizeLimitMessage (double bytes)
{
    return "SOFA file is larger than the " + mebibytesText ((double) SofaLoader::maxSofaBytes) + " limit: it holds " +
           mebibytesText (bytes);
}

std::string secondsText (int milliseconds)
{
    std::ostringstream text;
    text << (double) milliseconds / 1000.0 << " s";
    return text.str();
}

bool allResponsesFinite (const HrtfDataset& set) noexcept
{
    for (const auto& m : set.measurements)
        if (! allFinite (m.irLeft.data(), m.irLeft.size()) || ! allFinite (m.irRight.data(), m.irRight.size()))
            return false;
    return true;
}

uint64_t littleEndianAt (const unsigned char* bytes, int count) noexcept
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// libmysofa finds everything in a block through the addresses the file's own HDF5 superblock gives. A block shorter
// than the end-of-file address it declares was cut short (an interrupted download or copy), and its addresses reach
// past its end; so does a superblock whose root object lies outside the block. libmysofa 1.3.1 itself refuses a cut
// version 2 or 3 superblock, but only logs a cut version 0 or 1 one (older HDF5 writers, such as the MIT KEMAR set)
// and then follows its addresses. The same checks made here give the user one clear message on every platform and with
// any libmysofa. Blocks that are not HDF5 at all are left to libmysofa, which refuses them.
std::string cutShortBlockMessage (const void* data, size_t size)
{
    static constexpr unsigned char signature[] = { 0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n' };
    const auto* bytes = static_cast<const unsigned char*> (data);
    if (size < 9 || std::memcmp (bytes, signature, sizeof (signature)) != 0)
        return {};

    // Where the superblock keeps the two addresses, by version (HDF5 file format, level 0A).
    const int version = bytes[8];
    size_t offsetSizeAt = 0, addressesAt = 0;
    int endSlot = 0, rootSlot = 0;
    if (version == 0 || version == 1)
    {
        offsetSizeAt = 13;
        addressesAt = version == 0 ? 24 : 28; // base, free space, end of file, driver, root link name, root object
        endSlot = 2;
        rootSlot = 5;
    }
    else if (version == 2 || version == 3)
    {
        offsetSizeAt = 9;
        addressesAt = 12; // base, superblock extension, end of file, root object
        endSlot = 2;
        rootSlot = 3;
    }
    else
    {
        return {};
    }

    const auto truncated = [size] { return "SOFA file is truncated: it ends after " + std::to_string (size) + " bytes"; };
    if (size <= offsetSizeAt)
        return truncated();
    const int offsetSize = bytes[offsetSizeAt];
    if (offsetSize < 2 || offsetSize > 8)
        return {};
    if (size < addressesAt + (size_t) (rootSlot + 1) * (size_t) offsetSize)
        return truncated();

    const auto endOfFile = littleEndianAt (bytes + addressesAt + (size_t) (endSlot * offsetSize), offsetSize);
    if (endOfFile > size)
        return "SOFA file is truncated: its header gives " + std::to_string (endOfFile) + " bytes, it holds " + std::to_string (size);
    const auto root = littleEndianAt (bytes + addressesAt + (size_t) (rootSlot * offsetSize), offsetSize);
    if (root >= size)
        return "SOFA file is damaged: its root object lies past its end";
    return {};
}

// What a SourcePosition's Units attribute says, as factors that bring its angles to degrees (0: not an angle unit).
struct PositionUnits
{
    bool supported = true;
    double azimuthToDegrees = 1.0, elevationToDegrees = 1.0;
};

std::vector<std::string> unitNames (const std::string& text)
{
    std::vector<std::string> names (1);
    for (const char c : text)
    {
        if (c == ',')
            names.emplace_back();
        else if (! std::isspace ((unsigned char) c))
            names.back() += (char) std::tolower ((unsigned char) c);
    }
    return names;
}

bool isMetres (const std::string& name)
{
    return name == "metre" || name == "metres" || name == "meter" || name == "meters" || name == "m";
}

double toDegrees (const std::string& name)
{
    if (name == "degree" || name == "degrees" || name == "deg")
        return 1.0;
    if (name == "radian" || name == "radians" || name == "rad")
        return 180.0 / 3.14159265358979323846;
    return 0.0;
}

// SOFA gives spherical positions in "degree, degree, metre" and Cartesian ones in metres; libmysofa reads the numbers
// whatever the units say. Angles in radians are converted (read as degrees, a whole sphere would lie within six degrees
// of the front); any other unit is refused. A file that states no units has SOFA's own.
PositionUnits sourcePositionUnits (MYSOFA_ARRAY& positions)
{
    char typeName[] = "Type";
    char unitsName[] = "Units";
    const char* type = mysofa_getAttribute (positions.attributes, typeName);
    const char* units = mysofa_getAttribute (positions.attributes, unitsName);
    PositionUnits result;
    if (units == nullptr || *units == 0)
        return result;

    const auto names = unitNames (units);
    // libmysofa converts exactly the type it names so; everything else it takes for spherical.
    if (type != nullptr && std::strcmp (type, "cartesian") == 0)
    {
        result.supported = (names.size() == 1 || names.size() == 3) && std::all_of (names.begin(), names.end(), isMetres);
        return result;
    }

    result.azimuthToDegrees = names.size() == 3 ? toDegrees (names[0]) : 0.0;
    result.elevationToDegrees = names.size() == 3 ? toDegrees (names[1]) : 0.0;
    result.supported = result.azimuthToDegrees > 0.0 && result.elevationToDegrees > 0.0 && isMetres (names[2]);
    return result;
}

std::string unitsMessage (MYSOFA_ARRAY& positions)
{
    char unitsName[] = "Units";
    const char* units = mysofa_getAttribute (positions.attributes, unitsName);
    return std::string ("SourcePosition Units \"") + (units != nullptr ? units : "") +
           "\" are not supported: spherical positions take degrees (or radians) and metres, Cartesian ones metres";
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

std::string tooLongMessage (double tapsAtSessionRate, double sessionRate)
{
    const int limit = SofaLoader::responseTapLimit (sessionRate);
    // Far above the rates sessions run at, the limit is a head's own length there: nothing plays in real time at such
    // rates with a set of any length the renderer's cost would have to be held to.
    const auto what =
        limit > SofaLoader::maxResponseTaps ? " taps, a head's 12 ms at this rate" : " taps the renderer can play in real time";
    return "impulse responses are " + std::to_string ((long long) tapsAtSessionRate) +
           " taps long at the session's rate, over the limit of " + std::to_string (limit) + what +
           " (responses this long are a room's rather than a head's)";
}

HrtfLoadResult notWanted() { return failure (codeInternal, "SOFA load given up: it is no longer wanted"); }

/** The loading thread, between two pieces of its work: tells whoever watches where the load is; false when nobody
    wants it any more. */
bool goOn (const SofaLoadWait& wait, SofaLoadPhase phase)
{
    if (wait.onProgress)
        wait.onProgress (phase);
    return ! wait.stillWanted || wait.stillWanted();
}

/** Takes a load's bytes from the budget of the bytes loads and their parses hold, or says why they cannot be had. */
HrtfLoadResult holdBytes (int64_t count, SofaParseLedger::HeldBytes& held)
{
    // A file of ordinary size may use the whole budget; a larger one must leave room for one (see parseBytesBudget).
    const auto limit =
        count > SofaLoader::ordinarySetBytes ? SofaLoader::parseBytesBudget - SofaLoader::ordinarySetBytes : SofaLoader::parseBytesBudget;
    int64_t heldBefore = 0;
    if (SofaParseLedger::instance().hold (count, limit, held, heldBefore))
        return {};
    return failure (codeNoMemory, "SOFA file not read: SOFA parses still running hold " + mebibytesText ((double) heldBefore) +
                                      ", and this file's " + mebibytesText ((double) count) + " would take them past the " +
                                      mebibytesText ((double) limit) +
                                      " they may hold (parses given up on damaged files end only with the host)");
}

//==============================================================================
// Everything after libmysofa has produced an object, phase by phase; the object is freed on every exit by its owner.

/** Why a set that libmysofa parsed cannot be used, before anything is resampled or built from it: the dimensions, the
    rate, the sizes of the arrays and the values in them. A result without an error code when nothing is wrong. */
HrtfLoadResult checkParsedSet (MYSOFA_HRTF& sofa)
{
    if (const int check = mysofa_check (&sofa); check != 0)
        return libraryFailure (check);

    if (sofa.R != 2 || sofa.C != 3 || sofa.M == 0 || sofa.N == 0)
        return failure (codeInvalidDimensions, "expected M measurements, two receivers, and three coordinates");

    if (sofa.DataSamplingRate.values == nullptr || sofa.DataSamplingRate.elements != 1)
        return failure (codeSamplingRate, "missing scalar Data.SamplingRate");

    // Values that would give a data set without a usable time base or direction are refused before anything is built.
    // (A rate beyond the float range arrives as infinity: it is out of the range below, not a broken number.)
    const float fileRate = sofa.DataSamplingRate.values[0];
    if (std::isnan (fileRate) || fileRate <= 0.0f)
        return failure (codeSamplingRate, "Data.SamplingRate must be a finite positive value");
    if (fileRate < SofaLoader::minFileSampleRate || fileRate > SofaLoader::maxFileSampleRate)
        return failure (codeSamplingRate, "Data.SamplingRate must lie between 8000 and 768000 Hz");

    const uint64_t M = sofa.M;
    if (sofa.SourcePosition.values == nullptr || (uint64_t) sofa.SourcePosition.elements < M * sofa.C)
        return failure (codeInvalidDimensions, "SourcePosition size does not match M x C");

    // Checked before resampling, so that a defective file gives the same message at every host rate.
    if (! hasExactly (sofa.DataIR, M * sofa.N * sofa.R))
        return failure (codeInvalidDimensions, "Data.IR size does not match M x R x N");

    if (auto fault = valueFault ("Data.IR", sofa.DataIR.values, sofa.DataIR.elements); ! fault.empty())
        return failure (codeInvalidFormat, std::move (fault));

    if (sofa.DataDelay.values != nullptr)
        if (auto fault = valueFault ("Data.Delay", sofa.DataDelay.values, sofa.DataDelay.elements); ! fault.empty())
            return failure (codeInvalidFormat, std::move (fault));

    // A set that would play in one ear only (or in none). Zeros stay zeros through the resampling, so the file's own
    // responses tell it at every rate.
    bool leftSilent = true, rightSilent = true;
    for (uint64_t i = 0; i < M && (leftSilent || rightSilent); ++i)
    {
        const float* left = sofa.DataIR.values + i * sofa.N * sofa.R;
        leftSilent = leftSilent && allZero (left, sofa.N);
        rightSilent = rightSilent && allZero (left + sofa.N, sofa.N);
    }
    if (leftSilent && rightSilent)
        return failure (codeInvalidFormat, "Data.IR is silent: every impulse response is zero");
    if (leftSilent || rightSilent)
    {
        const std::string ear = leftSilent ? "left" : "right";
        return failure (codeInvalidFormat, "Data.IR is silent in the " + ear + " ear: every " + ear + "-ear impulse response is zero");
    }
    return {};
}

/** The responses as the session plays them: the file's own, or resampled to the session's rate. */
struct SessionResponses
{
    const float* ir = nullptr; // M x R x taps
    uint64_t taps = 0;
    std::vector<float> resampled;
};

struct FreeDeleter
{
    void operator() (float* block) const noexcept { std::free (block); }
};

/** libmysofa's resampler takes a whole set and cannot be stopped on the way, which at high session rates takes seconds.
    It resamples each response by itself, from the same starting state, so the set goes through it a few measurements at
    a time with the same result, and the load asks between the pieces whether it is still wanted. Each piece is handed
    over in a block from the C library's allocator, which libmysofa frees and replaces with its own: libmysofa must use
    the same C runtime as this code (on Windows, the UCRT, as MSVC builds by default). */
HrtfLoadResult resampleInPieces (const MYSOFA_HRTF& sofa, float fileRate, float targetRate, const SofaLoadWait& wait, SessionResponses& out)
{
    const uint64_t M = sofa.M, R = sofa.R, N = sofa.N;
    // Pieces of about 16k resampled taps: a few milliseconds each, even at the highest ratios.
    const auto tapsPerMeasurement = std::max (1.0, std::ceil ((double) N * (double) (targetRate / fileRate))) * (double) R;
    const auto perPiece = (uint64_t) std::max (1.0, std::floor (16384.0 / tapsPerMeasurement));

    for (uint64_t first = 0; first < M; first += perPiece)
    {
        if (! goOn (wait, SofaLoadPhase::resampling))
            return notWanted();

        const uint64_t count = std::min (perPiece, M - first);
        float pieceRate = fileRate;
        MYSOFA_HRTF piece {};
        piece.M = (unsigned) count;
        piece.R = (unsigned) R;
        piece.N = (unsigned) N;
        piece.DataSamplingRate.values = &pieceRate;
        piece.DataSamplingRate.elements = 1;
        piece.DataIR.elements = (unsigned) (count * R * N);
        piece.DataIR.values = static_cast<float*> (std::malloc (piece.DataIR.elements * sizeof (float)));
        if (piece.DataIR.values == nullptr)
            return libraryFailure (codeNoMemory);
        std::memcpy (piece.DataIR.values, sofa.DataIR.values + first * R * N, piece.DataIR.elements * sizeof (float));

        const int code = mysofa_resample (&piece, targetRate);
        const std::unique_ptr<float, FreeDeleter> resampled (piece.DataIR.values);
        if (code != 0)
            return failure (code, "SOFA resampling failed: " + sofaErrorText (code));
        if (first == 0)
        {
            out.taps = piece.N;
            // Reserved, not filled: the pages are first touched piece by piece (on some systems that costs tens of
            // milliseconds for a set's worth at once).
            out.resampled.reserve ((size_t) (M * R * out.taps));
        }
        if (piece.N == 0 || piece.N != out.taps || ! hasExactly (piece.DataIR, count * R * out.taps))
            return failure (codeInvalidDimensions, "Data.IR size does not match M x R x N");
        out.resampled.insert (out.resampled.end(), resampled.get(), resampled.get() + piece.DataIR.elements);
    }
    out.ir = out.resampled.data();
    return {};
}

/** The responses at the session's rate, refused when they are longer than the renderer plays or than a set may be. */
HrtfLoadResult responsesAtSessionRate (MYSOFA_HRTF& sofa, double targetSampleRate, const SofaLoadWait& wait, SessionResponses& out)
{
    const uint64_t M = sofa.M, R = sofa.R;
    const float fileRate = sofa.DataSamplingRate.values[0];

    // Within half a hertz the responses are used as they are: they play at the session's rate, and their onset delays
    // are counted at it.
    const bool resample = std::abs (fileRate - (float) targetSampleRate) > 0.5f;

    // Longer responses than the renderer can convolve in real time would overload the host's audio thread; refused
    // before the resampling allocates them. (libmysofa's resampled length may differ by a tap: checked again below.)
    const double tapsAtSessionRate =
        resample ? std::ceil ((double) sofa.N * (double) ((float) targetSampleRate / fileRate)) : (double) sofa.N;
    if (tapsAtSessionRate > (double) SofaLoader::responseTapLimit (targetSampleRate))
        return failure (codeInvalidFormat, tooLongMessage (tapsAtSessionRate, targetSampleRate));

    if (! resample)
    {
        out.ir = sofa.DataIR.values;
        out.taps = sofa.N;
        return {};
    }

    // libmysofa sizes the resampled responses in 32-bit arithmetic and takes whatever it is given; a set that would
    // grow past what a file may hold is refused before it asks.
    const double resampledBytes = tapsAtSessionRate * (double) (M * R) * sizeof (float);
    if (resampledBytes > (double) SofaLoader::maxSofaBytes)
        return failure (codeNoMemory, "SOFA set is too large at the session's rate: its responses would take " +
                                          mebibytesText (resampledBytes) + ", over the " +
                                          mebibytesText ((double) SofaLoader::maxSofaBytes) + " limit");

    if (auto refused = resampleInPieces (sofa, fileRate, (float) targetSampleRate, wait, out); refused.errorCode != 0)
        return refused;

    // libmysofa's resampler keeps the sample values: a response sampled twice as densely would sum to twice the gain,
    // and a session at 96 kHz would play 6 dB louder than one at 48 kHz. The same sound in more taps has each tap
    // smaller by the ratio of the rates. Its onset delays, counted in samples, grow by the ratio, as libmysofa's own
    // resampling of a whole set grows them.
    const float gainScale = fileRate / (float) targetSampleRate;
    for (auto& x : out.resampled)
        x *= gainScale;
    const float delayScale = (float) targetSampleRate / fileRate;
    if (sofa.DataDelay.values != nullptr)
        for (uint64_t i = 0; i < sofa.DataDelay.elements; ++i)
            sofa.DataDelay.values[i] *= delayScale;

    if (out.taps > (uint64_t) SofaLoader::responseTapLimit (targetSampleRate))
        return failure (codeInvalidFormat, tooLongMessage ((double) out.taps, targetSampleRate));

    // Finite responses can leave the resampler, or its gain correction, beyond the largest float.
    if (! allFinite (out.ir, out.resampled.size()))
        return failure (codeInvalidFormat, "Data.IR overflows when resampled to the session's rate");
    return {};
}

/** The source positions in degrees and metres, as libmysofa converts them; refused in units the loader cannot read. */
HrtfLoadResult readSourcePositions (MYSOFA_HRTF& sofa, PositionUnits& units)
{
    const uint64_t count = (uint64_t) sofa.M * sofa.C;
    // Read before the conversion, which rewrites the units of the positions it converts.
    units = sourcePositionUnits (sofa.SourcePosition);
    if (! units.supported)
        return failure (codeInvalidFormat, unitsMessage (sofa.SourcePosition));
    if (auto fault = valueFault ("SourcePosition", sofa.SourcePosition.values, count); ! fault.empty())
        return failure (codeInvalidFormat, std::move (fault));

    mysofa_tospherical (&sofa);

    // Finite positions whose conversion overflowed (Cartesian coordinates near the float range).
    if (! allFinite (sofa.SourcePosition.values, count))
        return failure (codeInvalidFormat, "SourcePosition holds a value out of range (beyond what a float holds)");
    return {};
}

/** Data.Delay is either one pair for all measurements (I,R) or one pair per measurement (M,R), in samples: measurement
    i's pair. */
std::pair<double, double> onsetDelaySamples (const MYSOFA_HRTF& sofa, uint64_t i) noexcept
{
    const float* delays = sofa.DataDelay.values;
    const uint64_t count = delays != nullptr ? sofa.DataDelay.elements : 0;
    const uint64_t M = sofa.M, R = sofa.R;
    if (count == 0)
        return { 0.0, 0.0 };
    const double left = (count == R * M && count != R) ? delays[i * R] : delays[0];
    const double right = count == R ? delays[1] : count == R * M ? delays[i * R + 1] : delays[0];
    return { left, right };
}

/** Every measurement into the data set, each response with its lead-in moved into its delay. */
HrtfLoadResult readMeasurements (const MYSOFA_HRTF& sofa, const SessionResponses& responses, const PositionUnits& units,
                                 const SofaLoadWait& wait, HrtfDataset& dataset)
{
    const uint64_t M = sofa.M, R = sofa.R, C = sofa.C, N = responses.taps;
    const float* positions = sofa.SourcePosition.values;
    bool reachesRearLeft = false;
    bool reachesRearRight = false;

    for (uint64_t i = 0; i < M; ++i)
    {
        if (i % 256 == 0 && ! goOn (wait, SofaLoadPhase::building))
            return notWanted();

        HrtfMeasurement m;
        m.azimuth = engineAzimuth ((float) (positions[i * C] * units.azimuthToDegrees));
        m.elevation = degreesToRadians ((float) (positions[i * C + 1] * units.elevationToDegrees));
        m.distance = positions[i * C + 2];

        const float* left = responses.ir + i * N * R;
        m.irLeft.assign (left, left + N);
        m.irRight.assign (left + N, left + 2 * N);

        auto [delayLeftSamples, delayRightSamples] = onsetDelaySamples (sofa, i);
        if (std::max (delayLeftSamples, delayRightSamples) / dataset.sampleRate > HrtfDataset::maxOnsetDelaySeconds)
            return failure (codeInvalidFormat, "Data.Delay holds an onset delay longer than 50 ms");
        // A sound cannot reach an ear before it leaves the source; the renderer would clamp such a delay to 0 and give
        // the ears a different interaural delay than the file's.
        if (std::min (delayLeftSamples, delayRightSamples) < 0.0)
            return failure (codeInvalidFormat, "Data.Delay holds a negative onset delay");
        moveLeadInToDelay (m.irLeft, delayLeftSamples, dataset.sampleRate);
        moveLeadInToDelay (m.irRight, delayRightSamples, dataset.sampleRate);
        m.delayLeft = (float) (delayLeftSamples / dataset.sampleRate);
        m.delayRight = (float) (delayRightSamples / dataset.sampleRate);

        // A finite angle so large that the conversion to radians overflows would reach the direction index as NaN.
        if (! (std::isfinite (m.azimuth) && std::isfinite (m.elevation)))
            return failure (codeInvalidFormat, "SourcePosition holds an angle out of range");

        dataset.minElevation = std::min (dataset.minElevation, m.elevation);
        dataset.maxElevation = std::max (dataset.maxElevation, m.elevation);
        reachesRearLeft = reachesRearLeft || m.azimuth < -rearAzimuth;
        reachesRearRight = reachesRearRight || m.azimuth > rearAzimuth;

        dataset.measurements.push_back (std::move (m));
    }
    dataset.azimuthWrapsRear = reachesRearLeft && reachesRearRight;
    return {};
}

/** Responses measured at many places but all given one direction (positions lost, all zero, say) would play every
    source from that one place: the reason, or an empty string. (A single measurement says what it is, and is left
    alone.) */
std::string oneDirectionMessage (const HrtfDataset& set)
{
    if (set.measurements.size() < 2)
        return {};
    const auto& first = set.measurements.front();
    const auto reference = directionFromAzimuthElevation (first.azimuth, first.elevation);
    const bool oneDirection = std::all_of (
        set.measurements.begin(), set.measurements.end(),
        [&reference] (const HrtfMeasurement& m)
        { return angleBetweenDirections (reference, directionFromAzimuthElevation (m.azimuth, m.elevation)) < sameDirectionRadians; });
    if (! oneDirection)
        return {};
    return "SourcePosition gives all " + std::to_string (set.measurements.size()) +
           " measurements the same direction: the set cannot place a sound anywhere else";
}

HrtfLoadResult buildDataset (MYSOFA_HRTF& sofa, std::string sourceName, double targetSampleRate, const SofaLoadWait& wait)
{
    if (auto refused = checkParsedSet (sofa); refused.errorCode != 0)
        return refused;

    SessionResponses responses;
    if (auto refused = responsesAtSessionRate (sofa, targetSampleRate, wait, responses); refused.errorCode != 0)
        return refused;

    if (! goOn (wait, SofaLoadPhase::building))
        return notWanted();

    char conventionsName[] = "SOFAConventions";
    const char* conventions = mysofa_getAttribute (sofa.attributes, conventionsName);

    PositionUnits units;
    if (auto refused = readSourcePositions (sofa, units); refused.errorCode != 0)
        return refused;

    auto dataset = std::make_shared<HrtfDataset>();
    // The session's rate as asked: libmysofa resamples to it, rounded to a float, and within half a hertz the file's
    // responses are taken for it as they are.
    dataset->sampleRate = targetSampleRate;
    dataset->irLength = (int) responses.taps;
    dataset->sourceName = std::move (sourceName);
    dataset->conventions = conventions != nullptr ? conventions : "";
    dataset->measurements.reserve ((size_t) sofa.M);
    dataset->minElevation = FLT_MAX;
    dataset->maxElevation = -FLT_MAX;
    dataset->neighbourCount = 8;
    dataset->ringSpacing = 0.0f;

    if (auto refused = readMeasurements (sofa, responses, units, wait, *dataset); refused.errorCode != 0)
        return refused;
    if (auto message = oneDirectionMessage (*dataset); ! message.empty())
        return failure (codeInvalidFormat, std::move (message));

    if (! goOn (wait, SofaLoadPhase::building))
        return notWanted();
    dataset->detectDenseRing();
    dataset->buildDirectionTree();

    HrtfLoadResult result;
    result.dataset = std::move (dataset);
    return result;
}

HrtfLoadResult buildDatasetGuarded (MysofaPtr sofa, std::string sourceName, double targetSampleRate, const SofaLoadWait& wait)
{
    // The copy into the data set allocates as much again as libmysofa did; running out of memory is a load error,
    // not an exception through the caller's job.
    try
    {
        return buildDataset (*sofa, std::move (sourceName), targetSampleRate, wait);
    }
    catch (const std::bad_alloc&)
    {
        return libraryFailure (codeNoMemory);
    }
}

HrtfLoadResult parseFailure (int code, const MysofaMemoryParse& parse)
{
    // The bounded seek refused to follow an address outside the block: libmysofa then ends with whatever it makes of
    // the failed seek (often the C library's EINVAL, 22), which says nothing to a user.
    if (parse.seeksRefused.load() > 0)
        return failure (codeInvalidFormat, "SOFA file is damaged: it points outside its own data");
    // libmysofa passes on the C library's error numbers where a read or seek inside it fails.
    if (code == ENOMEM)
        return libraryFailure (codeNoMemory);
    if (code > 0 && code < codeInvalidFormat)
        return failure (codeInvalidFormat, "SOFA file is damaged: libmysofa stopped reading it (C error " + std::to_string (code) + ")");
    // libmysofa reports some failures without a code; a missing object is still a failure.
    return libraryFailure (code != 0 ? code : codeInternal);
}

HrtfLoadResult readerMismatchFailure()
{
    return failure (codeInternal, "SOFA file not read: the libmysofa this build links keeps its memory reader otherwise than "
                                  "the reader check expects (libmysofa 1.3.1)");
}

//==============================================================================
// libmysofa's parse, on a thread of its own.

/** A block to parse: bytes the parse owns (with their share of the budget), or the embedded set, which lives as long
    as the code that parses it. */
struct ParseInput
{
    std::shared_ptr<const char[]> bytes;
    SofaParseLedger::HeldBytes held;
    const char* data = nullptr;
    size_t size = 0;
};

/** One parse and the thread it runs on, shared by the two: the parse may outlive the load that waits for it. */
struct ParseRun
{
    ParseInput input;
    MysofaMemoryParse parse;
    std::mutex lock;
    std::condition_variable ended;
    WatchedThread thread; // under lock: set by the parse thread as it starts
    bool done = false;    // under lock: the parse returned to a load still waiting for it
    bool givenUp = false; // under lock: the load stopped waiting
    MYSOFA_HRTF* result = nullptr;
    int code = 0;
};

std::atomic<int> runningParses { 0 };

void runParse (const std::shared_ptr<ParseRun>& run)
{
    struct Counted
    {
        Counted() { ++runningParses; }
        ~Counted() { --runningParses; }
    } counted;

    {
        const std::lock_guard<std::mutex> lock (run->lock);
        run->thread = WatchedThread::current();
        // Given up before it began (its load was no longer wanted at once): nobody else could lower it.
        if (run->givenUp)
            run->thread.lowerToIdlePriority();
    }

    int code = 0;
    MysofaPtr parsed (parseMysofaMemory (run->input.data, run->input.size, code, run->parse));
    // The thread stays until this lock is let go: whoever reads its clock or changes its priority holds the lock and
    // finds the parse not yet done, so the thread still runs.
    const std::lock_guard<std::mutex> lock (run->lock);
    // A parse given up frees its own object; the load that started it is gone.
    if (run->givenUp)
        return;
    run->result = parsed.release();
    run->code = code;
    run->done = true;
    run->ended.notify_all();
}

enum class GiveUp
{
    no,
    unwanted,
    parseTime,
    clockTime
};

/** The waiting thread, holding the run's lock: whether the parse has had its time or is no longer wanted. */
GiveUp whetherToGiveUp (ParseRun& run, const SofaLoadWait& wait, std::chrono::steady_clock::time_point start,
                        std::unique_lock<std::mutex>& lock)
{
    const auto wallMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    // Where the system does not tell a thread's time, the clock's stands in for it.
    const auto cpuSeconds = run.thread.cpuSeconds();
    const auto parseMs = cpuSeconds >= 0.0 ? cpuSeconds * 1000.0 : wallMs;
    if (wait.parseCpuMs >= 0 && parseMs >= wait.parseCpuMs)
        return GiveUp::parseTime;
    if (wait.parseWallMs >= 0 && wallMs >= wait.parseWallMs)
        return GiveUp::clockTime;

    lock.unlock();
    const bool wanted = goOn (wait, SofaLoadPhase::parsing);
    lock.lock();
    return wanted || run.done ? GiveUp::no : GiveUp::unwanted;
}

/** The loading thread: libmysofa's parse of the run's block on a thread of its own, waited for as `wait` says. Either
    libmysofa's object (owned by the caller) or the failure that ends the load. */
HrtfLoadResult parseWithin (const std::shared_ptr<ParseRun>& run, const SofaLoadWait& wait, MysofaPtr& parsed)
{
    std::thread thread;
    try
    {
        thread = std::thread ([run] { runParse (run); });
    }
    catch (const std::system_error&)
    {
        return failure (codeInternal, "SOFA file not read: no thread could be started to parse it");
    }

    const auto start = std::chrono::steady_clock::now();
    auto reason = GiveUp::no;
    std::unique_lock<std::mutex> lock (run->lock);
    while (! run->done)
    {
        reason = whetherToGiveUp (*run, wait, start, lock);
        if (reason != GiveUp::no || run->done)
            break;
        run->ended.wait_for (lock, parsePollInterval);
    }

    if (run->done)
    {
        lock.unlock();
        thread.join();
        parsed.reset (run->result);
        if (run->parse.readerMismatch.load())
        {
            parsed.reset();
            return readerMismatchFailure();
        }
        // A parse that had to be kept inside its block read a damaged file, even where libmysofa went on regardless.
        if (parsed == nullptr || run->parse.seeksRefused.load() > 0)
        {
            parsed.reset();
            return parseFailure (run->code, run->parse);
        }
        return {};
    }

    // libmysofa offers no way to stop a parse: its thread is left to end by itself, holding its own copy of the bytes,
    // taking only time that nothing else wants, and slowed where the build checks its reader. The code it runs must
    // stay loaded, whatever the host unloads.
    run->givenUp = true;
    run->parse.givenUp.store (true);
    run->thread.lowerToIdlePriority();
    lock.unlock();
    keepThisModuleLoaded();
    thread.detach();

    if (run->parse.readerMismatch.load())
        return readerMismatchFailure();
    if (reason == GiveUp::unwanted)
        return notWanted();
    if (reason == GiveUp::clockTime)
        return failure (codeReadError, "SOFA file could not be read within " + secondsText (wait.parseWallMs) +
                                           ": the computer is too busy to parse it, or it is damaged");

    // A parse that used up its own time hangs on these bytes: a retry, a restored state or a reload at another rate
    // would only leave another such thread behind.
    auto message = "SOFA file could not be read within " + secondsText (wait.parseCpuMs) + ": it is probably damaged";
    SofaParseLedger::instance().recordDamaged (run->input.size, ContentHash::of (run->input.data, run->input.size), wait.parseCpuMs,
                                               message);
    return failure (codeReadError, std::move (message));
}

double builtInDiffuseFieldLevelDb();

// Files exist whose responses are scaled far beyond anything a head gives (one libmysofa ships peaks at 369 in the dry
// render where measured heads give 0.3 to 0.9): played as they are, they put full-scale noise at the ears. Such a set
// is brought to the built-in set's level; any set within the range heads span keeps its own. The gain given goes into
// the result; a set that cannot be brought there with finite responses fails it.
void bringToAHeadsLevel (HrtfLoadResult& result)
{
    auto& set = *result.dataset;
    const auto level = diffuseFieldLevelDb (set);
    // Nothing to scale: a silent set would play silence while the status says it is ready.
    if (level == -std::numeric_limits<double>::infinity())
    {
        result = failure (codeInvalidFormat, "Data.IR is silent: every impulse response is zero");
        return;
    }

    const auto reference = builtInDiffuseFieldLevelDb();
    if (! std::isfinite (reference) || ! std::isfinite (level) || std::abs (level - reference) <= SofaLoader::maxLevelOffsetDb)
        return;

    // The responses are floats: a set so quiet that its gain is no float cannot be brought to a head's level, and
    // multiplying its zeros by an infinite gain would make them NaN.
    const auto gainDb = reference - level;
    const auto gain = (float) std::pow (10.0, gainDb / 20.0);
    if (! std::isfinite (gain))
    {
        result = failure (codeInvalidFormat, "Data.IR is too quiet to bring to a head's level");
        return;
    }
    for (auto& m : set.measurements)
        for (auto* ir : { &m.irLeft, &m.irRight })
            for (auto& x : *ir)
                x *= gain;
    if (! allResponsesFinite (set))
    {
        result = failure (codeInvalidFormat, "Data.IR overflows when brought to a head's level");
        return;
    }
    result.levelScaledByDb = gainDb;
}

// Taps far below the other ear's can underflow to zero in the resampling or in the level scaling (a gain that brings
// a loud ear to a head's level), leaving an ear that the file did give sound silent after all.
const char* earWithoutSound (const HrtfDataset& set) noexcept
{
    bool left = false, right = false;
    for (const auto& m : set.measurements)
    {
        left = left || ! allZero (m.irLeft.data(), m.irLeft.size());
        right = right || ! allZero (m.irRight.data(), m.irRight.size());
        if (left && right)
            return nullptr;
    }
    return left ? "right" : "left";
}

enum class LevelGuard
{
    applied,
    skipped
};

HrtfLoadResult finishParsed (MysofaPtr sofa, std::string sourceName, double targetSampleRate, LevelGuard levelGuard,
                             const SofaLoadWait& wait)
{
    if (! isValidTargetRate (targetSampleRate))
        return failure (codeInvalidFormat, "invalid target sample rate");

    auto result = buildDatasetGuarded (std::move (sofa), std::move (sourceName), targetSampleRate, wait);
    if (result.dataset != nullptr && levelGuard == LevelGuard::applied)
        bringToAHeadsLevel (result);
    if (result.dataset != nullptr)
        if (const auto* ear = earWithoutSound (*result.dataset))
            result = failure (codeInvalidFormat, std::string ("Data.IR is too quiet in the ") + ear +
                                                     " ear: its responses vanish when resampled or brought to a head's level");
    return result;
}

/** What refuses a block before it is parsed; a result without an error code when nothing does. */
HrtfLoadResult checkBlock (const char* data, size_t size, double targetSampleRate)
{
    if (data == nullptr || size == 0)
        return failure (codeReadError, "SOFA memory block is empty");

    if (! isValidTargetRate (targetSampleRate))
        return failure (codeInvalidFormat, "invalid target sample rate");

    if ((uint64_t) size > (uint64_t) SofaLoader::maxSofaBytes)
        return failure (codeNoMemory, sizeLimitMessage ((double) size));

    if (auto message = cutShortBlockMessage (data, size); ! message.empty())
        return failure (codeInvalidFormat, std::move (message));
    return {};
}

/** A file whose parse hung earlier in this process, refused with what that parse was given up with. */
HrtfLoadResult knownDamaged (uint64_t size, uint64_t hash, const SofaLoadWait& wait)
{
    auto message = SofaParseLedger::instance().damagedMessage (size, hash, wait.parseCpuMs);
    return message.empty() ? HrtfLoadResult() : failure (codeReadError, std::move (message));
}

HrtfLoadResult parseBlock (ParseInput input, std::string sourceName, double targetSampleRate, LevelGuard levelGuard,
                           const SofaLoadWait& wait)
{
    if (auto refused = checkBlock (input.data, input.size, targetSampleRate); refused.errorCode != 0)
        return refused;

    auto run = std::make_shared<ParseRun>();
    run->input = std::move (input);
    MysofaPtr sofa;
    if (auto refused = parseWithin (run, wait, sofa); sofa == nullptr)
        return refused;
    // The bytes are done with once the parse has ended: they go back to the budget before the set is built.
    run.reset();

    return finishParsed (std::move (sofa), std::move (sourceName), targetSampleRate, levelGuard, wait);
}

// The embedded set is the level every other set is compared with: it goes without the guard.
HrtfLoadResult loadBuiltInBlock (double targetSampleRate, const SofaLoadWait& wait)
{
    ParseInput input;
    input.data = ArvBuiltInHrtf::MIT_KEMAR_normal_pinna_diffuse_field_sofa;
    input.size = (size_t) ArvBuiltInHrtf::MIT_KEMAR_normal_pinna_diffuse_field_sofaSize;
    return parseBlock (std::move (input), SofaLoader::builtInSourceName, targetSampleRate, LevelGuard::skipped, wait);
}

double builtInDiffuseFieldLevelDb()
{
    // The embedded set never changes: its level is read once, at the rate it was prepared for. Its parse always ends
    // (it is this build's own file), so it waits for it however busy the machine: given up, the level guard would
    // stay off for the rest of the process.
    static const double level = []
    {
        SofaLoadWait unbounded;
        unbounded.parseCpuMs = -1;
        unbounded.parseWallMs = -1;
        const auto builtIn = loadBuiltInBlock (referenceLevelRate, unbounded);
        return builtIn.dataset != nullptr ? diffuseFieldLevelDb (*builtIn.dataset) : -std::numeric_limits<double>::infinity();
    }();
    return level;
}

/** Hands out a load's bytes in order, a piece at a time: from a file through JUCE, or from a block in memory. A piece
    is written to `into` where it has to be copied to be read (a file), and its address returned; null when the bytes
    cannot be had. */
using PieceReader = std::function<const char*(char* into, size_t count)>;

PieceReader fileReader (const juce::File& file)
{
    auto stream = std::make_shared<juce::FileInputStream> (file);
    return [stream] (char* into, size_t count) -> const char*
    {
        if (! stream->openedOk())
            return nullptr;
        for (size_t got = 0; got < count;)
        {
            const auto n = stream->read (into + got, (int) (count - got));
            if (n <= 0)
                return nullptr;
            got += (size_t) n;
        }
        return into;
    };
}

PieceReader blockReader (const char* block)
{
    auto offset = std::make_shared<size_t> (0);
    return [block, offset] (char*, size_t count)
    {
        const auto* piece = block + *offset;
        *offset += count;
        return piece;
    };
}

/** All `size` bytes, a piece at a time, into `into` (when not null) and through `use` (when set), asking between the
    pieces whether the load is still wanted. */
HrtfLoadResult inPieces (const PieceReader& read, size_t size, const SofaLoadWait& wait, char* into,
                         const std::function<void (const char*, size_t)>& use)
{
    std::vector<char> scratch (into == nullptr ? std::min (readPieceBytes, size) : 0);
    for (size_t done = 0; done < size;)
    {
        if (! goOn (wait, SofaLoadPhase::reading))
            return notWanted();
        const auto count = std::min (readPieceBytes, size - done);
        auto* target = into != nullptr ? into + done : scratch.data();
        const auto* piece = read (target, count);
        // Short of the size the file had a moment ago: a read error, or a file being written meanwhile.
        if (piece == nullptr)
            return failure (codeReadError, "failed to read SOFA file");
        if (into != nullptr && piece != target)
            std::memcpy (target, piece, count);
        if (use)
            use (piece, count);
        done += count;
    }
    return {};
}

/** The parse's own copy of a load's bytes, taken from its share of the budget. A file that hung a parse before is told
    by its size and a hash of its bytes, read first, only where its size matches one. */
HrtfLoadResult takeBytes (const std::function<PieceReader()>& open, size_t size, const SofaLoadWait& wait, ParseInput& input)
{
    if (SofaParseLedger::instance().knowsDamagedFileOfSize (size))
    {
        ContentHash hash;
        if (auto refused = inPieces (open(), size, wait, nullptr, [&hash] (const char* piece, size_t count) { hash.add (piece, count); });
            refused.errorCode != 0)
            return refused;
        if (auto refused = knownDamaged (size, hash.value(), wait); refused.errorCode != 0)
            return refused;
    }

    if (auto refused = holdBytes ((int64_t) size, input.held); refused.errorCode != 0)
        return refused;
    // Left uninitialised: its pages are first touched as the pieces arrive, not all at once before the first (which
    // on some systems takes a second for a few hundred megabytes).
    std::shared_ptr<char[]> bytes (new (std::nothrow) char[size]);
    if (bytes == nullptr)
        return libraryFailure (codeNoMemory);
    if (auto refused = inPieces (open(), size, wait, bytes.get(), {}); refused.errorCode != 0)
        return refused;
    input.data = bytes.get();
    input.size = size;
    input.bytes = std::move (bytes);
    return {};
}

} // namespace

int SofaLoader::responseTapLimit (double sampleRate) noexcept
{
    const auto head = std::isfinite (sampleRate) && sampleRate > 0.0 ? std::ceil (headResponseSeconds * sampleRate) : 0.0;
    return (int) std::max ((double) maxResponseTaps, std::min (head, 1.0e9));
}

HrtfLoadResult SofaLoader::load (const juce::File& file, double targetSampleRate) { return load (file, targetSampleRate, {}); }

HrtfLoadResult SofaLoader::load (const juce::File& file, double targetSampleRate, const SofaLoadWait& wait)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty() || ! file.existsAsFile())
        return failure (codeReadError, "SOFA file does not exist: " + path.toStdString());

    const auto size = file.getSize();
    if (size > maxSofaBytes)
        return failure (codeNoMemory, sizeLimitMessage ((double) size));

    // The whole file, read through JUCE: libmysofa's own file reader opens names with the C library, which on Windows
    // reads them in the ANSI code page and cannot open a set under a user folder with an accented or non-Latin name.
    // Sized before it is opened: a named pipe in place of a file has no size, and opening it would wait for a writer.
    if (size <= 0)
        return failure (codeReadError, "failed to read SOFA file");
    // The parse gets the bytes to keep: a parse given up goes on with them after this load has returned.
    ParseInput input;
    try
    {
        if (auto refused = takeBytes ([&file] { return fileReader (file); }, (size_t) size, wait, input); refused.errorCode != 0)
            return refused;
    }
    catch (const std::bad_alloc&)
    {
        return libraryFailure (codeNoMemory);
    }
    return parseBlock (std::move (input), path.toStdString(), targetSampleRate, LevelGuard::applied, wait);
}

HrtfLoadResult SofaLoader::loadFromMemory (const void* data, size_t size, std::string sourceName, double targetSampleRate,
                                           const SofaLoadWait& wait)
{
    const auto* bytes = static_cast<const char*> (data);
    if (auto refused = checkBlock (bytes, size, targetSampleRate); refused.errorCode != 0)
        return refused;
    // A copy for the parse, which may outlive the caller's block.
    ParseInput input;
    try
    {
        if (auto refused = takeBytes ([bytes] { return blockReader (bytes); }, size, wait, input); refused.errorCode != 0)
            return refused;
    }
    catch (const std::bad_alloc&)
    {
        return libraryFailure (codeNoMemory);
    }
    return parseBlock (std::move (input), std::move (sourceName), targetSampleRate, LevelGuard::applied, wait);
}

HrtfLoadResult SofaLoader::loadParsed (MYSOFA_HRTF* parsed, std::string sourceName, double targetSampleRate)
{
    return finishParsed (MysofaPtr (parsed), std::move (sourceName), targetSampleRate, LevelGuard::applied, {});
}

int SofaLoader::parsesRunning() noexcept { return runningParses.load(); }

int64_t SofaLoader::parseBytesHeld() { return SofaParseLedger::instance().bytesHeld(); }

HrtfLoadResult SofaLoader::loadBuiltIn (double targetSampleRate, const SofaLoadWait& wait)
{
    return loadBuiltInBlock (targetSampleRate, wait);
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

// SOFA sets at the level libmysofa hands them to the HRTF loader: the parsed object (dimensions, rates, positions,
// impulse responses, delays, attributes) is built from the input bytes, past libmysofa's file parser (which the sofa
// target fuzzes), and goes through everything a parsed file goes through (arv::SofaLoader::loadParsed): libmysofa's
// check, the loader's checks, resampling, the conversion into a data set and the level guard.
//
// The bytes are laid out so that one mutation changes one meaningful thing: a set's whole level is one scale byte,
// a delay's sign one byte, a rate one index. Reading past the end gives zeros.
//
//   byte 0   flags: bits 0-1 Data.Delay (none, I x R, M x R, a single value), bit 2 Cartesian positions, bit 3 taps as
//            raw floats, bit 4 positions and delays as raw floats, bit 5 Data.IR one value short, bit 6 Data.SamplingRate
//            with two values, bit 7 the attributes of byte 1
//   byte 1   attributes: bit 0 another convention, bit 1 another data type, bits 2-3 the room type, bits 4-5 the source
//            positions' units (the usual ones; radians, or metres spelt "meter"; units the loader refuses; none)
//   byte 2   M (0 .. 32)           byte 3   N (0 .. 64)
//   byte 4   file rate (fileRates; beyond them a raw float after byte 7), byte 5 its offset in 1/8 Hz (signed)
//   byte 6   session rate (sessionRates)
//   byte 7   the taps' scale, signed: a tap is its byte / 128 x 2^(2 x byte 7), the power kept within -142 .. 127, so
//            that a quarter of the values each give taps at the top of the float range and among its smallest (still
//            above 0, 2^-149)
//   then     M positions (3 x int16: azimuth in 360/32768 degree, elevation in 180/32768 degree, distance in
//            centimetres, or x, y, z in centimetres; or 3 raw floats), M x 2 x N taps (int8 or raw float), the delays
//            (int16 in 1/8 samples, or raw floats)

#include "FuzzSupport.h"
#include "engine/SofaLoader.h"

#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr double fileRates[] = { 48000.0, 44100.0, 96000.0, 88200.0, 192000.0, 176400.0, 384000.0, 768000.0,
                                 8000.0,  22050.0, 32000.0, 11025.0, 16000.0,  352800.0, 705600.0, 0.0 };
constexpr double sessionRates[] = { 48000.0, 44100.0, 96000.0, 88200.0,  192000.0, 176400.0, 384000.0, 8000.0,
                                    22050.0, 32000.0, 64000.0, 352800.0, 7999.9,   384000.1, 48000.4,  44100.25 };
constexpr int fileRateCount = (int) (sizeof (fileRates) / sizeof (fileRates[0]));
constexpr int sessionRateCount = (int) (sizeof (sessionRates) / sizeof (sessionRates[0]));

enum Flags : std::uint8_t
{
    delayShapeBits = 3,
    cartesianPositions = 4,
    rawTaps = 8,
    rawPositionsAndDelays = 16,
    shortDataIR = 32,
    twoSamplingRates = 64,
    attributesFromInput = 128
};

class InputReader
{
public:
    InputReader (const std::uint8_t* d, std::size_t s)
        : data (d)
        , size (s)
    {
    }

    std::uint8_t byte() { return at < size ? data[at++] : 0; }

    std::int16_t int16()
    {
        const auto low = byte();
        return (std::int16_t) (std::uint16_t) (low | (byte() << 8));
    }

    float rawFloat()
    {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= (std::uint32_t) byte() << (8 * i);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// libmysofa frees what it is given with free(): everything here comes from malloc.
char* copyOf (const char* text)
{
    const auto length = std::strlen (text) + 1;
    auto* copy = static_cast<char*> (std::malloc (length));
    std::memcpy (copy, text, length);
    return copy;
}

void addAttribute (MYSOFA_ATTRIBUTE*& list, const char* name, const char* value)
{
    auto* attribute = static_cast<MYSOFA_ATTRIBUTE*> (std::calloc (1, sizeof (MYSOFA_ATTRIBUTE)));
    attribute->name = copyOf (name);
    attribute->value = copyOf (value);
    attribute->next = list;
    list = attribute;
}

void fill (MYSOFA_ARRAY& array, unsigned count)
{
    array.values = static_cast<float*> (std::calloc (count > 0 ? count : 1, sizeof (float)));
    array.elements = count;
}

MYSOFA_HRTF* parsedSet (InputReader& in, double& sessionRate)
{
    const auto flags = in.byte();
    const auto attributes = in.byte();
    const unsigned M = in.byte() % 33u;
    const unsigned N = in.byte() % 65u;
    const auto fileRateIndex = in.byte();
    const auto fileRateOffset = (std::int8_t) in.byte();
    sessionRate = sessionRates[in.byte() % sessionRateCount];
    const int exponent = std::clamp (2 * (std::int8_t) in.byte(), -142, 127);

    auto* sofa = static_cast<MYSOFA_HRTF*> (std::calloc (1, sizeof (MYSOFA_HRTF)));
    sofa->I = 1;
    sofa->C = 3;
    sofa->R = 2;
    sofa->E = 1;
    sofa->M = M;
    sofa->N = N;

    const bool otherAttributes = (flags & attributesFromInput) != 0;
    static const char* const roomTypes[] = { "free field", "reverberant", "shoebox", "concert hall" };
    addAttribute (sofa->attributes, "Conventions", "SOFA");
    addAttribute (sofa->attributes, "SOFAConventions", otherAttributes && (attributes & 1) ? "GeneralFIR" : "SimpleFreeFieldHRIR");
    addAttribute (sofa->attributes, "DataType", otherAttributes && (attributes & 2) ? "TF" : "FIR");
    addAttribute (sofa->attributes, "RoomType", roomTypes[otherAttributes ? (attributes >> 2) & 3 : 0]);

    fill (sofa->ListenerPosition, 3);
    addAttribute (sofa->ListenerPosition.attributes, "DIMENSION_LIST", "I,C");
    fill (sofa->EmitterPosition, 3);
    addAttribute (sofa->EmitterPosition.attributes, "DIMENSION_LIST", "E,C,I");
    fill (sofa->ReceiverPosition, 6);
    sofa->ReceiverPosition.values[1] = 0.09f; // the left ear at +y
    sofa->ReceiverPosition.values[4] = -0.09f;
    addAttribute (sofa->ReceiverPosition.attributes, "DIMENSION_LIST", "R,C,I");
    addAttribute (sofa->ReceiverPosition.attributes, "Type", "cartesian");

    fill (sofa->DataSamplingRate, (flags & twoSamplingRates) != 0 ? 2 : 1);
    addAttribute (sofa->DataSamplingRate.attributes, "DIMENSION_LIST", "I");
    const float fileRate = fileRateIndex < fileRateCount ? (float) (fileRates[fileRateIndex] + fileRateOffset / 8.0) : in.rawFloat();
    for (unsigned i = 0; i < sofa->DataSamplingRate.elements; ++i)
        sofa->DataSamplingRate.values[i] = fileRate;

    const bool rawValues = (flags & rawPositionsAndDelays) != 0;
    const bool cartesian = (flags & cartesianPositions) != 0;
    fill (sofa->SourcePosition, M * 3);
    addAttribute (sofa->SourcePosition.attributes, "DIMENSION_LIST", "M,C");
    addAttribute (sofa->SourcePosition.attributes, "Type", cartesian ? "cartesian" : "spherical");
    static const char* const sphericalUnits[] = { "degree, degree, metre", "radian, radian, metre", "degree, degree, centimetre", nullptr };
    static const char* const cartesianUnits[] = { "metre", "meter", "millimetre", nullptr };
    if (const auto* units = (cartesian ? cartesianUnits : sphericalUnits)[otherAttributes ? (attributes >> 4) & 3 : 0])
        addAttribute (sofa->SourcePosition.attributes, "Units", units);
    for (unsigned m = 0; m < M; ++m)
        for (unsigned c = 0; c < 3; ++c)
        {
            const double unit = cartesian || c == 2 ? 0.01 : (c == 0 ? 360.0 : 180.0) / 32768.0;
            sofa->SourcePosition.values[m * 3 + c] = rawValues ? in.rawFloat() : (float) (in.int16() * unit);
        }

    const unsigned taps = M * 2 * N;
    fill (sofa->DataIR, taps);
    if ((flags & shortDataIR) != 0 && taps > 0)
        --sofa->DataIR.elements;
    addAttribute (sofa->DataIR.attributes, "DIMENSION_LIST", "M,R,N");
    const double scale = std::ldexp (1.0 / 128.0, exponent);
    for (unsigned i = 0; i < taps; ++i)
        sofa->DataIR.values[i] = (flags & rawTaps) != 0 ? in.rawFloat() : (float) ((std::int8_t) in.byte() * scale);

    const int delayShape = flags & delayShapeBits;
    if (delayShape != 0)
    {
        const unsigned count = delayShape == 1 ? 2 : delayShape == 2 ? M * 2 : 1;
        fill (sofa->DataDelay, count);
        addAttribute (sofa->DataDelay.attributes, "DIMENSION_LIST", delayShape == 2 ? "M,R" : "I,R");
        for (unsigned i = 0; i < count; ++i)
            sofa->DataDelay.values[i] = rawValues ? in.rawFloat() : (float) (in.int16() / 8.0);
    }
    return sofa;
}

// A set written the way parsedSet reads it, for the seeds.
struct SeedSet
{
    std::uint8_t flags = 1; // one delay pair for all measurements
    std::uint8_t M = 1, N = 8, fileRate = 0, sessionRate = 0, scale = 0;
    std::int8_t fileRateOffset = 0;                                     // 1/8 Hz
    std::vector<std::array<double, 3>> positions { { 0.0, 0.0, 1.2 } }; // degrees, degrees, metres, or x, y, z in metres
    std::vector<std::int8_t> taps;                                      // M x 2 x N
    std::vector<double> delays { 10.0, 14.0 };                          // samples

    arvfuzz::Bytes bytes() const
    {
        arvfuzz::Bytes out { flags, 0, M, N, fileRate, (std::uint8_t) fileRateOffset, sessionRate, scale };
        const auto int16 = [&out] (double v)
        {
            const auto value = (std::uint16_t) (std::int16_t) std::lround (v);
            out.push_back ((std::uint8_t) (value & 0xff));
            out.push_back ((std::uint8_t) (value >> 8));
        };
        const bool cartesian = (flags & cartesianPositions) != 0;
        for (const auto& p : positions)
        {
            int16 (cartesian ? p[0] * 100.0 : p[0] * 32768.0 / 360.0);
            int16 (cartesian ? p[1] * 100.0 : p[1] * 32768.0 / 180.0);
            int16 (p[2] * 100.0);
        }
        for (const auto tap : taps)
            out.push_back ((std::uint8_t) tap);
        for (const auto delay : delays)
            int16 (delay * 8.0);
        return out;
    }
};

const std::vector<arvfuzz::Bytes>& seeds()
{
    static const auto inputs = []
    {
        std::vector<arvfuzz::Bytes> out;

        // One direction, a pulse in each ear, one delay pair: at the file's rate, and resampled.
        SeedSet one;
        for (int ear = 0; ear < 2; ++ear)
            for (int n = 0; n < one.N; ++n)
                one.taps.push_back ((std::int8_t) (n == 2 ? (ear == 0 ? 100 : 60) : n == 3 ? -20 : 0));
        out.push_back (one.bytes());
        one.sessionRate = 1; // 44.1 kHz
        out.push_back (one.bytes());

        // Directions round the head at 192 kHz for a 48 kHz session, each with its own delays and a lead-in before the
        // sound, at a level far above a head's (which the guard scales).
        SeedSet ring;
        ring.flags = 2;
        ring.M = 12;
        ring.N = 32;
        ring.fileRate = 4;
        ring.scale = 3; // x 64
        ring.positions.clear();
        ring.delays.clear();
        for (int m = 0; m < ring.M; ++m)
        {
            ring.positions.push_back ({ m * 30.0, m % 3 == 0 ? 30.0 : -10.0, 1.5 });
            for (int ear = 0; ear < 2; ++ear)
            {
                for (int n = 0; n < ring.N; ++n)
                    ring.taps.push_back ((std::int8_t) (n >= 6 + m % 4 && n < 12 + m % 4 ? (ear == 0 ? 90 - 5 * m : 30 + 5 * m) : 0));
                ring.delays.push_back (4.0 + m + 3.0 * ear);
            }
        }
        out.push_back (ring.bytes());

        // A short measurement at 768 kHz, the fastest rate a file may have, for a 44.1 kHz session: resampled by 1 / 17.4.
        SeedSet fast;
        fast.N = 16;
        fast.fileRate = 7;
        fast.sessionRate = 1;
        fast.delays = { 40.0, 75.0 };
        for (int ear = 0; ear < 2; ++ear)
            for (int n = 0; n < fast.N; ++n)
                fast.taps.push_back ((std::int8_t) (n >= 4 && n < 12 ? (ear == 0 ? 1 : -1) * (100 - 12 * (n - 4)) : 0));
        out.push_back (fast.bytes());

        // A Cartesian position without delays, in a file a quarter hertz off the session's rate.
        SeedSet cartesian = one;
        cartesian.flags = cartesianPositions;
        cartesian.positions = { { 0.0, 1.0, 0.2 } };
        cartesian.sessionRate = 0;
        cartesian.fileRateOffset = 2;
        cartesian.delays.clear();
        out.push_back (cartesian.bytes());
        return out;
    }();
    return inputs;
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    arvfuzz::initialiseJuce();
    arvfuzz::writeSeedsIfAsked (*argc, *argv, seeds);
    arvfuzz::builtInSetLevelDb();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    InputReader in (data, size);
    double sessionRate = 0.0;
    auto* parsed = parsedSet (in, sessionRate);
    const unsigned measurements = parsed->M;
    const auto result = arv::SofaLoader::loadParsed (parsed, "fuzz", sessionRate);

    if (result.dataset == nullptr)
    {
        if (result.errorCode == 0 || result.errorMessage.empty())
            arvfuzz::fail ("a failed load without a code or a message");
        return 0;
    }

    // A set that loads goes to the audio thread: every number in it must be usable there, at the session's rate, and
    // every measurement the parse gave is in it, and in its direction index.
    const auto& set = *result.dataset;
    arvfuzz::checkLoadedSet (set, sessionRate);
    if (set.measurements.size() != measurements)
        arvfuzz::fail ("a loaded set without every measurement");
    if (set.tree.nodes.size() != set.measurements.size())
        arvfuzz::fail ("the direction index does not hold every measurement");
    return 0;
}

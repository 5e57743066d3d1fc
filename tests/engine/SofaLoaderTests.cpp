#include "engine/HrirFilterSet.h"
#include "engine/HrirOnset.h"
#include "engine/SofaLoader.h"
#include "hrtf-prep/SofaFile.h"
#include "support/MysofaPathLoads.h"
#include "support/SofaFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include <dlfcn.h>
#include <sys/stat.h>

using namespace arv;
using namespace arv::test;

namespace
{
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

SofaFixture fixtureAt (std::vector<std::array<double, 3>> positions)
{
    SofaFixture f;
    f.sourcePositions = std::move (positions);
    return f;
}

void expectFailure (const HrtfLoadResult& r, int code, const std::string& message)
{
    EXPECT_EQ (r.dataset, nullptr);
    EXPECT_EQ (r.errorCode, code);
    EXPECT_EQ (r.errorMessage, message);
}

// A copy, so that the data set outlives the result it came in.
HrtfDataset expectDataset (const HrtfLoadResult& r)
{
    EXPECT_EQ (r.errorCode, 0) << r.errorMessage;
    EXPECT_EQ (r.errorMessage, "");
    if (r.dataset == nullptr)
        throw std::runtime_error ("no data set: " + r.errorMessage);
    return *r.dataset;
}

juce::MemoryBlock builtInFileBytes()
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (juce::File (ARV_BUILTIN_SOFA_PATH).loadFileAsData (bytes));
    return bytes;
}

juce::MemoryBlock fileBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
    return bytes;
}

uint64_t readLittleEndian (const juce::MemoryBlock& bytes, size_t at, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | (uint8_t) bytes[at + (size_t) i];
    return value;
}

void writeLittleEndian (juce::MemoryBlock& bytes, size_t at, int count, uint64_t value)
{
    for (int i = 0; i < count; ++i, value >>= 8)
        bytes[at + (size_t) i] = (char) (value & 0xff);
}

// Where the address of the first object-header continuation message of the root group lies in a file the netCDF-4
// library wrote (HDF5 superblock version 2 with 8-byte addresses; the root object header in version 2 layout).
size_t rootContinuationAddressAt (const juce::MemoryBlock& file)
{
    EXPECT_EQ ((int) (uint8_t) file[8], 2) << "superblock version";
    EXPECT_EQ ((int) (uint8_t) file[9], 8) << "address size";
    auto at = (size_t) readLittleEndian (file, 12 + 3 * 8, 8);
    EXPECT_EQ (std::string (static_cast<const char*> (file.getData()) + at, 4), "OHDR");
    const auto flags = (uint8_t) file[at + 5];
    at += 6 + ((flags & 0x20) != 0 ? 16 : 0);
    const int chunkSizeBytes = 1 << (flags & 3);
    const auto end = at + chunkSizeBytes + (size_t) readLittleEndian (file, at, chunkSizeBytes);
    at += (size_t) chunkSizeBytes;
    while (at + 4 <= end)
    {
        const auto type = (uint8_t) file[at];
        const auto size = (size_t) readLittleEndian (file, at + 1, 2);
        at += 4 + ((flags & 0x04) != 0 ? 2 : 0);
        if (type == 0x10)
            return at;
        at += size;
    }
    ADD_FAILURE() << "no continuation message in the root object header";
    return 0;
}

int peakIndex (const std::vector<float>& v)
{
    return (int) std::distance (v.begin(),
                                std::max_element (v.begin(), v.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
}
} // namespace

TEST (SofaErrorText, GivesTheTextOfEveryCode)
{
    const std::vector<std::pair<int, std::string>> table {
        { 0, "OK" },
        { -1, "libmysofa internal error" },
        { 10000, "invalid SOFA format" },
        { 10001, "unsupported SOFA/HDF5 format" },
        { 10002, "not enough memory while loading SOFA" },
        { 10003, "SOFA file read error" },
        { 10004, "invalid SOFA attributes" },
        { 10005, "invalid SOFA dimensions" },
        { 10006, "invalid SOFA dimension list" },
        { 10007, "unsupported coordinate type" },
        { 10008, "unsupported emitter dimensions" },
        { 10009, "unsupported Data.Delay dimensions" },
        { 10010, "per-measurement sample rates are unsupported" },
        { 10011, "unsupported receiver dimensions" },
        { 10012, "receiver positions must be Cartesian" },
        { 10013, "invalid left/right receiver positions" },
        { 10014, "SourcePosition must use M,C dimensions" },
        { 12345, "unknown libmysofa error 12345" },
        { -7, "unknown libmysofa error -7" },
        { 10015, "unknown libmysofa error 10015" },
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ (sofaErrorText (code), text) << code;
}

TEST (SofaLoader, ReportsMissingEmptyAndUnreadablePaths)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    const auto missing = dir.directory().getChildFile ("missing.sofa");
    expectFailure (loader.load (missing, 48000.0), 10003, "SOFA file does not exist: " + missing.getFullPathName().toStdString());
    expectFailure (loader.load (dir.directory(), 48000.0), 10003,
                   "SOFA file does not exist: " + dir.directory().getFullPathName().toStdString());
    expectFailure (loader.load (juce::File(), 48000.0), 10003, "SOFA file does not exist: ");

    const auto empty = dir.directory().getChildFile ("empty.sofa");
    ASSERT_TRUE (empty.create());
    expectFailure (loader.load (empty, 48000.0), 10003, "failed to read SOFA file");

    // A named pipe where the file was: nothing to read, and no writer to wait for.
    const auto pipe = dir.directory().getChildFile ("pipe.sofa");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    expectFailure (loader.load (pipe, 48000.0), 10003, "failed to read SOFA file");

    // A file the process may not read (where permissions bind: not for root).
    const auto locked = dir.write ("locked.sofa", SofaFixture {});
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0), 0);
    if (juce::FileInputStream (locked).openedOk())
        std::cout << "  Running as a user that reads any file: the locked file is not tried\n";
    else
        expectFailure (loader.load (locked, 48000.0), 10003, "failed to read SOFA file");

    expectFailure (loader.loadFromMemory (nullptr, 100, "x", 48000.0), 10003, "SOFA memory block is empty");
    const char byte = 0;
    expectFailure (loader.loadFromMemory (&byte, 0, "x", 48000.0), 10003, "SOFA memory block is empty");
}

TEST (SofaLoader, SaysWhatIsWrongWithAFile)
{
    // Each refusal in words a user can act on: a size limit named, a damaged file called damaged, a value too large for
    // a float called out of range (libmysofa hands over floats, so 1e300 arrives as infinity), and a small file whose
    // responses grow too long once resampled (24 kB: three directions of half a million taps at 8 kHz, mostly zeros,
    // for a 384 kHz session) told as such instead of "not enough memory".
    SofaFixtureDirectory dir;
    SofaLoader loader;

    const auto sparseTaps = [] (SofaFixture f, int taps, double fileRate)
    {
        f.samples = taps;
        f.sampleRate = fileRate;
        f.compressed = true;
        f.ir.assign ((size_t) f.measurementCount() * 2 * (size_t) taps, 0.0);
        for (size_t i = 3; i < f.ir.size(); i += (size_t) taps)
            f.ir[i] = 0.5;
        return f;
    };
    std::vector<std::array<double, 3>> manyDirections;
    for (int m = 0; m < 16500; ++m)
        manyDirections.push_back ({ (double) (m % 360), -60.0 + 2.5 * (m / 360), 1.2 });
    const auto bent = [] (std::function<void (SofaFixture&)> bend)
    {
        auto f = SofaFixture::sphere (1.0);
        bend (f);
        return f;
    };

    // A file of 600 MiB whose disk blocks were never written.
    const auto huge = dir.directory().getChildFile ("huge.sofa");
    ASSERT_TRUE (huge.create());
    std::filesystem::resize_file (huge.getFullPathName().toStdString(), 600u * 1024u * 1024u);
    const auto plain = fileBytes (dir.write ("plain.sofa", SofaFixture {}));
    auto continuationPastEnd = plain;
    writeLittleEndian (continuationPastEnd, rootContinuationAddressAt (plain), 8, plain.getSize() + 4096);
    const auto damaged = dir.directory().getChildFile ("damaged.sofa");
    ASSERT_TRUE (damaged.replaceWithData (continuationPastEnd.getData(), continuationPastEnd.getSize()));

    struct Case
    {
        std::string name;
        std::function<HrtfLoadResult()> load;
        int code;
        std::string message;
    };
    const auto fromFile = [&] (juce::File file, double rate) { return [&loader, file, rate] { return loader.load (file, rate); }; };
    const auto written = [&] (const std::string& name, const SofaFixture& f, double rate) { return fromFile (dir.write (name, f), rate); };
    const std::string outOfRange = " holds a value out of range (beyond what a float holds)";
    const std::vector<Case> cases {
        { "a file over the size limit", fromFile (huge, 48000.0), 10002, "SOFA file is larger than the 512 MiB limit: it holds 600 MiB" },
        { "a block over the size limit",
          [&loader]
          {
              // Checked before the block is read: a small block with a huge size is never touched.
              static const char small[16] {};
              return loader.loadFromMemory (small, (size_t) SofaLoader::maxSofaBytes + 1, "x", 48000.0);
          },
          10002, "SOFA file is larger than the 512 MiB limit: it holds 512.1 MiB" },
        { "a small file whose responses grow too long when resampled",
          written ("long8k.sofa", sparseTaps (fixtureAt ({ { 0, 0, 1 }, { 120, 0, 1 }, { 240, 0, 1 } }), 500000, 8000.0), 384000.0), 10000,
          "impulse responses are 24000000 taps long at the session's rate, over the limit of 4608 taps, a head's 12 ms at this rate "
          "(responses this long are a room's rather than a head's)" },
        { "a set too large at the session's rate", written ("many8k.sofa", sparseTaps (fixtureAt (manyDirections), 85, 8000.0), 384000.0),
          10002, "SOFA set is too large at the session's rate: its responses would take 513.7 MiB, over the 512 MiB limit" },
        { "a damaged file that the bounded seek stops", fromFile (damaged, 48000.0), 10000,
          "SOFA file is damaged: it points outside its own data" },
        { "a tap beyond the float range", written ("hugeTap.sofa", bent ([] (SofaFixture& f) { f.ir[40] = 1.0e300; }), 48000.0), 10000,
          "Data.IR" + outOfRange },
        { "a tap that is not a number", written ("nanTap.sofa", bent ([] (SofaFixture& f) { f.ir[40] = qnan; }), 48000.0), 10000,
          "Data.IR holds a value that is not a number" },
        { "a delay beyond the float range", written ("hugeDelay.sofa", bent ([] (SofaFixture& f) { f.delays[5] = -1.0e300; }), 44100.0),
          10000, "Data.Delay" + outOfRange },
        { "a distance beyond the float range",
          written ("hugeDistance.sofa", bent ([] (SofaFixture& f) { f.sourcePositions[7][2] = 1.0e300; }), 48000.0), 10000,
          "SourcePosition" + outOfRange },
        { "a rate beyond the float range", written ("hugeRate.sofa", bent ([] (SofaFixture& f) { f.sampleRate = 1.0e300; }), 48000.0),
          10010, "Data.SamplingRate must lie between 8000 and 768000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        expectFailure (c.load(), c.code, c.message);
    }
}

TEST (SofaLoader, AcceptsTargetRatesFrom8To384kHzOnly)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;
    const auto file = dir.write ("rate.sofa", SofaFixture {});
    const auto bytes = builtInFileBytes();

    for (const double rate : { 8000.0, 384000.0 })
    {
        const auto& set = expectDataset (loader.load (file, rate));
        EXPECT_DOUBLE_EQ (set.sampleRate, rate);
        EXPECT_EQ (set.irLength, (int) std::ceil (8.0 * rate / 48000.0));
    }
    for (const double rate : { 7999.9, 384000.1, 0.0, -48000.0, qnan, inf })
    {
        expectFailure (loader.load (file, rate), 10000, "invalid target sample rate");
        expectFailure (loader.loadFromMemory (bytes.getData(), bytes.getSize(), "x", rate), 10000, "invalid target sample rate");
    }
}

TEST (SofaLoader, PlaysAFileWithinHalfAHertzAsItIsAtTheSessionsRate)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    struct Case
    {
        double fileRate, sessionRate;
    };
    for (const auto& c : { Case { 48000.0, 48000.4 }, Case { 48000.25, 48000.0 }, Case { 44099.6, 44100.0 } })
    {
        SCOPED_TRACE (std::to_string (c.fileRate) + " Hz file for a " + std::to_string (c.sessionRate) + " Hz session");
        SofaFixture f;
        f.sampleRate = c.fileRate;
        f.delays = { 3.0, 5.0 };
        const auto& set = expectDataset (loader.load (dir.write ("rate.sofa", f), c.sessionRate));

        // Not resampled: the very taps of the file, which play at the session's rate, the rate the set now carries and
        // counts its delays in.
        EXPECT_EQ (set.sampleRate, c.sessionRate);
        EXPECT_EQ (set.irLength, 8);
        for (int n = 0; n < 8; ++n)
        {
            EXPECT_FLOAT_EQ (set.measurements[0].irLeft[(size_t) n], (float) SofaFixture::tapValue (0, 0, n));
            EXPECT_FLOAT_EQ (set.measurements[0].irRight[(size_t) n], (float) SofaFixture::tapValue (0, 1, n));
        }
        EXPECT_EQ (set.measurements[0].delayLeft, (float) (3.0 / c.sessionRate));
        EXPECT_EQ (set.measurements[0].delayRight, (float) (5.0 / c.sessionRate));
    }

    const auto& moved = expectDataset (loader.load (dir.write ("rate.sofa", SofaFixture {}), 48001.0));
    EXPECT_NEAR (moved.sampleRate, 48001.0, 1.0e-3);
    EXPECT_EQ (moved.irLength, 9);
}

TEST (SofaLoader, ResamplesImpulsesAndKeepsDelaysInSeconds)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    // One measurement, 64 taps, an impulse at tap 20 in both ears; delays 3 and 5 samples at 48 kHz.
    SofaFixture f;
    f.samples = 64;
    f.ir.assign (2 * 64, 0.0);
    f.ir[20] = 1.0;
    f.ir[64 + 20] = 0.5;
    f.delays = { 3.0, 5.0 };
    const auto file = dir.write ("impulse48k.sofa", f);

    const auto& set = expectDataset (loader.load (file, 44100.0));
    EXPECT_EQ (set.sampleRate, 44100.0);
    EXPECT_EQ (set.irLength, (int) std::ceil (64.0 * 44100.0 / 48000.0));
    const auto& m = set.measurements[0];
    ASSERT_EQ ((int) m.irLeft.size(), set.irLength);
    ASSERT_EQ ((int) m.irRight.size(), set.irLength);
    EXPECT_NEAR (m.delayLeft, 3.0 / 48000.0, 1.0e-7);
    EXPECT_NEAR (m.delayRight, 5.0 / 48000.0, 1.0e-7);

    // The impulse moves to 20 * 44.1 / 48 = 18.4 samples (plus the resampler's own alignment) and keeps its ear balance.
    EXPECT_NEAR (peakIndex (m.irLeft), 18.4, 1.5);
    EXPECT_EQ (peakIndex (m.irLeft), peakIndex (m.irRight));
    const float peakRatio = m.irRight[(size_t) peakIndex (m.irRight)] / m.irLeft[(size_t) peakIndex (m.irLeft)];
    EXPECT_NEAR (peakRatio, 0.5f, 1.0e-3f);

    // The other way round: a 44.1 kHz file for a 48 kHz host.
    f.sampleRate = 44100.0;
    const auto& up = expectDataset (loader.load (dir.write ("impulse441.sofa", f), 48000.0));
    EXPECT_EQ (up.irLength, (int) std::ceil (64.0 * 48000.0 / 44100.0));
    EXPECT_NEAR (up.measurements[0].delayLeft, 3.0 / 44100.0, 1.0e-7);
}

TEST (SofaLoader, ResampledResponsesKeepTheirGain)
{
    // A response sampled more densely holds the same sound in more taps: its taps sum to the same gain at 0 Hz, and its
    // diffuse-field level reads the same.
    SofaFixtureDirectory dir;
    SofaLoader loader;
    SofaFixture f;
    f.samples = 64;
    f.ir.assign (2 * 64, 0.0);
    for (int n = 10; n < 30; ++n)
    {
        f.ir[(size_t) n] = 0.05; // a short pulse: its spectrum lies well below every rate's band edge
        f.ir[(size_t) (64 + n)] = 0.025;
    }
    const auto file = dir.write ("pulse48k.sofa", f);
    const auto sum = [] (const std::vector<float>& v) { return std::accumulate (v.begin(), v.end(), 0.0); };
    const auto& at48k = expectDataset (loader.load (file, 48000.0));
    for (const double rate : { 44100.0, 88200.0, 96000.0, 192000.0 })
    {
        const auto& set = expectDataset (loader.load (file, rate));
        EXPECT_NEAR (20.0 * std::log10 (sum (set.measurements[0].irLeft) / sum (at48k.measurements[0].irLeft)), 0.0, 0.05) << rate;
        EXPECT_NEAR (20.0 * std::log10 (sum (set.measurements[0].irRight) / sum (at48k.measurements[0].irRight)), 0.0, 0.05) << rate;
        EXPECT_NEAR (diffuseFieldLevelDb (set), diffuseFieldLevelDb (at48k), 0.1) << rate;
    }
}

TEST (SofaLoader, ScalesASetFarFromAHeadsLevelToTheBuiltInSets)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;
    const auto builtIn = diffuseFieldLevelDb (expectDataset (loader.loadBuiltIn (48000.0)));
    ASSERT_TRUE (std::isfinite (builtIn));
    const auto unitLevel = diffuseFieldLevelDb (expectDataset (loader.load (dir.write ("unit.sofa", SofaFixture::sphere (1.0)), 48000.0)));

    struct Case
    {
        double offsetDb;
        double rate;
        bool scaled;
    };
    const Case cases[] = { { 58.0, 48000.0, true },  { 58.0, 44100.0, true },  { 20.5, 48000.0, true },
                           { 19.5, 48000.0, false }, { 0.0, 96000.0, false },  { -19.5, 48000.0, false },
                           { -20.5, 48000.0, true }, { -45.0, 48000.0, true }, { -45.0, 192000.0, true } };
    int index = 0;
    for (const auto& c : cases)
    {
        const auto name = "offset" + std::to_string (index++) + ".sofa";
        const auto fixture = SofaFixture::sphere (std::pow (10.0, (builtIn + c.offsetDb - unitLevel) / 20.0));
        const auto result = loader.load (dir.write (name, fixture), c.rate);
        const auto& set = expectDataset (result);
        const auto level = diffuseFieldLevelDb (set);
        if (c.scaled)
        {
            EXPECT_NEAR (level, builtIn, 0.1) << c.offsetDb << " dB at " << c.rate;
            EXPECT_NEAR (result.levelScaledByDb, -c.offsetDb, 0.1) << c.offsetDb << " dB at " << c.rate;
        }
        else
        {
            // Its own level, response by response.
            EXPECT_EQ (result.levelScaledByDb, 0.0) << c.offsetDb << " dB at " << c.rate;
            EXPECT_NEAR (level, builtIn + c.offsetDb, 0.1) << c.offsetDb << " dB at " << c.rate;
            if (c.rate == 48000.0)
                EXPECT_FLOAT_EQ (*std::max_element (set.measurements[3].irLeft.begin(), set.measurements[3].irLeft.end()),
                                 (float) *std::max_element (fixture.ir.begin() + 3 * 2 * 32, fixture.ir.begin() + 3 * 2 * 32 + 32))
                    << c.offsetDb;
        }
    }
}

TEST (SofaLoader, RefusesASetThatCannotReachAHeadsLevelWithFiniteResponses)
{
    // Finite files that today's scalings would turn into NaN or infinity, one that puts a sound at an ear before it
    // leaves the source, and one with nothing to play. Each is refused with its reason, at rates with and without
    // resampling; refused, the processor keeps playing the set it had.
    SofaFixtureDirectory dir;
    SofaLoader loader;

    const auto sphereWithOneTap = [] (double tap)
    {
        // 61 directions, every tap 0 but one in each ear: the set lies about 780 dB (1.2e-38) or more below a head's
        // level, beyond what a float gain can lift; multiplied by one, its zeros became NaN.
        auto f = SofaFixture::sphere (0.0);
        f.ir[(size_t) (5 * 2 * f.samples + 4)] = tap;
        f.ir[(size_t) (5 * 2 * f.samples + f.samples + 4)] = tap;
        return f;
    };
    const auto hugeAt768k = []
    {
        // A short pulse reaching 1.5e38, finite as stored; resampled to 44.1 kHz its gain correction (x 17.4) leaves
        // the float range.
        SofaFixture f;
        f.sampleRate = 768000.0;
        f.samples = 256;
        f.ir.assign (2 * 256, 0.0);
        for (int n = 0; n < 64; ++n)
            f.ir[(size_t) (100 + n)] = f.ir[(size_t) (256 + 100 + n)] = 1.5e38 * std::pow (std::sin (3.141592653589793 * n / 64.0), 2.0);
        return f;
    };
    const auto negativeDelay = []
    {
        auto f = SofaFixture::sphere (1.0);
        f.delays[2 * 7] = -10.0; // one ear of one measurement, 10 samples before the sound leaves
        return f;
    };

    struct Case
    {
        const char* name;
        SofaFixture fixture;
        std::vector<double> rates;
        std::string message;
    };
    const std::string tooQuiet = "Data.IR is too quiet to bring to a head's level";
    const std::vector<Case> cases {
        { "tinyNormalTap", sphereWithOneTap (1.2e-38), { 48000.0, 44100.0 }, tooQuiet },
        { "tinySubnormalTap", sphereWithOneTap (1.0e-40), { 48000.0, 96000.0 }, tooQuiet },
        { "hugeTapsAt768kHz", hugeAt768k(), { 44100.0 }, "Data.IR overflows when resampled to the session's rate" },
        { "negativeDelay", negativeDelay(), { 48000.0, 44100.0 }, "Data.Delay holds a negative onset delay" },
        { "silent", SofaFixture::sphere (0.0), { 48000.0, 44100.0 }, "Data.IR is silent: every impulse response is zero" },
    };
    for (const auto& c : cases)
    {
        const auto file = dir.write (std::string (c.name) + ".sofa", c.fixture);
        for (const double rate : c.rates)
        {
            SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (rate));
            expectFailure (loader.load (file, rate), 10000, c.message);
        }
    }

    // Just above the float gain's reach, a quiet set is still brought to a head's level, finite.
    const auto& lifted = expectDataset (loader.load (dir.write ("quiet.sofa", sphereWithOneTap (1.0e-30)), 48000.0));
    for (const auto& m : lifted.measurements)
        for (const auto* ir : { &m.irLeft, &m.irRight })
            for (const float x : *ir)
                ASSERT_TRUE (std::isfinite (x));
}

TEST (SofaLoader, TurnsSofaPositionsIntoEngineDirections)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    struct Case
    {
        double sofaAzimuth, sofaElevation, distance;
        float azimuth, elevation;
    };
    const std::vector<Case> cases {
        { 0.0, 0.0, 1.2, 0.0f, 0.0f },
        { 90.0, 0.0, 1.2, (float) (-pi / 2.0), 0.0f },
        { 270.0, 10.0, 1.5, (float) (pi / 2.0), (float) (10.0 * pi / 180.0) },
        { 180.0, -40.0, 2.0, (float) -pi, (float) (-40.0 * pi / 180.0) },
        { -180.0, 0.0, 1.0, (float) -pi, 0.0f },
        { -90.0, 90.0, 1.0, (float) (pi / 2.0), (float) (pi / 2.0) },
        { 45.0, 0.0, 1.0, (float) (-pi / 4.0), 0.0f },
        { 360.0, 0.0, 1.0, 0.0f, 0.0f },
        { 725.0, 0.0, 1.0, (float) (-5.0 * pi / 180.0), 0.0f },
    };

    std::vector<std::array<double, 3>> positions;
    for (const auto& c : cases)
        positions.push_back ({ c.sofaAzimuth, c.sofaElevation, c.distance });
    const auto file = dir.write ("directions.sofa", fixtureAt (positions));

    const auto& set = expectDataset (loader.load (file, 48000.0));
    ASSERT_EQ (set.measurements.size(), cases.size());
    EXPECT_EQ (set.sourceName, file.getFullPathName().toStdString());
    EXPECT_EQ (set.conventions, "SimpleFreeFieldHRIR");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& m = set.measurements[i];
        EXPECT_NEAR (m.azimuth, cases[i].azimuth, 2.0e-6f) << "SOFA azimuth " << cases[i].sofaAzimuth;
        EXPECT_GE (m.azimuth, (float) -pi);
        EXPECT_LE (m.azimuth, (float) pi);
        EXPECT_NEAR (m.elevation, cases[i].elevation, 1.0e-6f);
        EXPECT_FLOAT_EQ (m.distance, (float) cases[i].distance);
        // File order and ears kept: measurement i carries the file's taps for i.
        EXPECT_FLOAT_EQ (m.irLeft[3], (float) SofaFixture::tapValue ((int) i, 0, 3));
        EXPECT_FLOAT_EQ (m.irRight[3], (float) SofaFixture::tapValue ((int) i, 1, 3));
    }
    EXPECT_EQ (set.measurements[3].azimuth, -3.1415927f) << "180 degrees is exactly -pi";
    EXPECT_FLOAT_EQ (set.minElevation, (float) (-40.0 * pi / 180.0));
    EXPECT_FLOAT_EQ (set.maxElevation, (float) (pi / 2.0));
    EXPECT_EQ (set.tree.nodes.size(), cases.size());
    EXPECT_EQ (set.tree.root, 0);
}

TEST (SofaLoader, ConvertsCartesianSourcePositions)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    auto f = fixtureAt ({ { 0.0, 1.0, 0.0 }, { 2.0, 0.0, 0.0 }, { 0.0, 0.0, 1.5 }, { 0.0, -1.0, 0.0 } });
    f.sourceType = "cartesian";
    f.sourceUnits = "metre";
    const auto& set = expectDataset (loader.load (dir.write ("cartesian.sofa", f), 48000.0));

    // SOFA: x front, y left, z up. Engine: azimuth positive to the right.
    EXPECT_NEAR (set.measurements[0].azimuth, -pi / 2.0, 1.0e-5);
    EXPECT_NEAR (set.measurements[1].azimuth, 0.0, 1.0e-5);
    EXPECT_FLOAT_EQ (set.measurements[1].distance, 2.0f);
    EXPECT_NEAR (set.measurements[2].elevation, pi / 2.0, 1.0e-5);
    EXPECT_FLOAT_EQ (set.measurements[2].distance, 1.5f);
    EXPECT_NEAR (set.measurements[3].azimuth, pi / 2.0, 1.0e-5);
}

TEST (SofaLoader, ReadsBothDelayShapes)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;
    const std::vector<std::array<double, 3>> three { { 0, 0, 1 }, { 30, 0, 1 }, { 60, 0, 1 } };

    auto perReceiver = fixtureAt (three);
    perReceiver.delays = { 4.0, 12.0 };
    const auto& shared = expectDataset (loader.load (dir.write ("perReceiver.sofa", perReceiver), 48000.0));
    for (const auto& m : shared.measurements)
    {
        EXPECT_FLOAT_EQ (m.delayLeft, (float) (4.0 / 48000.0));
        EXPECT_FLOAT_EQ (m.delayRight, (float) (12.0 / 48000.0));
    }

    auto perMeasurement = fixtureAt (three);
    perMeasurement.delayShape = SofaFixture::DelayShape::perMeasurement;
    perMeasurement.delays = { 1.0, 2.0, 3.0, 4.0, 5.0, 6.0 };
    const auto& own = expectDataset (loader.load (dir.write ("perMeasurement.sofa", perMeasurement), 48000.0));
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ (own.measurements[i].delayLeft, (float) ((2.0 * (double) i + 1.0) / 48000.0));
        EXPECT_FLOAT_EQ (own.measurements[i].delayRight, (float) ((2.0 * (double) i + 2.0) / 48000.0));
    }

    // One measurement: both shapes hold two values, which are the left and right delay.
    auto single = fixtureAt ({ { 0, 0, 1 } });
    single.delayShape = SofaFixture::DelayShape::perMeasurement;
    single.delays = { 7.0, 9.0 };
    single.sampleRate = 44100.0;
    const auto& one = expectDataset (loader.load (dir.write ("single.sofa", single), 44100.0));
    EXPECT_FLOAT_EQ (one.measurements[0].delayLeft, (float) (7.0 / 44100.0));
    EXPECT_FLOAT_EQ (one.measurements[0].delayRight, (float) (9.0 / 44100.0));

    auto none = fixtureAt (three);
    none.delayShape = SofaFixture::DelayShape::none;
    const auto& zero = expectDataset (loader.load (dir.write ("none.sofa", none), 48000.0));
    EXPECT_EQ (zero.measurements[2].delayLeft, 0.0f);
    EXPECT_EQ (zero.measurements[2].delayRight, 0.0f);
}

TEST (SofaLoader, MovesEachResponsesLeadInIntoItsDelay)
{
    // Six directions around the head whose responses start tens of samples in, as measured sets leave them (Data.Delay
    // holds what the file says; here fractions of a sample). Each starts with a wavelet whose first tap is its peak:
    // its onset estimate lies 0.9 samples ahead of that tap, so everything but the 24-sample (0.5 ms) pre-roll moves.
    SofaFixtureDirectory dir;
    constexpr int taps = 128;
    auto f = fixtureAt ({ { 0, 0, 1 }, { 60, 0, 1 }, { 120, 0, 1 }, { 180, 0, 1 }, { 240, 0, 1 }, { 300, 10, 1 } });
    f.samples = taps;
    f.delayShape = SofaFixture::DelayShape::perMeasurement;
    f.delays = { 0.0, 0.0, 0.25, 1.5, 2.0, 0.75, 0.0, 0.0, 3.0, 3.0, 0.5, 0.0 };
    f.ir.assign (6 * 2 * taps, 0.0);
    const int firstTaps[6][2] = { { 40, 60 }, { 25, 26 }, { 0, 10 }, { 70, 45 }, { -1, 50 }, { 100, 127 } }; // -1: silent
    for (int m = 0; m < 6; ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const int first = firstTaps[m][ear];
            for (int n = std::max (first, 0); first >= 0 && n < taps; ++n)
                f.ir[(size_t) ((m * 2 + ear) * taps + n)] =
                    std::exp (-(n - first) / 6.0) * std::cos (1.3 * (n - first)) * (ear == 0 ? 1.0 : 0.4);
        }

    const auto& set = expectDataset (SofaLoader().load (dir.write ("leadIns.sofa", f), 48000.0));
    for (int m = 0; m < 6; ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto& measurement = set.measurements[(size_t) m];
            const auto& ir = ear == 0 ? measurement.irLeft : measurement.irRight;
            const float delay = ear == 0 ? measurement.delayLeft : measurement.delayRight;
            const double fileDelay = f.delays[(size_t) (m * 2 + ear)];
            const int moved = std::max (0, firstTaps[m][ear] - 25);
            EXPECT_FLOAT_EQ (delay, (float) ((fileDelay + moved) / 48000.0)) << m << " ear " << ear;
            for (int n = 0; n < taps; ++n)
            {
                const int from = n + moved;
                EXPECT_EQ (ir[(size_t) n], from < taps ? (float) f.ir[(size_t) ((m * 2 + ear) * taps + from)] : 0.0f)
                    << m << " ear " << ear;
            }
        }

    // A source exactly on a measured direction gets the measured sound: delay and response together are the file's.
    for (int m = 0; m < 6; ++m)
    {
        const auto& measurement = set.measurements[(size_t) m];
        const auto pair = interpolateHrir (set, measurement.azimuth, measurement.elevation);
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto played =
                makeDelayedImpulse (ear == 0 ? pair.left : pair.right, ear == 0 ? pair.delayLeft : pair.delayRight, 48000.0);
            const auto* file = f.ir.data() + (m * 2 + ear) * taps;
            const auto original =
                makeDelayedImpulse (std::vector<float> (file, file + taps), (float) (f.delays[(size_t) (m * 2 + ear)] / 48000.0), 48000.0);
            ASSERT_GE (played.getNumSamples(), original.getNumSamples()) << m << " ear " << ear;
            for (int n = 0; n < played.getNumSamples(); ++n)
                EXPECT_NEAR (played.getSample (0, n), n < original.getNumSamples() ? original.getSample (0, n) : 0.0f, 1.0e-5f)
                    << m << " ear " << ear << " sample " << n;
        }
    }
}

TEST (SofaLoader, MovesLeadInsNoFurtherThanTheLongestOnsetDelay)
{
    // 2000 silent samples ahead of the sound, on top of a 1500-sample delay: 71 ms in all, so the left ear's delay
    // stops at 50 ms and its response keeps the rest of its lead-in; the right ear's whole lead-in fits.
    SofaFixtureDirectory dir;
    constexpr int taps = 3000;
    SofaFixture f;
    f.samples = taps;
    f.delays = { 1500.0, 0.0 };
    f.ir.assign (2 * taps, 0.0);
    f.ir[2000] = 1.0;
    f.ir[taps + 2000] = 0.5;

    const auto& set = expectDataset (SofaLoader().load (dir.write ("long.sofa", f), 48000.0));
    const auto& m = set.measurements[0];
    EXPECT_FLOAT_EQ (m.delayLeft, 0.05f);
    EXPECT_EQ (m.irLeft[2000 - 900], 1.0f);
    EXPECT_FLOAT_EQ (m.delayRight, 1975.0f / 48000.0f);
    EXPECT_EQ (m.irRight[25], 0.5f);
}

TEST (SofaLoader, LoadsTheBuiltInSetAsWrittenAtEveryRate)
{
    // The prepared set carries its onsets in Data.Delay already: at any host rate the loader finds no lead-in to move.
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        const auto& loaded = expectDataset (SofaLoader().load (juce::File (ARV_BUILTIN_SOFA_PATH), rate));
        hrtfprep::HrirSet written;
        ASSERT_EQ (hrtfprep::readSofaFile (ARV_BUILTIN_SOFA_PATH, rate, written), "");
        ASSERT_EQ ((int) loaded.measurements.size(), written.measurementCount());
        ASSERT_EQ (loaded.irLength, written.length);
        for (int m = 0; m < written.measurementCount(); ++m)
        {
            const auto& measurement = loaded.measurements[(size_t) m];
            ASSERT_EQ (measurement.delayLeft, (float) (written.delay (m, 0) / rate)) << rate << " Hz, " << m;
            ASSERT_EQ (measurement.delayRight, (float) (written.delay (m, 1) / rate)) << rate << " Hz, " << m;
            for (int n = 0; n < written.length; ++n)
            {
                ASSERT_EQ (measurement.irLeft[(size_t) n], (float) written.response (m, 0)[n]) << rate << " Hz, " << m;
                ASSERT_EQ (measurement.irRight[(size_t) n], (float) written.response (m, 1)[n]) << rate << " Hz, " << m;
            }
        }
    }
}

TEST (SofaLoader, MeasuredKemarSetKeepsItsSoundWithItsOnsetsInTheDelays)
{
    // Debian's measured MIT KEMAR file as a user would load it: Data.Delay 0 and every onset 30 to 60 samples in.
    const double rate = 48000.0;
    const auto& loaded = expectDataset (SofaLoader().load (juce::File (ARV_MEASURED_SOFA_PATH), rate));
    hrtfprep::HrirSet file;
    ASSERT_EQ (hrtfprep::readSofaFile (ARV_MEASURED_SOFA_PATH, rate, file), "");
    ASSERT_EQ ((int) loaded.measurements.size(), file.measurementCount());

    double worstLoss = 0.0;
    for (int m = 0; m < file.measurementCount(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto& measurement = loaded.measurements[(size_t) m];
            const auto& ir = ear == 0 ? measurement.irLeft : measurement.irRight;
            const float delay = ear == 0 ? measurement.delayLeft : measurement.delayRight;
            EXPECT_EQ (file.delay (m, ear), 0.0);

            // Every onset now lies the pre-roll into its response, so the blend between directions mixes aligned responses.
            EXPECT_GE (delay, 5.0f / (float) rate) << m << " ear " << ear;
            const double onset = HrirOnset::estimate (ir.data(), (int) ir.size());
            EXPECT_GE (onset, HrirOnset::preRollSamples (rate)) << m << " ear " << ear;
            EXPECT_LT (onset, HrirOnset::preRollSamples (rate) + 1.0) << m << " ear " << ear;

            // Played behind its delay, the response is the file's from the pre-roll on; what is gone is the lead-in, the
            // 16-bit noise floor ahead of the sound.
            const auto played = makeDelayedImpulse (ir, delay, rate);
            const double* original = file.response (m, ear);
            double difference = 0.0, energy = 0.0;
            for (int n = 0; n < file.length; ++n)
            {
                const double error = (n < played.getNumSamples() ? played.getSample (0, n) : 0.0) - original[n];
                difference += error * error;
                energy += original[n] * original[n];
            }
            worstLoss = std::max (worstLoss, difference / energy);
        }
    std::cout << "  Measured KEMAR set, lead-ins moved into the delays: at most " << 10.0 * std::log10 (worstLoss)
              << " dB of a response's energy is gone\n";
    EXPECT_LT (worstLoss, 1.0e-5);
}

TEST (SofaLoader, NotesWhetherAzimuthsReachBehindOnBothSides)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    const auto wrapsRear = [&] (const std::string& name, double from, double to, double step)
    {
        std::vector<std::array<double, 3>> positions;
        for (double a = from; a <= to + 1.0e-9; a += step)
            positions.push_back ({ a, 0.0, 1.0 });
        return expectDataset (loader.load (dir.write (name, fixtureAt (positions)), 48000.0)).azimuthWrapsRear;
    };

    EXPECT_TRUE (wrapsRear ("full.sofa", 0.0, 355.0, 5.0));
    EXPECT_FALSE (wrapsRear ("frontal.sofa", -90.0, 90.0, 10.0));
    EXPECT_FALSE (wrapsRear ("rearLeftOnly.sofa", 140.0, 175.0, 5.0));
    EXPECT_FALSE (wrapsRear ("nearlyRear.sofa", -135.0, 135.0, 135.0)) << "exactly 135 degrees is not behind";
}

TEST (SofaLoader, DetectsADenseHorizontalRing)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    std::vector<std::array<double, 3>> ring;
    for (int a = 0; a < 360; ++a)
        ring.push_back ({ (double) a, 0.0, 1.0 });
    auto f = fixtureAt (ring);
    f.compressed = true;
    const auto& set = expectDataset (loader.load (dir.write ("ring.sofa", f), 48000.0));
    EXPECT_EQ (set.measurements.size(), 360u);
    EXPECT_EQ (set.neighbourCount, 64);
    EXPECT_NEAR (set.ringSpacing, 0.017453f, 2.0e-5f);
    EXPECT_FLOAT_EQ (set.measurements[359].irRight[7], (float) SofaFixture::tapValue (359, 1, 7));

    NearestDirectionList list;
    EXPECT_EQ (nearestMeasuredDirections (set, 0.0, 0.0, list), 64);
    EXPECT_EQ (list[0].measurementIndex, 0);
}

TEST (SofaLoader, ReportsWhatLibmysofaOrTheLoaderRejects)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;

    struct Case
    {
        const char* name;
        std::function<void (SofaFixture&)> bend;
        int code;
        std::string message;
    };
    const std::string dimensions = "expected M measurements, two receivers, and three coordinates";
    const std::vector<Case> cases {
        { "wrongDataType", [] (SofaFixture& f) { f.globalAttributes["DataType"] = "TF"; }, 10004, "invalid SOFA attributes" },
        { "otherConvention", [] (SofaFixture& f) { f.globalAttributes["SOFAConventions"] = "GeneralFIR"; }, 10004,
          "invalid SOFA attributes" },
        { "swappedEars", [] (SofaFixture& f) { f.receiverPositions = { 0, -0.09, 0, 0, 0.09, 0 }; }, 10013,
          "invalid left/right receiver positions" },
        { "noMeasurement", [] (SofaFixture& f) { f.sourcePositions.clear(); }, 10005, "invalid SOFA dimensions" },
        { "noSample", [] (SofaFixture& f) { f.samples = 0; }, 10005, dimensions },
        { "nanRate", [] (SofaFixture& f) { f.sampleRate = qnan; }, 10010, "Data.SamplingRate must be a finite positive value" },
        { "zeroRate", [] (SofaFixture& f) { f.sampleRate = 0.0; }, 10010, "Data.SamplingRate must be a finite positive value" },
        { "negativeRate", [] (SofaFixture& f) { f.sampleRate = -44100.0; }, 10010, "Data.SamplingRate must be a finite positive value" },
        // An infinite rate cannot be told from one beyond the float range: it is out of range.
        { "infiniteRate", [] (SofaFixture& f) { f.sampleRate = inf; }, 10010, "Data.SamplingRate must lie between 8000 and 768000 Hz" },
        { "nanAzimuth", [] (SofaFixture& f) { f.sourcePositions[0][0] = qnan; }, 10000,
          "SourcePosition holds a value that is not a number" },
        { "infiniteDistance", [] (SofaFixture& f) { f.sourcePositions[0][2] = inf; }, 10000,
          "SourcePosition holds a value out of range (beyond what a float holds)" },
        { "nanCartesian",
          [] (SofaFixture& f)
          {
              f.sourceType = "cartesian";
              f.sourceUnits = "metre";
              f.sourcePositions = { { 1.0, qnan, 0.0 } };
          },
          10000, "SourcePosition holds a value that is not a number" },
        { "nanTap",
          [] (SofaFixture& f)
          {
              f.ir.assign (16, 0.0);
              f.ir[9] = qnan;
          },
          10000, "Data.IR holds a value that is not a number" },
        { "infiniteDelay",
          [] (SofaFixture& f) {
              f.delays = { 0.0, inf };
          },
          10000, "Data.Delay holds a value out of range (beyond what a float holds)" },
        { "hugeAzimuth", [] (SofaFixture& f) { f.sourcePositions[0][0] = 3.0e38; }, 10000, "SourcePosition holds an angle out of range" },
        { "hugeElevation", [] (SofaFixture& f) { f.sourcePositions[0][1] = -3.0e38; }, 10000,
          "SourcePosition holds an angle out of range" },
        { "onsetDelayOfOneSecond",
          [] (SofaFixture& f) {
              f.delays = { 0.0, 48000.0 };
          },
          10000, "Data.Delay holds an onset delay longer than 50 ms" },
        { "onsetDelayJustOver50ms",
          [] (SofaFixture& f) {
              f.delays = { 2420.0, 0.0 };
          },
          10000, "Data.Delay holds an onset delay longer than 50 ms" },
    };

    for (const auto& c : cases)
    {
        SofaFixture f;
        c.bend (f);
        const auto file = dir.write (std::string (c.name) + ".sofa", f);
        // One defect gives one message, whether the host rate needs resampling or not.
        for (const double rate : { 48000.0, 44100.0 })
        {
            SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (rate));
            expectFailure (loader.load (file, rate), c.code, c.message);
        }
    }
}

TEST (SofaLoader, RejectsDamagedFilesWithoutCrashing)
{
    SofaFixtureDirectory dir;
    SofaLoader loader;
    const auto builtIn = builtInFileBytes();

    SofaFixture small;
    small.sourcePositions = { { 0, 0, 1 }, { 90, 0, 1 }, { 180, 0, 1 }, { 270, 0, 1 } };
    small.compressed = true;
    juce::MemoryBlock fixture;
    ASSERT_TRUE (dir.write ("small.sofa", small).loadFileAsData (fixture));

    const auto damaged = dir.directory().getChildFile ("damaged.sofa");
    int failures = 0;
    const auto expectError = [&] (const void* data, size_t size, const std::string& what)
    {
        ASSERT_TRUE (damaged.replaceWithData (data, size));
        const auto r = loader.load (damaged, 48000.0);
        EXPECT_EQ (r.dataset, nullptr) << what;
        EXPECT_NE (r.errorCode, 0) << what;
        EXPECT_FALSE (r.errorMessage.empty()) << what;
        failures += r.dataset == nullptr ? 1 : 0;
    };

    // Cuts through the superblock and first headers, then spread over the whole file.
    for (const juce::MemoryBlock* block : std::initializer_list<const juce::MemoryBlock*> { &builtIn, &fixture })
    {
        std::vector<size_t> cuts;
        for (size_t cut = 1; cut < 600; cut += 37)
            cuts.push_back (cut);
        for (int i = 1; i < 40; ++i)
            cuts.push_back (block->getSize() * (size_t) i / 40);
        cuts.push_back (block->getSize() - 1);
        for (const auto cut : cuts)
            expectError (block->getData(), cut, "cut at " + std::to_string (cut) + " of " + std::to_string (block->getSize()));
    }

    juce::Random random (1234);
    for (int i = 0; i < 20; ++i)
    {
        juce::MemoryBlock noise ((size_t) (1 + random.nextInt (20000)));
        random.fillBitsRandomly (noise.getData(), noise.getSize());
        if (i % 2 == 0 && noise.getSize() > 8)
            std::memcpy (noise.getData(), builtIn.getData(), 8); // a valid HDF5 signature in front of the noise
        expectError (noise.getData(), noise.getSize(), "random block " + std::to_string (i));
    }
    EXPECT_GT (failures, 100);
}

TEST (SofaLoader, RefusesCutAndDamagedFilesThatLibmysofasMemoryReaderWouldFollowPastTheirEnd)
{
    // Files whose addresses lead libmysofa 1.3.1's parser past the end of the block it reads: the measured MIT KEMAR
    // set cut short (its version 0 superblock gives the full length, which libmysofa only logs), a root object outside
    // the file, an object-header continuation outside it, and cut files whose header was made to give the cut length
    // (as a writer that died after fixing its header up would leave them), so that the loader's check of the header
    // passes and the parse itself meets the cut. Libmysofa's memory reader then copies (length - position) bytes,
    // almost 2^64, and the process dies (checked with the loader's guards taken out: stack smashing or a segmentation
    // fault for the first three cuts, the root and the continuation past the end, and with the bounded seek taken out
    // for every row that its refusal ends). Each must end in an error that says what is wrong. The other cuts, which
    // libmysofa refuses itself, show the message a cut file gives.
    SofaFixtureDirectory dir;
    SofaLoader loader;
    const auto measured = fileBytes (juce::File (ARV_MEASURED_SOFA_PATH));
    const auto prepared = builtInFileBytes();
    const auto fixture = fileBytes (dir.write ("fixture.sofa", SofaFixture {}));
    auto compressedSphere = SofaFixture::sphere (1.0);
    compressedSphere.compressed = true;
    const auto sphere = fileBytes (dir.write ("sphere.sofa", compressedSphere));
    ASSERT_EQ ((int) (uint8_t) measured[8], 0) << "the measured set's superblock version";
    ASSERT_EQ ((int) (uint8_t) sphere[8], 2) << "the fixture's superblock version";

    const auto cut = [] (const juce::MemoryBlock& bytes, size_t size) { return juce::MemoryBlock (bytes.getData(), size); };
    const auto truncated = [] (const juce::MemoryBlock& whole, size_t size) {
        return "SOFA file is truncated: its header gives " + std::to_string (whole.getSize()) + " bytes, it holds " + std::to_string (size);
    };
    // The end-of-file address of a version 0 superblock (8-byte addresses) lies at 40, of a version 2 one at 28.
    const auto cutWithItsHeaderFixedUp = [&cut] (const juce::MemoryBlock& bytes, size_t size)
    {
        auto shorter = cut (bytes, size);
        writeLittleEndian (shorter, (uint8_t) bytes[8] == 0 ? 40 : 28, 8, size);
        return shorter;
    };
    auto rootPastEnd = fixture;
    writeLittleEndian (rootPastEnd, 12 + 3 * 8, 8, fixture.getSize() + 100);
    auto continuationPastEnd = fixture;
    writeLittleEndian (continuationPastEnd, rootContinuationAddressAt (fixture), 8, fixture.getSize() + 4096);

    struct Case
    {
        std::string name;
        juce::MemoryBlock bytes;
        std::string message; // empty: libmysofa's own code and text
    };
    const std::string pointsOutside = "SOFA file is damaged: it points outside its own data";
    std::vector<Case> cases;
    for (const size_t size : { (size_t) 4096, (size_t) 50001, (size_t) 450001, measured.getSize() - 1 })
        cases.push_back ({ "measured set cut to " + std::to_string (size), cut (measured, size), truncated (measured, size) });
    cases.push_back ({ "measured set cut inside its superblock", cut (measured, 40), "SOFA file is truncated: it ends after 40 bytes" });
    for (const size_t size : { (size_t) 100, prepared.getSize() / 2 })
        cases.push_back ({ "prepared set cut to " + std::to_string (size), cut (prepared, size), truncated (prepared, size) });
    cases.push_back ({ "root object past the end", rootPastEnd, "SOFA file is damaged: its root object lies past its end" });
    cases.push_back ({ "continuation past the end", continuationPastEnd, pointsOutside });
    for (const int eighths : { 1, 2, 3 })
        cases.push_back ({ "measured set cut to " + std::to_string (eighths) + "/8, its header fixed up",
                           cutWithItsHeaderFixedUp (measured, measured.getSize() * (size_t) eighths / 8), pointsOutside });
    for (const int eighths : { 2, 4, 7 })
        cases.push_back ({ "compressed fixture cut to " + std::to_string (eighths) + "/8, its header fixed up",
                           cutWithItsHeaderFixedUp (sphere, sphere.getSize() * (size_t) eighths / 8), pointsOutside });

    const auto onDisk = dir.directory().getChildFile ("damaged.sofa");
    int endedByTheBoundedSeek = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (onDisk.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        for (const auto& result :
             { loader.load (onDisk, 48000.0), loader.loadFromMemory (c.bytes.getData(), c.bytes.getSize(), "x", 48000.0) })
        {
            EXPECT_EQ (result.dataset, nullptr);
            EXPECT_NE (result.errorCode, 0);
            if (c.message.empty())
                EXPECT_EQ (result.errorMessage, sofaErrorText (result.errorCode));
            else
                EXPECT_EQ (result.errorMessage, c.message);
            endedByTheBoundedSeek += result.errorMessage == pointsOutside ? 1 : 0;
        }
    }
    // The bounded seek is what ends most of these parses, not the checks ahead of it.
    EXPECT_EQ (endedByTheBoundedSeek, 2 * 7);
}

TEST (SofaLoader, LoadsASetUnderANonAsciiName)
{
    // The user folder of a Jürgen, a set named in Japanese: read through JUCE, which opens such names on every system
    // (libmysofa's own reader opens them with the C library, which on Windows reads them in the ANSI code page).
    SofaFixtureDirectory dir;
    const auto folder = dir.directory().getChildFile (juce::CharPointer_UTF8 ("J\xc3\xbcrgen"));
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile (juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac.sofa"));
    ASSERT_EQ (writeSofaFixture (file, SofaFixture::sphere (1.0)), "");

    const auto& set = expectDataset (SofaLoader().load (file, 44100.0));
    EXPECT_EQ (set.sourceName, file.getFullPathName().toStdString());
    EXPECT_EQ (set.measurements.size(), 61u);
    EXPECT_EQ (set.sampleRate, 44100.0);
}

TEST (SofaLoader, NeverHandsLibmysofaAPath)
{
    // libmysofa's reader by path opens it with the C library's fopen, which on Windows cannot open a name outside the
    // ANSI code page: every file is read through JUCE and parsed from memory. (The test programs count libmysofa's
    // path loads; support/MysofaPathLoads.cpp.)
    SofaFixtureDirectory dir;
    const auto file = dir.write ("plain.sofa", SofaFixture::sphere (1.0));
    const auto before = mysofaPathLoads();
    expectDataset (SofaLoader().load (file, 48000.0));
    expectDataset (SofaLoader().load (file, 96000.0));
    expectFailure (SofaLoader().load (dir.directory().getChildFile ("missing.sofa"), 48000.0), 10003,
                   "SOFA file does not exist: " + dir.directory().getChildFile ("missing.sofa").getFullPathName().toStdString());
    EXPECT_EQ (mysofaPathLoads(), before);
}

TEST (SofaLoader, LoadsTheBuiltInSetAtTheHostRate)
{
    SofaLoader loader;

    const auto& at48k = expectDataset (loader.loadBuiltIn (48000.0));
    EXPECT_EQ (at48k.measurements.size(), 710u);
    EXPECT_EQ (at48k.sampleRate, 48000.0);
    EXPECT_EQ (at48k.irLength, 256);
    EXPECT_EQ (at48k.sourceName, "Built-in HRTF");
    EXPECT_EQ (at48k.conventions, "SimpleFreeFieldHRIR");
    EXPECT_NEAR (at48k.minElevation, -40.0 * pi / 180.0, 1.0e-5);
    EXPECT_NEAR (at48k.maxElevation, pi / 2.0, 1.0e-5);
    EXPECT_TRUE (at48k.azimuthWrapsRear);
    EXPECT_EQ (at48k.neighbourCount, 8);
    EXPECT_EQ (at48k.tree.nodes.size(), 710u);
    for (const auto& m : at48k.measurements)
    {
        ASSERT_EQ (m.irLeft.size(), 256u);
        ASSERT_EQ (m.irRight.size(), 256u);
    }

    // A source on the left is louder in the left ear.
    NearestDirectionList list;
    ASSERT_GE (nearestMeasuredDirections (at48k, -pi / 2.0, 0.0, list), 1);
    const auto& left = at48k.measurements[(size_t) list[0].measurementIndex];
    EXPECT_NEAR (left.azimuth, -pi / 2.0, 0.01);
    const auto energy = [] (const std::vector<float>& v)
    {
        double e = 0.0;
        for (const float x : v)
            e += (double) x * x;
        return e;
    };
    EXPECT_GT (energy (left.irLeft), 4.0 * energy (left.irRight));

    const auto& at44k = expectDataset (loader.loadBuiltIn (44100.0));
    EXPECT_EQ (at44k.irLength, 236);
    EXPECT_EQ (at44k.sampleRate, 44100.0);

    // The file on disk and the embedded block are the same set.
    const auto fromFile = loader.load (juce::File (ARV_BUILTIN_SOFA_PATH), 44100.0);
    const auto& onDisk = expectDataset (fromFile);
    EXPECT_EQ (onDisk.sourceName, ARV_BUILTIN_SOFA_PATH);
    ASSERT_EQ (onDisk.measurements.size(), at44k.measurements.size());
    EXPECT_EQ (onDisk.measurements[123].irLeft, at44k.measurements[123].irLeft);
    EXPECT_EQ (onDisk.measurements[123].azimuth, at44k.measurements[123].azimuth);
}

TEST (SofaLoader, ServesThroughTheLoaderInterface)
{
    SofaFixtureDirectory dir;
    std::unique_ptr<IHrtfLoader> loader = std::make_unique<SofaLoader>();
    const auto file = dir.write ("plain.sofa", SofaFixture {});
    const auto result = loader->load (file, 96000.0);
    ASSERT_NE (result.dataset, nullptr) << result.errorMessage;
    EXPECT_EQ (result.dataset->sampleRate, 96000.0);
    EXPECT_EQ (result.dataset->irLength, 16);
}

TEST (SofaLoader, LoadsAndSharesDataSetsAcrossThreads)
{
    // The processor loads on its pool thread while the pose-update thread reads the current set;
    // several loads at once and lock-free reads of one shared set must not disturb each other.
    SofaFixtureDirectory dir;
    std::vector<std::array<double, 3>> grid;
    for (int e = -40; e <= 80; e += 20)
        for (int a = 0; a < 360; a += 15)
            grid.push_back ({ (double) a, (double) e, 1.4 });
    const auto file = dir.write ("grid.sofa", fixtureAt (grid));

    SofaLoader loader;
    const auto reference = loader.load (file, 44100.0);
    ASSERT_NE (reference.dataset, nullptr) << reference.errorMessage;
    const std::shared_ptr<const HrtfDataset> shared = reference.dataset;

    std::atomic<int> mismatches { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back (
            [&, t]
            {
                SofaLoader own;
                for (int i = 0; i < 3; ++i)
                {
                    const auto r = own.load (file, 44100.0);
                    if (r.dataset == nullptr || r.dataset->measurements[5].irLeft != shared->measurements[5].irLeft)
                    {
                        ++mismatches;
                        continue;
                    }

                    NearestDirectionList list;
                    const int n = nearestMeasuredDirections (*shared, 0.1 * (t + i), 0.2, list);
                    NearestDirectionList again;
                    if (n != nearestMeasuredDirections (*r.dataset, 0.1 * (t + i), 0.2, again) ||
                        list[0].measurementIndex != again[0].measurementIndex)
                        ++mismatches;
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (mismatches.load(), 0);
}

namespace
{
/** Four directions on the horizontal ring with responses `taps` long, a tap every few samples all the way, as a room's
    response would fill them. */
SofaFixture ringWithTaps (int taps, double fileRate)
{
    auto f = fixtureAt ({ { 0, 0, 1.2 }, { 90, 0, 1.2 }, { 180, 0, 1.2 }, { 270, 0, 1.2 } });
    f.samples = taps;
    f.sampleRate = fileRate;
    f.compressed = true;
    f.ir.assign ((size_t) (4 * 2 * taps), 0.0);
    for (size_t i = 0; i < f.ir.size(); i += 7)
        f.ir[i] = 0.1 * std::exp (-3.0 * (double) (i % (size_t) taps) / taps);
    return f;
}

std::string tooLong (long long tapsAtSessionRate, int limit = SofaLoader::maxResponseTaps)
{
    return "impulse responses are " + std::to_string (tapsAtSessionRate) + " taps long at the session's rate, over the limit of " +
           std::to_string (limit) + " taps the renderer can play in real time (responses this long are a room's rather than a head's)";
}
} // namespace

TEST (SofaLoader, RefusesResponsesLongerThanTheRendererPlaysInRealTime)
{
    // Counted at the session's rate, where the renderer convolves them: a 48 kHz file of half the limit is over it in a
    // 96 kHz session, and one of twice the limit at 96 kHz is within it in a 48 kHz session.
    SofaFixtureDirectory dir;
    SofaLoader loader;
    constexpr int limit = SofaLoader::maxResponseTaps;

    struct Case
    {
        const char* name;
        int taps;
        double fileRate, sessionRate;
        long long refusedAt; // taps at the session's rate; 0: loads
    };
    const Case cases[] = {
        { "at the limit", limit, 48000.0, 48000.0, 0 },
        { "one tap over", limit + 1, 48000.0, 48000.0, limit + 1 },
        { "a room's response", 131072, 48000.0, 48000.0, 131072 },
        { "over once resampled up", limit / 2 + 1, 48000.0, 96000.0, limit + 2 },
        { "within once resampled down", 2 * limit - 2, 96000.0, 48000.0, 0 },
        { "within a half-hertz rate it is not resampled", limit, 48000.25, 48000.0, 0 },
        // Far above the rates sessions run at, a head's responses (12 ms) pass however many taps they take.
        { "a head's 11.6 ms at 384 kHz", 512, 44100.0, 384000.0, 0 },
        { "more than a head's at 384 kHz", 1024, 48000.0, 384000.0, 8192 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir.write (std::string (c.name) + ".sofa", ringWithTaps (c.taps, c.fileRate));
        if (c.refusedAt == 0)
            EXPECT_LE (expectDataset (loader.load (file, c.sessionRate)).irLength, SofaLoader::responseTapLimit (c.sessionRate));
        else if (c.sessionRate <= 192000.0)
            expectFailure (loader.load (file, c.sessionRate), 10000, tooLong (c.refusedAt));
        else // where the limit is a head's length, not what plays in real time
            expectFailure (loader.load (file, c.sessionRate), 10000,
                           "impulse responses are 8192 taps long at the session's rate, over the limit of 4608 taps, a head's 12 ms at "
                           "this rate (responses this long are a room's rather than a head's)");
    }
}

TEST (SofaLoader, LoadsTheLengthsAndRatesOfMeasuredHeadsAtEverySessionRate)
{
    // The lengths and rates measured sets come in: CIPIC (200 taps at 44.1 kHz), ARI (256 at 48 kHz), MIT KEMAR (512 at
    // 44.1 kHz), sets measured at 96 kHz (512, 1024 taps) and 192 kHz (2048), each at the session rates hosts run at; then
    // the sets libmysofa installs. The limit leaves a wide margin: 512 taps at 96 kHz are an eighth of it; at 384 kHz a head's
    // responses may run past it.
    SofaFixtureDirectory dir;
    SofaLoader loader;
    struct Shape
    {
        int taps;
        double rate;
    };
    for (const auto& shape : { Shape { 200, 44100.0 }, Shape { 256, 48000.0 }, Shape { 512, 44100.0 }, Shape { 512, 96000.0 },
                               Shape { 1024, 96000.0 }, Shape { 2048, 192000.0 } })
    {
        const auto file = dir.write ("shape.sofa", ringWithTaps (shape.taps, shape.rate));
        for (const double session : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0 })
        {
            SCOPED_TRACE (std::to_string (shape.taps) + " taps at " + std::to_string (shape.rate) + " Hz, session at " +
                          std::to_string (session) + " Hz");
            const auto& set = expectDataset (loader.load (file, session));
            EXPECT_NEAR (set.irLength, shape.taps * session / shape.rate, 2.0);
        }
    }
    EXPECT_GE (SofaLoader::maxResponseTaps, 8 * 512);

    // Each file once (the package links its default set to the MIT KEMAR file), at rates the other tests leave out.
    std::set<juce::File> installed;
    for (const auto& file : juce::File ("/usr/share/libmysofa").findChildFiles (juce::File::findFiles, false, "*.sofa"))
        installed.insert (file.getLinkedTarget());
    for (const auto& file : installed)
        for (const double session : { 96000.0, 192000.0 })
        {
            SCOPED_TRACE (file.getFullPathName().toStdString() + " at " + std::to_string (session));
            EXPECT_GT (expectDataset (loader.load (file, session)).measurements.size(), 100u);
        }
    std::cout << "  libmysofa's installed sets loaded at 96 and 192 kHz: " << installed.size() << "\n";
}

TEST (SofaLoader, RefusesSetsThatCannotSoundRight)
{
    // Sets that parse and pass every earlier check, yet would play in one ear only, or every source from one place, or
    // every direction squeezed near the front (positions in radians read as degrees): each refused with its reason.
    SofaFixtureDirectory dir;
    SofaLoader loader;

    const auto withEarSilenced = [] (int ear)
    {
        auto f = SofaFixture::sphere (1.0);
        for (int m = 0; m < f.measurementCount(); ++m)
            std::fill_n (f.ir.begin() + (m * 2 + ear) * f.samples, f.samples, 0.0);
        return f;
    };
    const auto earsApart = []
    {
        // Both ears sound in the file, but 1400 dB apart: the gain that brings the set to a head's level takes the
        // quiet ear below the smallest float.
        auto f = SofaFixture::sphere (1.0);
        for (int m = 0; m < f.measurementCount(); ++m)
            for (int n = 0; n < f.samples; ++n)
            {
                f.ir[(size_t) ((m * 2) * f.samples + n)] *= 1.0e-36;
                f.ir[(size_t) ((m * 2 + 1) * f.samples + n)] *= 1.0e34;
            }
        return f;
    };
    const auto allAt = [] (std::array<double, 3> position, const char* type, const char* units)
    {
        auto f = SofaFixture::sphere (1.0);
        for (auto& p : f.sourcePositions)
            p = position;
        f.sourceType = type;
        f.sourceUnits = units;
        return f;
    };
    const auto inUnits = [] (const char* type, const char* units)
    {
        auto f = SofaFixture::sphere (1.0);
        f.sourceType = type;
        f.sourceUnits = units;
        return f;
    };
    const auto unsupported = [] (const std::string& units)
    {
        return "SourcePosition Units \"" + units +
               "\" are not supported: spherical positions take degrees (or radians) and metres, Cartesian ones metres";
    };
    const std::string sameDirection =
        "SourcePosition gives all 61 measurements the same direction: the set cannot place a sound anywhere else";

    struct Case
    {
        const char* name;
        SofaFixture fixture;
        std::string message;
    };
    const std::vector<Case> cases {
        { "right ear silent", withEarSilenced (1), "Data.IR is silent in the right ear: every right-ear impulse response is zero" },
        { "left ear silent", withEarSilenced (0), "Data.IR is silent in the left ear: every left-ear impulse response is zero" },
        { "left ear vanishing at a head's level", earsApart(),
          "Data.IR is too quiet in the left ear: its responses vanish when resampled or brought to a head's level" },
        { "every position (0, 0, 0)", allAt ({ 0.0, 0.0, 0.0 }, "spherical", "degree, degree, metre"), sameDirection },
        { "every Cartesian position (0, 0, 0)", allAt ({ 0.0, 0.0, 0.0 }, "cartesian", "metre"), sameDirection },
        { "every position in one direction", allAt ({ 30.0, 10.0, 1.5 }, "spherical", "degree, degree, metre"), sameDirection },
        { "distances in centimetres", inUnits ("spherical", "degree, degree, centimetre"), unsupported ("degree, degree, centimetre") },
        { "angles in gradians", inUnits ("spherical", "grad, grad, metre"), unsupported ("grad, grad, metre") },
        { "two units for three coordinates", inUnits ("spherical", "degree, metre"), unsupported ("degree, metre") },
        { "Cartesian positions in millimetres", inUnits ("cartesian", "millimetre"), unsupported ("millimetre") },
    };
    for (const auto& c : cases)
    {
        const auto file = dir.write (std::string (c.name) + ".sofa", c.fixture);
        for (const double rate : { 48000.0, 96000.0 })
        {
            SCOPED_TRACE (std::string (c.name) + " at " + std::to_string (rate));
            expectFailure (loader.load (file, rate), 10000, c.message);
        }
    }

    // Radians are converted: the sphere written in radians gives the same directions as written in degrees.
    const auto inDegrees = expectDataset (loader.load (dir.write ("degrees.sofa", SofaFixture::sphere (1.0)), 48000.0));
    auto radians = SofaFixture::sphere (1.0);
    for (auto& p : radians.sourcePositions)
        for (int k = 0; k < 2; ++k)
            p[(size_t) k] *= 3.141592653589793 / 180.0;
    radians.sourceUnits = "radian, radian, metre";
    const auto inRadians = expectDataset (loader.load (dir.write ("radians.sofa", radians), 48000.0));
    ASSERT_EQ (inRadians.measurements.size(), inDegrees.measurements.size());
    for (size_t i = 0; i < inDegrees.measurements.size(); ++i)
    {
        EXPECT_NEAR (inRadians.measurements[i].azimuth, inDegrees.measurements[i].azimuth, 1.0e-5) << i;
        EXPECT_NEAR (inRadians.measurements[i].elevation, inDegrees.measurements[i].elevation, 1.0e-5) << i;
    }

    // Left alone: the spellings files use for degrees and metres, a single measurement (it says what it is), and two
    // measurements a degree apart.
    for (const char* units : { "degree, degree, meter", "degrees,degrees,metres", "Degree, Degree, Metre" })
        EXPECT_EQ (expectDataset (loader.load (dir.write ("spelling.sofa", inUnits ("spherical", units)), 48000.0)).measurements.size(),
                   61u)
            << units;
    EXPECT_EQ (expectDataset (loader.load (dir.write ("single.sofa", SofaFixture {}), 48000.0)).measurements.size(), 1u);
    EXPECT_EQ (expectDataset (loader.load (dir.write ("near.sofa", fixtureAt ({ { 0, 0, 1 }, { 1, 0, 1 } })), 48000.0)).measurements.size(),
               2u);
}

TEST (SofaLoader, AGivenUpParseThreadKeepsItsModuleLoadedUntilItEnds)
{
    // The host unloads the plug-in while a parse that the loader gave up still runs on its thread. When the parse ends,
    // the thread returns into the module's code (libmysofa is linked into it): had the module gone, the process would
    // crash. A set of long compressed responses parses slowly but does end: given up after 20 ms, it ends by itself
    // once the module has been let go. (A module built by g++ is never unloaded: its GNU unique symbols pin it. The
    // clang build of the sanitizer stage builds none, and there, without the loader's own pin, the module goes and the
    // thread crashes.)
    SofaFixtureDirectory dir;
    auto slowToParse = ringWithTaps (131072, 48000.0);
    for (int copy = 0; copy < 2; ++copy)
    {
        const auto positions = slowToParse.sourcePositions;
        for (auto p : positions)
            slowToParse.sourcePositions.push_back ({ p[0] + 45.0 * (copy + 1) / 3.0, 20.0 * (copy + 1), 1.2 });
        slowToParse.ir.insert (slowToParse.ir.end(), slowToParse.ir.begin(), slowToParse.ir.begin() + 4 * 2 * 131072);
    }
    const auto file = dir.write ("slow.sofa", slowToParse);

    using LoadFn = int (*) (const char*, int, char*, int);
    using CountFn = int (*)();
    void* module = ::dlopen (ARV_SOFA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    const auto load = reinterpret_cast<LoadFn> (::dlsym (module, "arvSofaModuleLoad"));
    const auto parsesRunning = reinterpret_cast<CountFn> (::dlsym (module, "arvSofaModuleParsesRunning"));
    ASSERT_TRUE (load != nullptr && parsesRunning != nullptr);

    const auto before = parsesRunning();
    char message[256] {};
    EXPECT_EQ (load (file.getFullPathName().toRawUTF8(), 20, message, (int) sizeof (message)), 10003);
    EXPECT_STREQ (message, "SOFA file could not be read within 0.02 s: it is probably damaged");
    ASSERT_EQ (parsesRunning(), before + 1) << "the parse ended before it was given up: nothing to show";

    ::dlclose (module);
    void* stillLoaded = ::dlopen (ARV_SOFA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (stillLoaded, nullptr) << "the module went while its parse thread still runs";
    ::dlclose (stillLoaded);

    const auto limit = juce::Time::getMillisecondCounterHiRes() + 120000.0;
    while (parsesRunning() != before && juce::Time::getMillisecondCounterHiRes() < limit)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_EQ (parsesRunning(), before) << "the given-up parse did not end";
}

#include "support/SofaFixture.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>

namespace arv::test
{
namespace
{
struct NetcdfWriter
{
    int ncid = -1;
    std::string error;

    bool ok (int status, const char* what)
    {
        if (status == NC_NOERR)
            return true;
        if (error.empty())
            error = std::string (what) + ": " + nc_strerror (status);
        return false;
    }

    void text (int varid, const std::string& name, const std::string& value)
    {
        ok (nc_put_att_text (ncid, varid, name.c_str(), value.size(), value.c_str()), name.c_str());
    }

    int dimension (const char* name, size_t length)
    {
        int id = -1;
        ok (nc_def_dim (ncid, name, length, &id), name);
        return id;
    }

    int variable (const char* name, std::vector<int> dims)
    {
        int id = -1;
        if (! ok (nc_def_var (ncid, name, NC_DOUBLE, (int) dims.size(), dims.data(), &id), name))
            return id;
        // Without a fill value the object header has room for the dimension list in its first chunk.
        ok (nc_def_var_fill (ncid, id, NC_NOFILL, nullptr), name);
        return id;
    }

    void put (int varid, const std::vector<double>& values, const char* what)
    {
        if (varid >= 0 && ! values.empty())
            ok (nc_put_var_double (ncid, varid, values.data()), what);
    }
};
} // namespace

std::string writeSofaFixture (const juce::File& file, const SofaFixture& f)
{
    const size_t M = f.sourcePositions.size();
    const size_t N = (size_t) std::max (f.samples, 0);
    const size_t R = 2;

    // libmysofa 1.3.1 follows at most about two dozen object-header continuation chunks per file and fails with
    // 10001 beyond that. netCDF-4 opens a new chunk whenever an attribute no longer fits, so the fixture keeps headers
    // small: no attribute creation order, no fill values, and only the attributes libmysofa checks on the positions.
    NetcdfWriter w;
    if (! w.ok (nc_create (file.getFullPathName().toRawUTF8(), NC_NETCDF4 | NC_CLOBBER | NC_NOATTCREORD, &w.ncid), "create"))
        return w.error;

    for (const auto& [name, value] : f.globalAttributes)
        w.text (NC_GLOBAL, name, value);

    const int dimI = w.dimension ("I", 1);
    const int dimC = w.dimension ("C", 3);
    const int dimR = w.dimension ("R", R);
    const int dimE = w.dimension ("E", 1);
    const int dimM = w.dimension ("M", M);
    const int dimN = w.dimension ("N", N);

    const int listener = w.variable ("ListenerPosition", { dimI, dimC });
    w.text (listener, "Type", "cartesian");
    const int receiver = w.variable ("ReceiverPosition", { dimR, dimC, dimI });
    w.text (receiver, "Type", "cartesian");
    const int emitter = w.variable ("EmitterPosition", { dimE, dimC, dimI });
    w.text (emitter, "Type", "cartesian");
    const int source = w.variable ("SourcePosition", { dimM, dimC });
    w.text (source, "Type", f.sourceType);
    w.text (source, "Units", f.sourceUnits);

    const int ir = w.variable ("Data.IR", { dimM, dimR, dimN });
    if (f.compressed && ir >= 0)
    {
        // Shuffled and deflated, as the SOFA tools write it (libmysofa undoes both unconditionally); libmysofa refuses
        // chunks of a million elements or more.
        const size_t rows = std::clamp<size_t> (1048575 / std::max<size_t> (1, R * N), 1, std::max<size_t> (1, M));
        const size_t chunk[3] = { rows, R, std::max<size_t> (1, N) };
        w.ok (nc_def_var_chunking (w.ncid, ir, NC_CHUNKED, chunk), "Data.IR chunking");
        w.ok (nc_def_var_deflate (w.ncid, ir, 1, 1, 4), "Data.IR deflate");
    }
    const int rate = w.variable ("Data.SamplingRate", { dimI });
    w.text (rate, "Units", f.sampleRateUnits);

    int delay = -1;
    if (f.delayShape == SofaFixture::DelayShape::perReceiver)
        delay = w.variable ("Data.Delay", { dimI, dimR });
    else if (f.delayShape == SofaFixture::DelayShape::perMeasurement)
        delay = w.variable ("Data.Delay", { dimM, dimR });

    w.ok (nc_enddef (w.ncid), "enddef");

    w.put (listener, { 0.0, 0.0, 0.0 }, "ListenerPosition");
    w.put (receiver, std::vector<double> (f.receiverPositions.begin(), f.receiverPositions.end()), "ReceiverPosition");
    w.put (emitter, { 0.0, 0.0, 0.0 }, "EmitterPosition");

    std::vector<double> positions;
    for (const auto& p : f.sourcePositions)
        positions.insert (positions.end(), p.begin(), p.end());
    w.put (source, positions, "SourcePosition");

    std::vector<double> taps = f.ir;
    if (taps.empty())
    {
        for (size_t m = 0; m < M; ++m)
            for (size_t r = 0; r < R; ++r)
                for (size_t n = 0; n < N; ++n)
                    taps.push_back (SofaFixture::tapValue ((int) m, (int) r, (int) n));
    }
    w.put (ir, taps, "Data.IR");
    w.put (rate, { f.sampleRate }, "Data.SamplingRate");

    if (delay >= 0)
    {
        const size_t count = f.delayShape == SofaFixture::DelayShape::perReceiver ? R : M * R;
        w.put (delay, f.delays.empty() ? std::vector<double> (count, 0.0) : f.delays, "Data.Delay");
    }

    w.ok (nc_close (w.ncid), "close");
    return w.error;
}

SofaFixtureDirectory::SofaFixtureDirectory()
{
    // Next to the test binary, i.e. in the build tree; one directory per test so parallel test processes never collide.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const juce::String name = info != nullptr ? juce::String (info->test_suite_name()) + "." + info->name() : juce::String ("fixtures");
    dir = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
              .getParentDirectory()
              .getChildFile ("sofa-fixtures")
              .getChildFile (name.replaceCharacters ("/", "_"));
    dir.deleteRecursively();
    dir.createDirectory();
}

SofaFixtureDirectory::~SofaFixtureDirectory() { dir.deleteRecursively(); }

juce::File SofaFixtureDirectory::write (const std::string& name, const SofaFixture& fixture) const
{
    const auto file = dir.getChildFile (name);
    const auto error = writeSofaFixture (file, fixture);
    EXPECT_EQ (error, "") << "writing " << name;
    return file;
}
} // namespace arv::test

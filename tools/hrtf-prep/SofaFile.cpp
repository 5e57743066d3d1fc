/*
 * Reads and writes SOFA SimpleFreeFieldHRIR files. writeSofaFile defines a netCDF-4 file's
 * dimensions, variables and attributes, ends define mode and then writes the data. NetcdfWriter
 * keeps only the first failing call's message and lets later calls run, so the function returns
 * one error string at the end. sofaContentsOf maps an HrirSet onto per-measurement delays and
 * compressed responses. readSofaFile loads a file with libmysofa, checks its shape and values,
 * resamples and scales it when the rate differs, converts positions to spherical and fills the
 * set.
 */
#include "SofaFile.h"

#include <mysofa.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace arv::hrtfprep
{
namespace
{
struct NetcdfWriter
{
    int ncid = -1;
    std::string error;

    // Returns whether the call succeeded; later failures, often caused by the first one, do not
    // overwrite the first message.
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

    // Returns -1 on failure; variables defined on it then fail too, and only the first message is
    // kept.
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

    // Skips a variable whose definition failed (id -1) and skips an empty vector, which leaves
    // that variable unwritten.
    void put (int varid, const std::vector<double>& values, const char* what)
    {
        if (varid >= 0 && ! values.empty())
            ok (nc_put_var_double (ncid, varid, values.data()), what);
    }
};

struct MysofaDeleter
{
    void operator() (MYSOFA_HRTF* hrtf) const noexcept { mysofa_free (hrtf); }
};

bool allFinite (const float* values, size_t count)
{
    // Vacuously true when count is 0.
    return std::all_of (values, values + count, [] (float v) { return std::isfinite (v); });
}
} // namespace

std::map<std::string, std::string> simpleFreeFieldHrirAttributes()
{
    return { { "Conventions", "SOFA" },           { "Version", "1.0" },  { "SOFAConventions", "SimpleFreeFieldHRIR" },
             { "SOFAConventionsVersion", "1.0" }, { "DataType", "FIR" }, { "RoomType", "free field" } };
}

std::string writeSofaFile (const std::string& path, const SofaFileContents& f)
{
    // The names follow SOFA's dimensions: M measurements, N samples per response and R receivers.
    // A negative sample count becomes 0.
    const size_t M = f.sourcePositions.size();
    const size_t N = (size_t) std::max (f.samples, 0);
    const size_t R = 2;

    // libmysofa 1.3.1 follows at most about two dozen object-header continuation chunks per file and fails with
    // 10001 beyond that. netCDF-4 opens a new chunk whenever an attribute no longer fits, so headers stay small: no
    // attribute creation order, no fill values, and only the attributes libmysofa checks on the positions.
    NetcdfWriter w;
    // NC_CLOBBER replaces an existing file at the path.
    if (! w.ok (nc_create (path.c_str(), NC_NETCDF4 | NC_CLOBBER | NC_NOATTCREORD, &w.ncid), "create"))
        return w.error;

    // Global attributes are written in the map's key order.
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

    // The measurement-major, receiver, then sample order matches the flat layout of f.ir.
    const int ir = w.variable ("Data.IR", { dimM, dimR, dimN });
    if (f.compressed && ir >= 0)
    {
        // Shuffled and deflated (libmysofa undoes both unconditionally); libmysofa refuses chunks of a million
        // elements or more.
        const size_t rows = std::clamp<size_t> (1048575 / std::max<size_t> (1, R * N), 1, std::max<size_t> (1, M));
        const size_t chunk[3] = { rows, R, std::max<size_t> (1, N) };
        w.ok (nc_def_var_chunking (w.ncid, ir, NC_CHUNKED, chunk), "Data.IR chunking");
        // The shuffle filter is on, with deflate level 4.
        w.ok (nc_def_var_deflate (w.ncid, ir, 1, 1, 4), "Data.IR deflate");
    }
    const int rate = w.variable ("Data.SamplingRate", { dimI });
    w.text (rate, "Units", f.sampleRateUnits);

    // Any other delay shape writes no Data.Delay variable.
    int delay = -1;
    if (f.delayShape == SofaFileContents::DelayShape::perReceiver)
        delay = w.variable ("Data.Delay", { dimI, dimR });
    else if (f.delayShape == SofaFileContents::DelayShape::perMeasurement)
        delay = w.variable ("Data.Delay", { dimM, dimR });

    // Data can only be written after define mode ends.
    w.ok (nc_enddef (w.ncid), "enddef");

    w.put (listener, { 0.0, 0.0, 0.0 }, "ListenerPosition");
    w.put (receiver, std::vector<double> (f.receiverPositions.begin(), f.receiverPositions.end()), "ReceiverPosition");
    w.put (emitter, { 0.0, 0.0, 0.0 }, "EmitterPosition");

    // Each position's three coordinates go in row by row, giving M × 3 values.
    std::vector<double> positions;
    for (const auto& p : f.sourcePositions)
        positions.insert (positions.end(), p.begin(), p.end());
    w.put (source, positions, "SourcePosition");
    w.put (ir, f.ir, "Data.IR");
    w.put (rate, { f.sampleRate }, "Data.SamplingRate");

    if (delay >= 0)
    {
        // When no delays are given, zeros fill the variable: 2 for one pair shared by all
        // measurements, or M × 2 otherwise.
        const size_t count = f.delayShape == SofaFileContents::DelayShape::perReceiver ? R : M * R;
        w.put (delay, f.delays.empty() ? std::vector<double> (count, 0.0) : f.delays, "Data.Delay");
    }

    // The file is closed even after an earlier error, and that earlier message is the one
    // returned.
    w.ok (nc_close (w.ncid), "close");
    return w.error;
}

SofaFileContents sofaContentsOf (const HrirSet& set, std::map<std::string, std::string> globalAttributes)
{
    SofaFileContents contents;
    for (const auto& p : set.positions)
        contents.sourcePositions.push_back ({ p.azimuthDeg, p.elevationDeg, p.distanceM });
    contents.samples = set.length;
    contents.sampleRate = set.sampleRate;
    contents.ir = set.ir;
    contents.delayShape = SofaFileContents::DelayShape::perMeasurement;
    contents.delays = set.delays;
    contents.globalAttributes = std::move (globalAttributes);
    contents.compressed = true;
    return contents;
}

std::string readSofaFile (const std::string& path, double sampleRate, HrirSet& set)
{
    int code = 0;
    // The unique_ptr frees the loaded set on every early return.
    std::unique_ptr<MYSOFA_HRTF, MysofaDeleter> sofa (mysofa_load (path.c_str(), &code));
    if (sofa == nullptr)
        return path + ": libmysofa cannot read it (error " + std::to_string (code) + ")";
    if (const int check = mysofa_check (sofa.get()); check != 0)
        return path + ": not a SimpleFreeFieldHRIR set libmysofa accepts (error " + std::to_string (check) + ")";
    // These checks guarantee that the copies below, which assume two ears and M × 2 × N samples,
    // stay inside libmysofa's arrays.
    if (sofa->R != 2 || sofa->C != 3 || sofa->M == 0 || sofa->N == 0 || sofa->DataIR.elements != sofa->M * sofa->R * sofa->N)
        return path + ": expected M measurements of two receivers";
    if (! allFinite (sofa->DataIR.values, sofa->DataIR.elements) || ! allFinite (sofa->DataDelay.values, sofa->DataDelay.elements))
        return path + ": non-finite responses or delays";

    const float measuredRate = sofa->DataSamplingRate.values[0];
    // Rates within half a hertz of the target are used as they are.
    if (std::abs (measuredRate - (float) sampleRate) > 0.5f)
    {
        if (const int resampled = mysofa_resample (sofa.get(), (float) sampleRate); resampled != 0)
            return path + ": resampling failed (error " + std::to_string (resampled) + ")";
        // libmysofa's resampler keeps the sample values; the same sound in more taps has each tap smaller by the
        // ratio of the rates (as the plug-in's loader does it, so that both read a file alike).
        const float scale = measuredRate / (float) sampleRate;
        for (unsigned i = 0; i < sofa->DataIR.elements; ++i)
            sofa->DataIR.values[i] *= scale;
    }
    // Converts SourcePosition in place, so p[0..2] below are spherical coordinates.
    mysofa_tospherical (sofa.get());

    const int M = (int) sofa->M;
    const int N = (int) sofa->N;
    // Resetting the set first clears anything it held before.
    set = HrirSet {};
    set.sampleRate = sampleRate;
    set.length = N;
    set.ir.assign (sofa->DataIR.values, sofa->DataIR.values + (size_t) M * 2 * (size_t) N);
    set.delays.assign ((size_t) M * 2, 0.0);
    for (int m = 0; m < M; ++m)
    {
        const float* p = sofa->SourcePosition.values + 3 * m;
        set.positions.push_back ({ p[0], p[1], p[2] });

        // Two delay values are shared by every measurement, and 2M values give each measurement
        // its own pair. Any other count leaves the delays at zero.
        const auto delays = sofa->DataDelay.elements;
        for (int ear = 0; ear < 2; ++ear)
            if (delays == 2)
                set.delay (m, ear) = sofa->DataDelay.values[ear];
            else if (delays == 2 * (unsigned) M)
                set.delay (m, ear) = sofa->DataDelay.values[2 * m + ear];
    }
    return {};
}
} // namespace arv::hrtfprep

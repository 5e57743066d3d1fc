#pragma once

// What the test stand-in of the face-landmarker library replays. Tests write a script into the
// bytes of the "model" file; the stand-in parses it when a landmarker is created. Plain C++ so that
// both the stand-in library and the tests include it.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace arv::standin
{
struct Landmark
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    bool hasVisibility = false;
    float visibility = 0.0f;
    bool hasPresence = false;
    float presence = 0.0f;
};

struct Matrix
{
    std::int32_t rows = 4;
    std::int32_t cols = 4;
    std::vector<float> columnMajor; // rows * cols values
};

/** One detection's answer. */
struct Frame
{
    std::int32_t status = 0;
    std::int32_t delayMs = 0; // detection takes this long, like a slow machine
    bool hasErrorText = false;
    std::string errorText;
    std::vector<std::vector<Landmark>> faces;
    std::vector<Matrix> matrices;
};

struct Script
{
    std::int32_t createStatus = 0;
    bool createReturnsHandle = true;
    bool hasCreateErrorText = false;
    std::string createErrorText;

    std::int32_t imageStatus = 0;
    bool hasImageErrorText = false;
    std::string imageErrorText;

    /** Pick the frame by the number that the fake camera stamps into the pixels (else by call count). */
    bool selectByFrameTag = false;

    std::vector<Frame> frames; // played cyclically; empty: no face ever
};

//==============================================================================
// Frame tags: the fake camera writes the frame number into the first pixels of row 0, the same
// byte in all three channels so that a BGR <-> RGB swap leaves it readable.
constexpr int frameTagPixels = 8;
constexpr std::uint8_t frameTagMagic[4] = { 0xA5, 0x5A, 0xC3, 0x3C };

inline void writeFrameTag (std::uint8_t* threeChannelRow, std::uint32_t number)
{
    for (int i = 0; i < 8; ++i)
    {
        const auto byte = i < 4 ? (std::uint8_t) ((number >> (8 * i)) & 0xff) : frameTagMagic[i - 4];
        threeChannelRow[3 * i] = threeChannelRow[3 * i + 1] = threeChannelRow[3 * i + 2] = byte;
    }
}

inline bool readFrameTag (const std::uint8_t* threeChannelRow, int width, std::uint32_t& number)
{
    if (width < frameTagPixels)
        return false;

    for (int i = 4; i < 8; ++i)
        if (threeChannelRow[3 * i] != frameTagMagic[i - 4])
            return false;

    number = 0;

    for (int i = 0; i < 4; ++i)
        number |= (std::uint32_t) threeChannelRow[3 * i] << (8 * i);

    return true;
}

//==============================================================================
namespace detail
{
struct Writer
{
    std::string out;

    template <typename T> void pod (const T& v) { out.append (reinterpret_cast<const char*> (&v), sizeof (T)); }

    void text (const std::string& s)
    {
        pod ((std::uint32_t) s.size());
        out += s;
    }
};

struct Reader
{
    const char* data;
    std::size_t size;
    std::size_t pos = 0;
    bool ok = true;

    template <typename T> T pod()
    {
        T v {};

        if (! ok || size - pos < sizeof (T))
        {
            ok = false;
            return v;
        }

        std::memcpy (&v, data + pos, sizeof (T));
        pos += sizeof (T);
        return v;
    }

    std::string text()
    {
        const auto n = pod<std::uint32_t>();

        if (! ok || size - pos < n)
        {
            ok = false;
            return {};
        }

        std::string s (data + pos, n);
        pos += n;
        return s;
    }

    /** A count that cannot exceed what is left of the buffer (guards against huge allocations). */
    std::uint32_t count (std::size_t minBytesPerItem)
    {
        const auto n = pod<std::uint32_t>();

        if (ok && (std::size_t) n * minBytesPerItem > size - pos)
            ok = false;

        return ok ? n : 0;
    }
};
} // namespace detail

constexpr char scriptMagic[8] = { 'A', 'R', 'V', 'S', 'T', 'N', 'D', '1' };

inline std::string serialise (const Script& s)
{
    detail::Writer w;
    w.out.append (scriptMagic, sizeof (scriptMagic));
    w.pod (s.createStatus);
    w.pod (s.createReturnsHandle);
    w.pod (s.hasCreateErrorText);
    w.text (s.createErrorText);
    w.pod (s.imageStatus);
    w.pod (s.hasImageErrorText);
    w.text (s.imageErrorText);
    w.pod (s.selectByFrameTag);
    w.pod ((std::uint32_t) s.frames.size());

    for (const auto& f : s.frames)
    {
        w.pod (f.status);
        w.pod (f.delayMs);
        w.pod (f.hasErrorText);
        w.text (f.errorText);
        w.pod ((std::uint32_t) f.faces.size());

        for (const auto& face : f.faces)
        {
            w.pod ((std::uint32_t) face.size());

            for (const auto& l : face)
            {
                w.pod (l.x);
                w.pod (l.y);
                w.pod (l.z);
                w.pod (l.hasVisibility);
                w.pod (l.visibility);
                w.pod (l.hasPresence);
                w.pod (l.presence);
            }
        }

        w.pod ((std::uint32_t) f.matrices.size());

        for (const auto& m : f.matrices)
        {
            w.pod (m.rows);
            w.pod (m.cols);
            w.pod ((std::uint32_t) m.columnMajor.size());

            for (auto v : m.columnMajor)
                w.pod (v);
        }
    }

    return w.out;
}

inline bool parse (const void* data, std::size_t size, Script& s)
{
    if (data == nullptr || size < sizeof (scriptMagic) || std::memcmp (data, scriptMagic, sizeof (scriptMagic)) != 0)
        return false;

    detail::Reader r { static_cast<const char*> (data), size, sizeof (scriptMagic) };
    s = {};
    s.createStatus = r.pod<std::int32_t>();
    s.createReturnsHandle = r.pod<bool>();
    s.hasCreateErrorText = r.pod<bool>();
    s.createErrorText = r.text();
    s.imageStatus = r.pod<std::int32_t>();
    s.hasImageErrorText = r.pod<bool>();
    s.imageErrorText = r.text();
    s.selectByFrameTag = r.pod<bool>();
    s.frames.resize (r.count (8));

    for (auto& f : s.frames)
    {
        f.status = r.pod<std::int32_t>();
        f.delayMs = r.pod<std::int32_t>();
        f.hasErrorText = r.pod<bool>();
        f.errorText = r.text();
        f.faces.resize (r.count (4));

        for (auto& face : f.faces)
        {
            face.resize (r.count (22));

            for (auto& l : face)
            {
                l.x = r.pod<float>();
                l.y = r.pod<float>();
                l.z = r.pod<float>();
                l.hasVisibility = r.pod<bool>();
                l.visibility = r.pod<float>();
                l.hasPresence = r.pod<bool>();
                l.presence = r.pod<float>();
            }
        }

        f.matrices.resize (r.count (12));

        for (auto& m : f.matrices)
        {
            m.rows = r.pod<std::int32_t>();
            m.cols = r.pod<std::int32_t>();
            m.columnMajor.resize (r.count (4));

            for (auto& v : m.columnMajor)
                v = r.pod<float>();
        }
    }

    return r.ok;
}

//==============================================================================
/** What the stand-in saw and holds, read by tests through ArvStandInGetState. */
struct State
{
    // Live objects: each must be back at zero once the runtime has closed everything.
    std::int64_t liveLandmarkers = 0;
    std::int64_t liveImages = 0;
    std::int64_t liveResults = 0;
    std::int64_t liveErrorTexts = 0;

    std::int64_t createCalls = 0;
    std::int64_t detectCalls = 0;
    std::int64_t violations = 0;
    char lastViolation[256] = {};

    unsigned char lastOptions[88] = {};
    std::uint32_t lastModelSize = 0;
    std::int32_t lastImageFormat = -1;
    std::int32_t lastImageWidth = 0;
    std::int32_t lastImageHeight = 0;
    std::int32_t lastImageByteCount = 0;
    std::int64_t lastTimestampMs = -1;
    std::uint32_t lastFrameTag = 0;
    bool lastFrameHadTag = false;
};

using GetStateFn = void (*) (State*);
using ResetFn = void (*)();
constexpr const char* getStateName = "ArvStandInGetState";
constexpr const char* resetName = "ArvStandInReset";
} // namespace arv::standin

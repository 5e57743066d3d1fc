// A stand-in for the face-landmarker library, for tests only. It exports the same seven C
// functions, checks every argument the program passes, replays a script carried in the model
// bytes, and counts the objects it hands out so that tests can prove the program returns them.

#include "StandInScript.h"
#include "tracking/FaceLandmarkerRecords.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#if defined(_WIN32)
// C linkage keeps the exported names plain, so the program can look each function up by the name
// it expects.
#define ARV_STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define ARV_STANDIN_EXPORT extern "C" __attribute__ ((visibility ("default")))
#endif

namespace
{
using namespace arv::standin;

// One created landmarker: its parsed script and the last accepted timestamp, which starts at the
// lowest int64 so that any first timestamp passes. calls counts only detections that passed every
// check.
struct Landmarker
{
    Script script;
    std::int64_t lastTimestamp = std::numeric_limits<std::int64_t>::min();
    std::uint64_t calls = 0;
};

// Holds its own copy of the pixels, so the caller's buffer may be released as soon as creation
// returns.
struct Image
{
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Everything a result hands out, so that CloseResult can free it and tests can count it.
struct ResultStorage
{
    std::vector<std::vector<ArvMpNormalizedLandmark>> landmarks;
    std::vector<ArvMpNormalizedLandmarks> lists;
    std::vector<std::vector<float>> matrixData;
    std::vector<ArvMpMatrix> matrices;
};

// All bookkeeping is global and every exported function takes this one mutex, so tests may read
// the state from other threads while the program calls in.
std::mutex lock;
State state;
std::set<Landmarker*> landmarkers;
std::set<Image*> images;
std::map<const void*, ResultStorage*> results; // keyed by the lists pointer handed out
std::set<char*> errorTexts;

// A malloc'd, terminated copy that is registered here. MpErrorFree accepts only texts from this
// set, and each one counts as live until it is freed there.
char* makeErrorText (const std::string& text)
{
    auto* copy = static_cast<char*> (std::malloc (text.size() + 1));
    std::memcpy (copy, text.c_str(), text.size() + 1);
    errorTexts.insert (copy);
    ++state.liveErrorTexts;
    return copy;
}

// Records the text, truncated to 255 characters by snprintf, and hands it back as an error text
// when the caller gave somewhere to put it; that text must then be freed like any other. Every
// violation returns 3.
int violation (const std::string& what, char** errorMessage)
{
    ++state.violations;
    std::snprintf (state.lastViolation, sizeof (state.lastViolation), "%s", what.c_str());

    if (errorMessage != nullptr)
        *errorMessage = makeErrorText ("stand-in: " + what);

    return 3;
}

// Compares raw bytes, padding included, so the caller must clear the whole record, for example
// with memset, and not just its fields.
bool isAllZero (const void* p, std::size_t n)
{
    auto* b = static_cast<const unsigned char*> (p);

    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;

    return true;
}
} // namespace

ARV_STANDIN_EXPORT int MpFaceLandmarkerCreate (ArvMpFaceLandmarkerOptions* options, void** landmarker, char** errorMessage)
{
    std::lock_guard<std::mutex> guard (lock);
    ++state.createCalls;

    if (options == nullptr || landmarker == nullptr || errorMessage == nullptr)
        return violation ("create: null argument", errorMessage);

    // The option bytes are recorded before any check, so a test can inspect even a rejected call.
    std::memcpy (state.lastOptions, options, sizeof (state.lastOptions));
    state.lastModelSize = options->baseOptions.modelAssetBufferCount;

    const auto& b = options->baseOptions;

    if (b.modelAssetBuffer == nullptr || b.modelAssetBufferCount == 0)
        return violation ("create: no model buffer", errorMessage);
    // Every path and reserved field must be null or zero, so only a model given as a buffer
    // passes.
    if (b.modelAssetPath != nullptr || b.reserved0 != nullptr || b.reserved1 != 0 || b.reserved2 != nullptr || b.reserved3 != nullptr)
        return violation ("create: unexpected base options", errorMessage);
    if (options->runningMode != 2)
        return violation ("create: running mode is not video", errorMessage);
    if (options->numFaces != 1)
        return violation ("create: face count is not 1", errorMessage);
    if (options->outputFaceBlendshapes || ! options->outputFacialTransformationMatrixes)
        return violation ("create: wrong outputs", errorMessage);
    if (options->resultCallback != nullptr)
        return violation ("create: callback given", errorMessage);

    auto created = std::make_unique<Landmarker>();

    // A model that does not parse returns 4 with an error text but is not counted as a violation;
    // the unique_ptr frees the unused landmarker.
    if (! parse (b.modelAssetBuffer, b.modelAssetBufferCount, created->script))
    {
        *errorMessage = makeErrorText ("stand-in: model is not a script");
        return 4;
    }

    const auto& s = created->script;

    // Status, handle and text are independent: a script can return a nonzero status together with
    // a handle, or status 0 without one, and the text is written in either case.
    if (s.hasCreateErrorText)
        *errorMessage = makeErrorText (s.createErrorText);

    // Without a handle the landmarker is freed here and *landmarker is left untouched.
    if (! s.createReturnsHandle)
        return s.createStatus;

    auto* raw = created.release();
    landmarkers.insert (raw);
    ++state.liveLandmarkers;
    *landmarker = raw;
    return s.createStatus;
}

ARV_STANDIN_EXPORT int MpImageCreateFromUint8Data (int format, int width, int height, const std::uint8_t* pixels, int byteCount,
                                                   void** image, char** errorMessage)
{
    std::lock_guard<std::mutex> guard (lock);
    state.lastImageFormat = format;
    state.lastImageWidth = width;
    state.lastImageHeight = height;
    state.lastImageByteCount = byteCount;

    if (image == nullptr || errorMessage == nullptr || pixels == nullptr)
        return violation ("image: null argument", errorMessage);
    if (format != 1)
        return violation ("image: format is not SRGB", errorMessage);
    // The size is computed in 64 bits so that large dimensions cannot overflow: 640 by 480 must
    // come with exactly 921600 bytes.
    if (width <= 0 || height <= 0 || (std::int64_t) byteCount != (std::int64_t) width * height * 3)
        return violation ("image: size and byte count disagree", errorMessage);

    // The scripted image failure applies to every creation of every live landmarker.
    for (auto* l : landmarkers)
    {
        // Landmarkers are visited in set (pointer) order and the first nonzero imageStatus decides
        // the return; a script with only a text still writes it and lets creation go ahead.
        if (l->script.imageStatus != 0 || l->script.hasImageErrorText)
        {
            if (l->script.hasImageErrorText)
                *errorMessage = makeErrorText (l->script.imageErrorText);

            if (l->script.imageStatus != 0)
                return l->script.imageStatus;
        }
    }

    auto* created = new Image { width, height, std::vector<std::uint8_t> (pixels, pixels + byteCount) };
    images.insert (created);
    ++state.liveImages;
    *image = created;
    return 0;
}

ARV_STANDIN_EXPORT void MpImageFree (void* image)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* img = static_cast<Image*> (image);

    if (images.erase (img) == 0)
    {
        violation ("image free: unknown image", nullptr);
        return;
    }

    delete img;
    --state.liveImages;
}

ARV_STANDIN_EXPORT int MpFaceLandmarkerDetectForVideo (void* landmarker, void* image, const void* imageProcessingOptions,
                                                       std::int64_t timestampMs, ArvMpFaceLandmarkerResult* result, char** errorMessage)
{
    // A unique_lock, because the lock is released during a scripted delay.
    std::unique_lock<std::mutex> guard (lock);
    ++state.detectCalls;
    state.lastTimestampMs = timestampMs;

    auto* l = static_cast<Landmarker*> (landmarker);
    auto* img = static_cast<Image*> (image);

    if (landmarkers.count (l) == 0)
        return violation ("detect: unknown landmarker", errorMessage);
    if (images.count (img) == 0)
        return violation ("detect: unknown image", errorMessage);
    if (imageProcessingOptions != nullptr)
        return violation ("detect: per-call options given", errorMessage);
    if (result == nullptr || errorMessage == nullptr)
        return violation ("detect: null argument", errorMessage);
    if (! isAllZero (result, sizeof (*result)))
        return violation ("detect: result record not zeroed", errorMessage);
    // Timestamps must rise strictly per landmarker: after 100, a second 100 fails. A call rejected
    // here changes neither lastTimestamp nor calls.
    if (timestampMs <= l->lastTimestamp)
        return violation ("detect: timestamp not increasing", errorMessage);

    l->lastTimestamp = timestampMs;
    const auto call = l->calls++;

    std::uint32_t tag = 0;
    // readFrameTag needs the image to be at least 8 pixels wide; otherwise the frame counts as
    // untagged.
    state.lastFrameHadTag = readFrameTag (img->pixels.data(), img->width, tag);
    state.lastFrameTag = tag;

    const auto& frames = l->script.frames;

    // With no frames the call succeeds and leaves the record zeroed, so there is nothing to close.
    if (frames.empty())
        return 0;

    // With 3 frames, tag 7 picks frame 1, while by call count calls 0, 1, 2 and 3 pick frames 0,
    // 1, 2 and 0. Untagged images fall back to the call count even when selectByFrameTag is set.
    const auto index = (l->script.selectByFrameTag && state.lastFrameHadTag) ? tag % frames.size() : call % frames.size();
    const auto& f = frames[index];

    if (f.delayMs > 0)
    {
        // Sleep without the lock so that other calls (tests reading the state) go on meanwhile.
        guard.unlock();
        std::this_thread::sleep_for (std::chrono::milliseconds (f.delayMs));
        guard.lock();
    }

    // A text can come with status 0 too, and the caller must free it either way.
    if (f.hasErrorText)
        *errorMessage = makeErrorText (f.errorText);

    if (f.status != 0)
        return f.status;

    // A frame with neither faces nor matrices succeeds without storage, so CloseResult later finds
    // no entry for it.
    if (f.faces.empty() && f.matrices.empty())
        return 0;

    auto* storage = new ResultStorage();

    for (const auto& face : f.faces)
    {
        std::vector<ArvMpNormalizedLandmark> converted;

        for (const auto& s : face)
            converted.push_back ({ s.x, s.y, s.z, s.hasVisibility, s.visibility, s.hasPresence, s.presence, nullptr });

        storage->landmarks.push_back (std::move (converted));
    }

    // The lists are taken only after every face has been pushed, and point into the inner vectors'
    // buffers, which stay in place for as long as storage lives; the matrices below point into
    // matrixData the same way.
    for (auto& v : storage->landmarks)
        storage->lists.push_back ({ v.data(), (std::uint32_t) v.size() });

    for (const auto& m : f.matrices)
        storage->matrixData.push_back (m.columnMajor);

    for (std::size_t i = 0; i < f.matrices.size(); ++i)
        storage->matrices.push_back ({ f.matrices[i].rows, f.matrices[i].cols, storage->matrixData[i].data() });

    // Empty arrays are handed out as null with a count of 0.
    result->faceLandmarks = storage->lists.empty() ? nullptr : storage->lists.data();
    result->faceLandmarksCount = (std::uint32_t) storage->lists.size();
    result->facialTransformationMatrixes = storage->matrices.empty() ? nullptr : storage->matrices.data();
    result->facialTransformationMatrixesCount = (std::uint32_t) storage->matrices.size();

    // The record itself identifies the result: its address is what CloseResult receives.
    results[result] = storage;
    ++state.liveResults;
    return 0;
}

ARV_STANDIN_EXPORT void MpFaceLandmarkerCloseResult (ArvMpFaceLandmarkerResult* result)
{
    // Null and unknown records return quietly, with no violation, unlike an unknown image or error
    // text.
    std::lock_guard<std::mutex> guard (lock);

    if (result == nullptr)
        return;

    auto it = results.find (result);

    if (it == results.end())
        return; // an empty result owns nothing

    delete it->second;
    results.erase (it);
    --state.liveResults;
    // Zeroing the record lets the same record pass the all-zero check on the next detection, and a
    // second close finds no entry.
    std::memset (result, 0, sizeof (*result));
}

ARV_STANDIN_EXPORT int MpFaceLandmarkerClose (void* landmarker, char** errorMessage)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* l = static_cast<Landmarker*> (landmarker);

    // Closing an unknown landmarker, or one already closed, is a violation. Images and results are
    // tracked apart from landmarkers, so closing one leaves them live.
    if (landmarkers.erase (l) == 0)
        return violation ("close: unknown landmarker", errorMessage);

    delete l;
    --state.liveLandmarkers;
    return 0;
}

#if ! defined(ARV_STANDIN_OMIT_ERROR_FREE)
// This export is absent when ARV_STANDIN_OMIT_ERROR_FREE is defined. A null text is ignored, and
// only texts made by makeErrorText are accepted.
ARV_STANDIN_EXPORT void MpErrorFree (char* errorMessage)
{
    std::lock_guard<std::mutex> guard (lock);

    if (errorMessage == nullptr)
        return;

    if (errorTexts.erase (errorMessage) == 0)
    {
        violation ("error free: unknown text", nullptr);
        return;
    }

    std::free (errorMessage);
    --state.liveErrorTexts;
}
#endif

ARV_STANDIN_EXPORT void ArvStandInGetState (State* out)
{
    std::lock_guard<std::mutex> guard (lock);

    // The whole State is copied under the lock, so a test never sees it half updated.
    if (out != nullptr)
        *out = state;
}

// Clears the history; live counts stay, so a leak from an earlier test still shows.
ARV_STANDIN_EXPORT void ArvStandInReset()
{
    std::lock_guard<std::mutex> guard (lock);
    // The live counts are saved before the reset; every other field, violations and lastViolation
    // included, goes back to its State default, such as -1 for lastImageFormat.
    const State live = state;
    state = {};
    state.liveLandmarkers = live.liveLandmarkers;
    state.liveImages = live.liveImages;
    state.liveResults = live.liveResults;
    state.liveErrorTexts = live.liveErrorTexts;
}

#include "support/landmarker_standin/StandInAccess.h"
#include "tracking/FaceLandmarker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace arv;
using arv::test::LandmarkerStandInAccess;

namespace
{
standin::Landmark plainLandmark (float x, float y)
{
    standin::Landmark l;
    l.x = x;
    l.y = y;
    l.z = -0.01f;
    return l;
}

// Each landmark's x is 0.0001 above the one before, so landmark 5 of a face centred at 0.3 sits at
// 0.3005 and any mix-up of indices or faces shows.
std::vector<standin::Landmark> faceAt (float centreX, int count = 478)
{
    std::vector<standin::Landmark> face;

    for (int i = 0; i < count; ++i)
        face.push_back (plainLandmark (centreX + 0.0001f * (float) i, 0.5f));

    return face;
}

// Element i of the column-major storage holds i, so element (r, c) holds rows times c plus r; for
// a 4 by 4 matrix that is 4c + r.
standin::Matrix matrixWithElements (int rows, int cols)
{
    standin::Matrix m;
    m.rows = rows;
    m.cols = cols;

    for (int i = 0; i < rows * cols; ++i)
        m.columnMajor.push_back ((float) i);

    return m;
}

class FaceLandmarkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standIn.isLoaded());
        ASSERT_TRUE (standIn.nothingLive());
    }

    void TearDown() override
    {
        landmarker.close();
        EXPECT_TRUE (standIn.nothingLive());
    }

    juce::File model (const standin::Script& script, const juce::String& name = "face_landmarker.task")
    {
        return LandmarkerStandInAccess::writeModel (folder.getFile(), script, name);
    }

    bool loadWith (const standin::Script& script) { return landmarker.load (LandmarkerStandInAccess::libraryFile(), model (script)); }

    bool detectOnce (std::vector<FaceLandmark>& landmarks, float* matrix)
    {
        return landmarker.detect (pixels.data(), width, height, ++timestamp, landmarks, matrix);
    }

    LandmarkerStandInAccess standIn;
    LandmarkerStandInAccess::ScratchFolder folder;
    MediaPipeFaceLandmarker landmarker;
    static constexpr int width = 64, height = 48;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t> (width * height * 3, 128);
    std::int64_t timestamp = 1000;

public:
    FaceLandmarkerTest() = default;
    ~FaceLandmarkerTest() override { landmarker.close(); }
};

// memcpy reads a field at any byte offset without alignment or aliasing trouble, so the record is
// checked byte for byte as the library sees it, whatever the C++ declaration says.
template <typename T> T fieldAt (const unsigned char* record, int offset)
{
    T v;
    std::memcpy (&v, record + offset, sizeof (T));
    return v;
}
} // namespace

TEST_F (FaceLandmarkerTest, OptionsRecordAsTheLibrarySeesIt)
{
    standin::Script script;
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();
    EXPECT_TRUE (landmarker.hasHandle());
    EXPECT_TRUE (landmarker.getLastError().isEmpty());

    const auto s = standIn.state();
    EXPECT_EQ (s.violations, 0) << s.lastViolation;
    const auto* o = s.lastOptions;
    EXPECT_NE (fieldAt<const void*> (o, 0), nullptr);
    EXPECT_EQ (fieldAt<std::uint32_t> (o, 8), (std::uint32_t) standin::serialise (script).size());

    for (int offset : { 16, 24, 32, 40, 48, 80 })
        EXPECT_EQ (fieldAt<std::uint64_t> (o, offset), 0u) << "offset " << offset;

    EXPECT_EQ (fieldAt<std::int32_t> (o, 56), 2);
    EXPECT_EQ (fieldAt<std::int32_t> (o, 60), 1);
    EXPECT_EQ (fieldAt<float> (o, 64), 0.5f);
    EXPECT_EQ (fieldAt<float> (o, 68), 0.5f);
    EXPECT_EQ (fieldAt<float> (o, 72), 0.5f);
    EXPECT_EQ (o[76], 0);
    EXPECT_EQ (o[77], 1);
    EXPECT_EQ (o[78], 0);
    EXPECT_EQ (o[79], 0);
}

// The second face has only 100 landmarks, so getting 478 proves that the first face was taken.
// Landmark 2 sets neither presence nor visibility, and its weight comes out as 1.0.
TEST_F (FaceLandmarkerTest, TwoFacesGiveTheFirstOnlyWithItsWeightsAndTheMatrixRowByRow)
{
    standin::Script script;
    standin::Frame frame;
    auto first = faceAt (0.3f);
    first[0].hasPresence = true; // presence wins over visibility
    first[0].presence = 0.7f;
    first[0].hasVisibility = true;
    first[0].visibility = 0.2f;
    first[1].hasVisibility = true; // visibility alone
    first[1].visibility = 0.4f;
    frame.faces = { first, faceAt (0.8f, 100) };
    frame.matrices = { matrixWithElements (4, 4), matrixWithElements (4, 4) };
    script.frames = { frame };
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();

    std::vector<FaceLandmark> landmarks;
    float matrix[16];
    ASSERT_TRUE (detectOnce (landmarks, matrix));

    ASSERT_EQ (landmarks.size(), 478u);
    EXPECT_FLOAT_EQ (landmarks[5].x, 0.3f + 0.0005f);
    EXPECT_FLOAT_EQ (landmarks[5].y, 0.5f);
    EXPECT_FLOAT_EQ (landmarks[5].z, -0.01f);
    EXPECT_FLOAT_EQ (landmarks[0].weight, 0.7f);
    EXPECT_FLOAT_EQ (landmarks[1].weight, 0.4f);
    EXPECT_FLOAT_EQ (landmarks[2].weight, 1.0f);

    // Column-major element (r, c) was 4c + r; row by row it must sit at 4r + c.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ (matrix[4 * r + c], (float) (4 * c + r));

    const auto s = standIn.state();
    EXPECT_EQ (s.lastImageFormat, 1);
    EXPECT_EQ (s.lastImageWidth, width);
    EXPECT_EQ (s.lastImageHeight, height);
    // 64 by 48 pixels at three bytes each is 9216 bytes, so the image is handed over tightly
    // packed, with no row padding.
    EXPECT_EQ (s.lastImageByteCount, width * height * 3);
    EXPECT_EQ (s.lastTimestampMs, timestamp);
    EXPECT_EQ (s.violations, 0) << s.lastViolation;
}

// The matrix starts zeroed, so all sixteen NaNs show that detect overwrites it whenever no 4 by 4
// matrix arrives, while the landmarks are still delivered.
TEST_F (FaceLandmarkerTest, MatrixThatIsNotFourByFourOrAbsentLeavesNaN)
{
    standin::Script script;
    standin::Frame threeByFour, noMatrix, nullFace;
    threeByFour.faces = { faceAt (0.5f) };
    threeByFour.matrices = { matrixWithElements (3, 4) };
    noMatrix.faces = { faceAt (0.5f) };
    script.frames = { threeByFour, noMatrix };
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();

    for (int i = 0; i < 2; ++i)
    {
        std::vector<FaceLandmark> landmarks;
        float matrix[16] = {};
        EXPECT_TRUE (detectOnce (landmarks, matrix));
        EXPECT_EQ (landmarks.size(), 478u);

        for (float v : matrix)
            EXPECT_TRUE (std::isnan (v));
    }
}

// The frames are played in order, one per detect call. Each call starts with one stale landmark in
// the vector, so a count of zero shows that a failure clears the output.
TEST_F (FaceLandmarkerTest, DetectionFailuresLeaveNothingAndSetTheError)
{
    standin::Script script;
    standin::Frame silentFailure, textFailure, textWithSuccess, noFace, nonFinite;
    silentFailure.status = 5;
    textFailure.status = 2;
    textFailure.hasErrorText = true;
    textFailure.errorText = "graph stalled";
    textWithSuccess.hasErrorText = true;
    textWithSuccess.errorText = "slow frame";
    textWithSuccess.faces = { faceAt (0.5f) };
    auto broken = faceAt (0.5f);
    broken[7].x = std::numeric_limits<float>::quiet_NaN();
    nonFinite.faces = { broken };
    nonFinite.matrices = { matrixWithElements (4, 4) };
    script.frames = { silentFailure, textFailure, textWithSuccess, noFace, nonFinite };
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();

    struct Expectation
    {
        bool found;
        size_t count;
        const char* error;
    };

    const Expectation expected[] = {
        { false, 0, "MediaPipe inference failed (status 5)" },
        { false, 0, "graph stalled" },
        { true, 478, "slow frame" },
        { false, 0, "slow frame" },
        { false, 0, "MediaPipe returned non-finite landmarks" },
    };

    for (const auto& e : expected)
    {
        std::vector<FaceLandmark> landmarks { FaceLandmark {} };
        float matrix[16] = {};
        EXPECT_EQ (detectOnce (landmarks, matrix), e.found) << e.error;
        EXPECT_EQ (landmarks.size(), e.count) << e.error;
        EXPECT_EQ (landmarker.getLastError(), juce::String (e.error));
        // No frame in this script carries a matrix, so the matrix stays NaN even on the successful
        // call.
        EXPECT_TRUE (std::isnan (matrix[0]));
    }

    EXPECT_EQ (standIn.state().violations, 0) << standIn.state().lastViolation;
}

TEST_F (FaceLandmarkerTest, ImageCreationFailureIsReported)
{
    standin::Script script;
    script.imageStatus = 9;
    standin::Frame frame;
    frame.faces = { faceAt (0.5f) };
    script.frames = { frame };
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();

    std::vector<FaceLandmark> landmarks;
    EXPECT_FALSE (detectOnce (landmarks, nullptr));
    EXPECT_EQ (landmarker.getLastError(), juce::String ("MediaPipe inference failed (status 9)"));
    EXPECT_EQ (standIn.state().detectCalls, 0);
}

// Without a loaded handle, detect still clears the landmarks and fills the matrix with NaN. Once
// loaded, null pixels, a zero width or a negative height are refused before the library is called,
// and the last error stays empty.
TEST_F (FaceLandmarkerTest, DetectWithoutHandleOrPixelsDoesNothing)
{
    std::vector<FaceLandmark> landmarks { FaceLandmark {} };
    float matrix[16] = {};
    EXPECT_FALSE (landmarker.detect (pixels.data(), width, height, 1, landmarks, matrix));
    EXPECT_TRUE (landmarks.empty());
    EXPECT_TRUE (std::isnan (matrix[15]));

    ASSERT_TRUE (loadWith ({}));
    EXPECT_FALSE (landmarker.detect (nullptr, width, height, 2, landmarks, matrix));
    EXPECT_FALSE (landmarker.detect (pixels.data(), 0, height, 3, landmarks, matrix));
    EXPECT_FALSE (landmarker.detect (pixels.data(), width, -1, 4, landmarks, matrix));
    EXPECT_EQ (standIn.state().detectCalls, 0);
    EXPECT_TRUE (landmarker.getLastError().isEmpty());
}

TEST_F (FaceLandmarkerTest, LoadFailuresGiveTheirTextsAndLeaveTheObjectClosed)
{
    const auto dir = folder.getFile();
    const auto goodModel = model ({});
    const auto modelFolder = dir.getChildFile ("face_landmarker_dir.task");
    modelFolder.createDirectory();
    const auto emptyModel = dir.getChildFile ("empty.task");
    emptyModel.create();
    const auto notALibrary = dir.getChildFile ("libmediapipe.so");
    notALibrary.replaceWithText ("not a shared library");

    standin::Script failingWithText, failingSilently, okButNoHandle;
    failingWithText.createStatus = 3;
    failingWithText.hasCreateErrorText = true;
    failingWithText.createErrorText = "model graph is invalid";
    failingSilently.createStatus = 7;
    okButNoHandle.createReturnsHandle = false;

    struct Case
    {
        juce::File library, modelFile;
        juce::String error;
    };

    // A missing library file, or a model path that is a folder or does not exist, all give the
    // same text; an empty model file is reported as unreadable; a creation that reports success
    // but returns no handle is still a failure.
    const Case cases[] = {
        { juce::File(), goodModel, "MediaPipe library or face model is missing" },
        { dir.getChildFile ("absent.so"), goodModel, "MediaPipe library or face model is missing" },
        { LandmarkerStandInAccess::libraryFile(), modelFolder, "MediaPipe library or face model is missing" },
        { LandmarkerStandInAccess::libraryFile(), dir.getChildFile ("absent.task"), "MediaPipe library or face model is missing" },
        { notALibrary, goodModel, "Unable to load libmediapipe.so: " + LandmarkerStandInAccess::loaderReason (notALibrary) },
        { juce::File (ARV_LANDMARKER_STANDIN_PARTIAL_PATH), goodModel, "MediaPipe C API exports are incomplete" },
        { LandmarkerStandInAccess::libraryFile(), emptyModel, "Unable to read face_landmarker.task" },
        { LandmarkerStandInAccess::libraryFile(), model (failingWithText, "a.task"), "model graph is invalid" },
        { LandmarkerStandInAccess::libraryFile(), model (failingSilently, "b.task"), "MediaPipe task creation failed" },
        { LandmarkerStandInAccess::libraryFile(), model (okButNoHandle, "c.task"), "MediaPipe task creation failed" },
    };

    for (const auto& c : cases)
    {
        // Start from a loaded object: a failing load must also close what was there.
        ASSERT_TRUE (landmarker.load (LandmarkerStandInAccess::libraryFile(), goodModel));
        EXPECT_FALSE (landmarker.load (c.library, c.modelFile)) << c.error;
        EXPECT_EQ (landmarker.getLastError(), c.error);
        EXPECT_FALSE (landmarker.hasHandle());
        EXPECT_TRUE (standIn.nothingLive()) << c.error;

        std::vector<FaceLandmark> landmarks;
        EXPECT_FALSE (landmarker.detect (pixels.data(), width, height, ++timestamp, landmarks));
    }

    EXPECT_EQ (standIn.state().violations, 0) << standIn.state().lastViolation;
}

// The script alternates a good frame and a failing one, and the sixth call fails; close must
// release everything yet keep that call's error text.
TEST_F (FaceLandmarkerTest, CloseReturnsEverythingAndKeepsTheLastError)
{
    MediaPipeFaceLandmarker neverLoaded;
    neverLoaded.close();
    EXPECT_TRUE (neverLoaded.getLastError().isEmpty());

    standin::Script script;
    standin::Frame failing, face;
    failing.status = 4;
    face.faces = { faceAt (0.4f) };
    face.matrices = { matrixWithElements (4, 4) };
    script.frames = { face, failing };
    ASSERT_TRUE (loadWith (script)) << landmarker.getLastError();

    std::vector<FaceLandmark> landmarks;
    float matrix[16];

    for (int i = 0; i < 6; ++i)
        detectOnce (landmarks, matrix);

    landmarker.close();
    EXPECT_FALSE (landmarker.hasHandle());
    EXPECT_EQ (landmarker.getLastError(), juce::String ("MediaPipe inference failed (status 4)"));
    EXPECT_TRUE (standIn.nothingLive());
    // All six calls reached the library, so the failing frames were rejected by the library's
    // status and not beforehand.
    EXPECT_EQ (standIn.state().detectCalls, 6);
    EXPECT_EQ (standIn.state().violations, 0) << standIn.state().lastViolation;
}

// The window's refresh: it shows the processor's state and never changes it.

#include "EditorTestAccess.h"
#include "ParameterIds.h"
#include "processor/ProcessorTestSupport.h"
#include "support/SofaFixture.h"
#include "ui/EditorRefresh.h"

#include <gtest/gtest.h>

using P = arv::Parameter;

namespace
{
// Each test gets a fresh processor and a window on it with no cameras. Members are built in
// declaration order, so the processor exists before the window that takes it, and access wraps the
// window only once it is made.
struct RefreshFixture : ::testing::Test
{
    // Serialises the processor's whole saved state, so two blobs can be compared byte for byte to
    // show that ticks changed nothing.
    juce::MemoryBlock stateBlob()
    {
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return blob;
    }

    // Declared before the window, so it is destroyed after it and the window never outlives the
    // processor it shows.
    AurivaleAudioProcessor processor;
    std::unique_ptr<AurivaleAudioProcessorEditor> editor = arv::test::makeWindow (processor, std::vector<arv::CameraDeviceInfo> {});
    EditorTestAccess access { *editor };
};

// Writes a SOFA fixture into a new folder under the temp directory, named with a random Uuid, so
// repeated or parallel runs never share a path. The file keeps the given name, which the HRTF
// status later shows. The caller deletes the folder.
juce::File writeSofa (const juce::String& name)
{
    auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("arv-window-" + juce::Uuid().toString())
                    .getChildFile (name);
    file.getParentDirectory().createDirectory();
    const auto error = arv::test::writeSofaFixture (file, arv::test::SofaFixture {});
    // A failed write is recorded as a test failure, but the file is still returned, so the test
    // runs on and fails again at its status wait.
    EXPECT_TRUE (error.empty()) << error;
    return file;
}

double sliderValue (EditorTestAccess& access, arv::Parameter p)
{
    // The cast to a reference throws std::bad_cast if the control attached to p is not a slider.
    return dynamic_cast<juce::Slider&> (*access.attachedControl (p)).getValue();
}
} // namespace

TEST_F (RefreshFixture, PresetNameAndBusDiagnosticsFollowTheProcessor)
{
    processor.setPresetName ("Night mix");
    access.tick();
    EXPECT_EQ (access.presetNameText(), "Night mix");
    EXPECT_EQ (access.hostBusText(), processor.getIoDiagnosticsText());
    EXPECT_TRUE (access.hostBusText().startsWith ("Host input channels: 16\n"));
}

// With tracking never started, one tick shows every pose value and counter as zero, using the same
// fixed decimals as a live snapshot, and both tracking switches stay off.
TEST_F (RefreshFixture, TrackingOffDiagnosticsAndHeadMarker)
{
    access.tick();
    EXPECT_EQ (access.diagnosticsText(), "Tracking Off\n"
                                         "Yaw / Pitch / Roll: 0.0 / 0.0 / 0.0 deg\n"
                                         "Relative X / Y / Z: 0.000 / 0.000 / 0.000 m\n"
                                         "Confidence: 0.00  Vision: 0.0 fps / 0.0 ms\n"
                                         "Captured: 0  Dropped: 0  Misses: 0\n"
                                         "HRTF: 0.0 Hz / 0.0 ms build / 0.0 ms pose age");
    EXPECT_FALSE (access.trackingToggle().getToggleState());
    EXPECT_FALSE (access.trackingPageToggle().getToggleState());
}

TEST (EditorRefresh, DiagnosticsShowThePoseWithFixedDecimals)
{
    arv::HeadTrackingSnapshot t;
    t.pose.yaw = 0.5f;       // 28.6 deg
    t.pose.pitch = -0.0007f; // -0.04 deg: still signed
    t.pose.roll = -0.1f;
    t.pose.x = 0.0125f;
    t.pose.y = -0.2f;
    t.pose.z = 1.0f;
    t.pose.confidence = 0.876f;
    t.visionFps = 29.96f;
    t.processingMs = 7.04f;
    t.capturedFrames = 1200;
    t.droppedFrames = 3;
    t.missedFrames = 41;
    arv::HrtfPoseUpdateStatus f;
    f.updateRateHz = 59.94f;
    f.buildMs = 2.25f;
    f.poseAgeMs = 12.0f;

    // Angles go from radians to degrees at one decimal: yaw 0.5 is 28.65, shown 28.6, and roll
    // -0.1 is -5.73, shown -5.7. Offsets keep three decimals (0.0125 to 0.013), confidence two
    // (0.876 to 0.88), and rates and times one (29.96 to 30.0, 2.25 to 2.3).
    EXPECT_EQ (arv::editorRefresh::diagnosticsText ("Tracking", t, f), "Tracking\n"
                                                                       "Yaw / Pitch / Roll: 28.6 / -0.0 / -5.7 deg\n"
                                                                       "Relative X / Y / Z: 0.013 / -0.200 / 1.000 m\n"
                                                                       "Confidence: 0.88  Vision: 30.0 fps / 7.0 ms\n"
                                                                       "Captured: 1200  Dropped: 3  Misses: 41\n"
                                                                       "HRTF: 59.9 Hz / 2.3 ms build / 12.0 ms pose age");
}

TEST (EditorRefresh, HeadMarkerFollowsTheTrackedOffsetInsideTheRoom)
{
    const auto box = arv::makeRoomBox (4.0f, 6.0f, 3.0f);
    const arv::Vec3 L { 0.0f, 1.0f, 1.2f };
    arv::HeadTrackingSnapshot t;
    t.pose.x = 5.0f; // far beyond the right wall
    t.pose.y = -0.5f;
    t.pose.z = 0.1f;
    t.pose.yaw = 0.3f;

    auto m = arv::editorRefresh::headMarker (L, t, box);
    EXPECT_EQ (m.position.x, L.x); // camera not running: the listener facing front
    EXPECT_EQ (m.yaw, 0.0f);

    // With the camera running, the marker is the listener plus the offset, held inside the room: x
    // 0 + 5 is pulled back to 2.0, y 1 - 0.5 gives 0.5, z 1.2 + 0.1 gives 1.3, and yaw passes
    // through unchanged.
    t.cameraRunning = true;
    m = arv::editorRefresh::headMarker (L, t, box);
    EXPECT_FLOAT_EQ (m.position.x, 2.0f);
    EXPECT_FLOAT_EQ (m.position.y, 0.5f);
    EXPECT_FLOAT_EQ (m.position.z, 1.3f);
    EXPECT_FLOAT_EQ (m.yaw, 0.3f);
}

TEST_F (RefreshFixture, SofaButtonFollowsTheLoadedFileAndUnloadsAtOnce)
{
    // The processor is prepared first so that playing blocks can bring the HRTF status to ready.
    processor.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (arv::test::playUntilHrtfStatus (processor, access, "Ready: built-in HRTF")) << access.hrtfStatusText();
    EXPECT_EQ (access.sofaButton().getButtonText(), "Load SOFA");
    EXPECT_EQ (access.sofaButton().getTooltip(), "Load an external SOFA HRTF file");

    const auto sofa = writeSofa ("refresh.sofa");
    // Calls the window's file-chooser result directly with the fixture, as if the user had picked
    // it.
    access.sofaResult() (sofa);
    ASSERT_TRUE (arv::test::playUntilHrtfStatus (processor, access, "Ready: refresh.sofa")) << access.hrtfStatusText();
    EXPECT_EQ (access.sofaButton().getButtonText(), "Unload SOFA");
    EXPECT_EQ (access.sofaButton().getTooltip(), "Unload the external SOFA and restore the built-in HRTF");

    // Unload: the button changes before the built-in set has loaded.
    EditorTestAccess::click (access.sofaButton());
    EXPECT_EQ (access.sofaButton().getButtonText(), "Load SOFA");
    EXPECT_FALSE (processor.hasExternalHrtfFile());
    // A tick while the built-in set is still loading must not turn the text back to Unload.
    access.tick();
    EXPECT_EQ (access.sofaButton().getButtonText(), "Load SOFA");
    sofa.getParentDirectory().deleteRecursively();
}

TEST_F (RefreshFixture, CustomMaterialsShowAsCustomAndSurfacesShowTheirMaterials)
{
    // Preset "Wood Studio": its floor uses a material no custom surface may use, shown as Wood.
    arv::test::setParameter (processor, arv::parameterId (P::roomPreset), 1.0f);
    // The tick copies the preset into the preset box and into all six surface boxes.
    access.tick();
    EXPECT_EQ (access.presetBox().getText(), "Wood Studio");
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ (access.surfaceBoxes()[i].getText(), "Wood") << i;
    EXPECT_TRUE (access.roomStatusText().startsWith ("Wood Studio | RT60 125 Hz "));

    processor.setCustomRoomMaterialsEnabled (true);
    processor.setSurfaceMaterial (2, 3);
    access.tick();
    EXPECT_TRUE (access.customMaterialsToggle().getToggleState());
    // With custom materials on, the box shows Custom with no item selected, which is why its id
    // reads 0.
    EXPECT_EQ (access.presetBox().getText(), "Custom");
    EXPECT_EQ (access.presetBox().getSelectedId(), 0);
    EXPECT_EQ (access.surfaceBoxes()[2].getText(), "Absorber");
    EXPECT_TRUE (access.roomStatusText().startsWith ("Custom Materials | "));

    // The host automates the preset while custom is on: custom stays on and the box still says so.
    arv::test::setParameter (processor, arv::parameterId (P::roomPreset), 2.0f);
    // The parameter change reaches the window through queued messages, so the loop runs briefly
    // before the tick reads it.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    access.tick();
    EXPECT_TRUE (processor.isCustomRoomMaterialsEnabled());
    EXPECT_EQ (access.presetBox().getText(), "Custom");

    // Custom off: the box shows the preset in use again.
    processor.setCustomRoomMaterialsEnabled (false);
    access.tick();
    // Raw preset value 2 is the one the host set while custom was on, and it now shows as Concrete
    // Room.
    EXPECT_EQ (access.presetBox().getText(), "Concrete Room");
    EXPECT_EQ (access.surfaceBoxes()[0].getText(), "Concrete");
}

TEST_F (RefreshFixture, UserPicksSurviveTheNextTick)
{
    struct Pick
    {
        arv::ArvComboBox* box;
        int id;
        std::function<bool()> stored;
    };
    // Item ids are one above the stored index: preset id 3 stores index 2, and surface id 4 stores
    // material 3. The preset checks also need custom materials off, so the last preset pick must
    // leave custom mode.
    const Pick picks[] = {
        { &access.presetBox(), 3,
          [&] { return ! processor.isCustomRoomMaterialsEnabled() && processor.getActiveRoomMaterials().index == 2; } },
        { &access.surfaceBoxes()[3], 4, [&] { return processor.getActiveRoomMaterials().materials[3] == 3; } },
        { &access.speakerLayoutBox(), 4, [&] { return processor.getSpeakerLayout().speakers.size() == 12; } },
        { &access.presetBox(), 2,
          [&] { return ! processor.isCustomRoomMaterialsEnabled() && processor.getActiveRoomMaterials().index == 1; } },
    };
    for (const auto& pick : picks)
    {
        SCOPED_TRACE (pick.id);
        pick.box->applyUserPick (pick.id);
        // The first tick comes before the queued updates arrive and the second after them, so
        // neither one may overwrite the user's pick.
        access.tick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        access.tick();
        EXPECT_EQ (pick.box->getSelectedId(), pick.id);
        EXPECT_TRUE (pick.stored());
    }
}

TEST_F (RefreshFixture, TicksNeverChangeTheState)
{
    processor.setCustomRoomMaterialsEnabled (true);
    editor->setPage (virtualRoomPage);

    // The loop cycles through four kinds of change. For example, i = 4 sets surface 4 to material
    // 3, and i = 5 sets the width to 3 + 5 = 8 m.
    for (int i = 0; i < 100; ++i)
    {
        // The processor's state changes between ticks, as the host and the room model change it.
        switch (i % 4)
        {
            case 0: processor.setSurfaceMaterial (i % 6, (i / 4) % 2 == 0 ? 2 : 3); break;
            case 1: arv::test::setParameter (processor, arv::parameterId (P::roomWidthMetres), 3.0f + (float) (i % 7)); break;
            case 2: processor.setSpeakerLayout (i % 6); break;
            case 3: arv::test::setParameter (processor, arv::parameterId (P::roomPreset), (float) (i % 4)); break;
        }
        // Queued messages are delivered before the snapshot, so only the two ticks fall between
        // the blobs that are compared.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        const auto before = stateBlob();
        access.tick();
        access.tick();
        EXPECT_EQ (stateBlob(), before) << i;
    }
}

TEST_F (RefreshFixture, GraphIsRecomputedAtMostSixtyTimesASecondAndShowsTheLastValue)
{
    editor->setPage (virtualRoomPage);
    auto& slider = access.roomModes();

    // 50 moves of the slider within one tick.
    const auto before = access.graphComputations();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 1; i <= 50; ++i)
        slider.setValue (i, juce::sendNotificationSync);
    const auto elapsedSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    // The bound is one computation plus sixty per second elapsed: if the 50 moves take 0.1 s, at
    // most 1 + 6 = 7 are allowed.
    EXPECT_LE (access.graphComputations() - before, 1 + (int) (elapsedSeconds * 60.0));

    // The last value reaches the graph once the spacing allows it.
    const auto expected = processor.computeRoomResponse (50.0f, (float) sliderValue (access, P::ambientAmount),
                                                         (float) sliderValue (access, P::roomModesMaximumFrequency));
    ASSERT_TRUE (arv::test::pumpUntil (
        [&]
        {
            access.tick();
            // Ticks are pumped until the graph's data equals that response, showing that a move
            // held back by the rate limit is still drawn.
            return access.graph().getData().modeGain == expected.modeGain && access.graph().getData().curveDb == expected.curveDb;
        }));
}

TEST_F (RefreshFixture, MeterSeesOneLoudBlockAmongQuietOnes)
{
    processor.prepareToPlay (48000.0, 256);
    juce::MidiBuffer midi;
    // This first tick clears what the meter has seen, so the next tick covers exactly the 21
    // blocks below.
    access.tick();

    for (int block = 0; block < 21; ++block)
    {
        auto buffer = arv::test::makeHostBuffer (256);
        for (int j = 0; j < 256; ++j)
            buffer.setSample (0, j, block == 7 ? 0.5f : 0.001f);
        processor.processBlock (buffer, midi);
    }
    access.tick();
    const auto inputGainDb = processor.parameters.getRawParameterValue (arv::parameterId (P::inputGainDb))->load();
    // The meter holds the loudest block since the last tick, offset by the input gain parameter.
    EXPECT_NEAR (access.inputMeter().getLeftDb(), juce::Decibels::gainToDecibels (0.5f) + inputGainDb, 0.05f);

    // The next tick sees only what came after.
    auto quiet = arv::test::makeHostBuffer (256);
    for (int j = 0; j < 256; ++j)
        quiet.setSample (0, j, 0.001f);
    processor.processBlock (quiet, midi);
    access.tick();
    // Only one quiet block, near -60 dB before gain, has come since the last tick, so the loud
    // peak must be gone.
    EXPECT_LT (access.inputMeter().getLeftDb(), -50.0f);
}

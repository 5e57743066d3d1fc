// The window's control actions, driven as a user drives them, checked in the real processor.

#include "EditorTestAccess.h"
#include "ParameterIds.h"
#include "engine/DspConstants.h"
#include "processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using P = arv::Parameter;

namespace
{
struct ActionFixture : ::testing::Test
{
    float parameterValue (arv::Parameter p) const
    {
        auto* parameter = processor.parameters.getParameter (arv::parameterId (p));
        return parameter->convertFrom0to1 (parameter->getValue());
    }

    std::vector<arv::Vec3> speakerPositions() const
    {
        std::vector<arv::Vec3> positions;
        for (const auto& s : processor.getSpeakerLayout().speakers)
            positions.push_back (s.position);
        return positions;
    }

    /** An overall-distance drag to v and back, as the slider reports it. */
    void dragOverallDistance (float v)
    {
        auto& slider = access.layoutDistance();
        slider.onDragStart();
        slider.setValue (v, juce::sendNotificationSync);
    }

    juce::String routes()
    {
        auto& m = processor.getRoutingMatrix();
        juce::String text;
        for (int s = 0; s < m.getSpeakerCount(); ++s)
            for (int i = 0; i < m.getInputCount(); ++i)
                if (m.getRoute (i, s).active)
                    text << i << ">" << s << (m.getSpeakerState (s).solo ? "S" : "") << (m.getSpeakerState (s).mute ? "M" : "") << " ";
        return text.trim();
    }

    AurivaleAudioProcessor processor;
    std::unique_ptr<AurivaleAudioProcessorEditor> editor =
        arv::test::makeWindow (processor, std::vector<arv::CameraDeviceInfo> { { 0, "A" }, { 3, "B" } });
    EditorTestAccess access { *editor };
};

float distance (arv::Vec3 a, arv::Vec3 b) { return (a - b).length(); }
} // namespace

TEST_F (ActionFixture, SpeakerAndRoutingButtons)
{
    access.speakerLayoutBox().applyUserPick (2); // 5.1
    const auto home = speakerPositions();
    ASSERT_EQ (home.size(), 6u);
    const auto L = processor.getListenerPose().position;
    auto& matrix = processor.getRoutingMatrix();

    struct Step
    {
        const char* what;
        std::function<void()> act;
        std::function<void()> check;
    };
    const Step steps[] = {
        { "Reset Speakers puts moved speakers back on the layout",
          [&]
          {
              processor.setSpeakerPosition (0, L + arv::Vec3 { 0.3f, 1.1f, 0.0f });
              EditorTestAccess::click (access.resetSpeakers());
          },
          [&]
          {
              for (size_t i = 0; i < home.size(); ++i)
                  EXPECT_LT (distance (speakerPositions()[i], home[i]), 1e-4f) << i;
          } },
        { "Align Levels delays each speaker to arrive with the farthest",
          [&]
          {
              // The farthest 3.0 m behind the listener, the others nearer; all inside the room.
              processor.setSpeakerPositions ({ L + arv::Vec3 { 0, -3.0f, 0 }, L + arv::Vec3 { 2.0f, 0, 0 }, L + arv::Vec3 { 0, 1.5f, 0 },
                                               L + arv::Vec3 { -1.0f, 0, 0 }, L + arv::Vec3 { 0, 0, 1.2f }, L + arv::Vec3 { 0, 2.5f, 0 } });
              EditorTestAccess::click (access.alignLevelsButton());
          },
          [&]
          {
              const auto speakers = processor.getSpeakerLayout().speakers;
              for (size_t i = 0; i < speakers.size(); ++i)
              {
                  const auto d = distance (speakers[i].position, L);
                  EXPECT_NEAR (speakers[i].alignmentDelaySeconds, (3.0f - d) / arv::speedOfSoundMetresPerSecond, 1e-6f) << i;
                  EXPECT_NEAR (matrix.getAlignmentDelay ((int) i), speakers[i].alignmentDelaySeconds, 1e-6f) << i;
              }
          } },
        { "Clear leaves no route and keeps solo and mute",
          [&]
          {
              matrix.setSpeakerSolo (1, true);
              matrix.setSpeakerMute (2, true);
              EditorTestAccess::click (access.clearRouting());
          },
          [&] { EXPECT_EQ (routes(), ""); } },
        { "Auto Map routes input i to speaker i and keeps solo and mute", [&] { EditorTestAccess::click (access.autoMapButton()); },
          [&] { EXPECT_EQ (routes(), "0>0 1>1S 2>2M 3>3 4>4 5>5"); } },
        { "Reset routes input i to speaker i and clears solo and mute",
          [&]
          {
              EditorTestAccess::click (access.clearRouting());
              EditorTestAccess::click (access.resetRouting());
          },
          [&] { EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 4>4 5>5"); } },
        { "Input menu result 3 routes input 3 alone to the speaker", [&] { access.speakerMenuResult (4) (3); },
          [&]
          {
              EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 2>4 5>5");
              EXPECT_EQ (processor.getSpeakerInputChannel (4), 2);
          } },
        { "A dismissed input menu (result 0) changes nothing", [&] { access.speakerMenuResult (1) (0); },
          [&] { EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 2>4 5>5"); } },
        { "An input menu result for a speaker that is gone changes nothing", [&] { access.speakerMenuResult (9) (1); },
          [&] { EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 2>4 5>5"); } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.act();
        step.check();
    }

    // A menu result that arrives after the window closed does nothing.
    auto late = access.speakerMenuResult (0);
    editor.reset();
    late (6);
    EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 2>4 5>5");
}

TEST_F (ActionFixture, OverallDistanceMovesEverySpeakerAlongItsRay)
{
    access.speakerLayoutBox().applyUserPick (2); // 5.1
    const auto L = processor.getListenerPose().position;
    const auto box = processor.getRoomBox();
    const auto start = speakerPositions();

    const auto onAFace = [&box] (arv::Vec3 p)
    {
        const float faces[] = { p.x - box.minX, box.maxX - p.x, p.y - box.minY, box.maxY - p.y, p.z - box.minZ, box.maxZ - p.z };
        return std::abs (*std::min_element (std::begin (faces), std::end (faces))) < 1e-3f;
    };

    // 1.0: every speaker (none stands at the listener) on the face its ray meets, in its own direction.
    dragOverallDistance (1.0f);
    auto moved = speakerPositions();
    for (size_t i = 0; i < start.size(); ++i)
    {
        EXPECT_TRUE (onAFace (moved[i])) << i;
        const auto before = (start[i] - L) / distance (start[i], L);
        const auto after = (moved[i] - L) / distance (moved[i], L);
        EXPECT_NEAR (before.x * after.x + before.y * after.y + before.z * after.z, 1.0f, 1e-4f) << i;
    }

    // Each value is computed from the positions captured when the drag began: 0.0 puts all at 1 m.
    access.layoutDistance().setValue (0.0, juce::sendNotificationSync);
    for (const auto& p : speakerPositions())
        EXPECT_NEAR (distance (p, L), 1.0f, 1e-4f);

    // The drag ends: the slider rests at 0.5 and the speakers stay where the drag left them.
    moved = speakerPositions();
    access.layoutDistance().onDragEnd();
    EXPECT_DOUBLE_EQ (access.layoutDistance().getValue(), 0.5);
    for (size_t i = 0; i < moved.size(); ++i)
        EXPECT_LT (distance (speakerPositions()[i], moved[i]), 1e-5f);

    // At 0.5 nothing moves; a speaker at the listener never moves.
    processor.setSpeakerPosition (0, L);
    const auto withOneAtListener = speakerPositions();
    dragOverallDistance (0.5f);
    access.layoutDistance().setValue (0.5 + 1e-6, juce::sendNotificationSync);
    for (size_t i = 0; i < withOneAtListener.size(); ++i)
        EXPECT_LT (distance (speakerPositions()[i], withOneAtListener[i]), 1e-6f) << i;
    access.layoutDistance().setValue (1.0, juce::sendNotificationSync);
    EXPECT_LT (distance (speakerPositions()[0], L), 1e-5f);
    access.layoutDistance().onDragEnd();

    // The wheel over it would be a whole drag per notch.
    EXPECT_FALSE (access.layoutDistance().isScrollWheelEnabled());
}

TEST_F (ActionFixture, RoomSizeBoxesCommitWhatWasTypedAndKeepTheRest)
{
    struct Case
    {
        const char* text;
        float width;
        const char* shown;
    };
    const Case cases[] = {
        { "12", 10.0f, "10.00" }, { "4", 4.0f, "4.00" }, { "", 4.0f, "4.00" }, { ".", 4.0f, "4.00" }, { "1", 2.0f, "2.00" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        access.typeRoomSize (0, c.text);
        EXPECT_FLOAT_EQ (parameterValue (P::roomWidthMetres), c.width);
        EXPECT_EQ (access.roomSizeEditor (0).getText(), c.shown);
    }

    // The host changes the length while the user types a width: the width alone is committed.
    access.tick();
    access.roomSizeEditor (0).setText ("6", true);
    arv::test::setParameter (processor, arv::parameterId (P::roomLengthMetres), 8.5f);
    access.roomSizeEditor (0).onFocusLost();
    EXPECT_FLOAT_EQ (parameterValue (P::roomWidthMetres), 6.0f);
    EXPECT_FLOAT_EQ (parameterValue (P::roomLengthMetres), 8.5f);
    EXPECT_FLOAT_EQ (parameterValue (P::roomHeightMetres), 3.8f);
    access.tick();
    EXPECT_EQ (access.roomSizeEditor (1).getText(), "8.50");
}

TEST_F (ActionFixture, CustomMaterialsStartFromThePresetInUse)
{
    // "Heavy Polyester Treatment" (absorber, a timber floor); the user switches to custom and changes only the ceiling.
    access.presetBox().applyUserPick (4);
    const auto preset = processor.getActiveRoomMaterials().materials;
    EditorTestAccess::clickToggle (access.customMaterialsToggle(), true);
    EXPECT_TRUE (processor.isCustomRoomMaterialsEnabled());

    access.surfaceBoxes()[5].applyUserPick (3); // Concrete
    const auto custom = processor.getActiveRoomMaterials().materials;
    for (size_t s = 0; s < custom.size(); ++s)
    {
        const auto expected = s == 5 ? 2 : (preset[s] == 1 ? 0 : preset[s]); // a surface may not use material 1: wood
        EXPECT_EQ (custom[s], expected) << s;
    }

    // The surface boxes store what the user picks: Wood 0, Concrete 2, Absorber 3.
    const std::pair<int, float> picks[] = { { 1, 0.0f }, { 3, 2.0f }, { 4, 3.0f } };
    for (auto [id, material] : picks)
    {
        access.surfaceBoxes()[0].applyUserPick (id);
        EXPECT_EQ (parameterValue (P::leftWallMaterial), material) << id;
    }

    // Picking a preset ends custom materials.
    access.presetBox().applyUserPick (1);
    EXPECT_FALSE (processor.isCustomRoomMaterialsEnabled());
    EXPECT_EQ (parameterValue (P::roomPreset), 0.0f);
}

// A drop-down re-picked at the item it already shows changes nothing: the layout keeps every
// hand-placed speaker, alignment delay, route, solo and mute; the materials stay the preset's.
TEST_F (ActionFixture, RepickingTheShownLayoutKeepsSpeakersAndRouting)
{
    access.speakerLayoutBox().applyUserPick (2); // 5.1
    const auto L = processor.getListenerPose().position;
    processor.setSpeakerPosition (0, L + arv::Vec3 { 0.3f, 1.1f, 0.0f });
    EditorTestAccess::click (access.alignLevelsButton());
    access.speakerMenuResult (4) (3);
    auto& matrix = processor.getRoutingMatrix();
    matrix.setSpeakerSolo (1, true);
    matrix.setSpeakerMute (2, true);
    access.tick();
    ASSERT_EQ (access.speakerLayoutBox().getSelectedId(), 2);

    const auto placed = speakerPositions();
    std::vector<float> delays;
    for (const auto& s : processor.getSpeakerLayout().speakers)
        delays.push_back (s.alignmentDelaySeconds);
    ASSERT_GT (*std::max_element (delays.begin(), delays.end()), 0.0f);
    const auto routing = routes();
    ASSERT_EQ (routing, "0>0 1>1S 2>2M 3>3 2>4 5>5");

    access.speakerLayoutBox().applyUserPick (2);
    access.tick();

    EXPECT_EQ (routes(), routing);
    const auto speakers = processor.getSpeakerLayout().speakers;
    ASSERT_EQ (speakers.size(), placed.size());
    for (size_t i = 0; i < speakers.size(); ++i)
    {
        EXPECT_LT (distance (speakers[i].position, placed[i]), 1e-6f) << i;
        EXPECT_EQ (speakers[i].alignmentDelaySeconds, delays[i]) << i;
    }

    // A pick that changes the layout still acts.
    access.speakerLayoutBox().applyUserPick (3); // 7.1
    EXPECT_EQ (processor.getSpeakerLayout().speakers.size(), 8u);
    EXPECT_EQ (routes(), "0>0 1>1 2>2 3>3 4>4 5>5 6>6 7>7");
}

TEST_F (ActionFixture, RepickingTheShownMaterialKeepsThePresetsMaterials)
{
    access.presetBox().applyUserPick (3); // "Concrete Room"
    access.tick();
    ASSERT_FALSE (processor.isCustomRoomMaterialsEnabled());
    const auto materials = processor.getActiveRoomMaterials().materials;

    for (size_t surface = 0; surface < access.surfaceBoxes().size(); ++surface)
    {
        SCOPED_TRACE (surface);
        auto& box = access.surfaceBoxes()[surface];
        const auto shown = box.getSelectedId();
        ASSERT_GT (shown, 0);
        box.applyUserPick (shown);
        EXPECT_FALSE (processor.isCustomRoomMaterialsEnabled());
        EXPECT_EQ (processor.getActiveRoomMaterials().materials, materials);
    }

    // The preset shown, picked again, changes nothing either.
    access.presetBox().applyUserPick (3);
    EXPECT_EQ (parameterValue (P::roomPreset), 2.0f);
    EXPECT_EQ (processor.getActiveRoomMaterials().materials, materials);
}

TEST_F (ActionFixture, CameraChoiceWaitsForTheSwitchWhileTrackingIsOff)
{
    access.cameraBox().applyUserPick (2);
    EXPECT_EQ (editor->selectedCameraIndex(), 3);
    EXPECT_FALSE (processor.getHeadTrackingSnapshot().trackingEnabled);
    EXPECT_EQ (processor.getHeadTrackingStatusText(), "Tracking Off");
}

TEST_F (ActionFixture, TypedCoordinatesAndDraggedSpeakersMoveTheSpeakerAndShowAtOnce)
{
    const auto box = processor.getRoomBox();
    const auto L = processor.getListenerPose().position;

    // Typed into the speaker panel: the speaker moves, and both views show it without waiting for a tick.
    access.speakerPanel().onSpeakerEdited (1, L + arv::Vec3 { 1.0f, 1.5f, 0.25f });
    const auto typed = L + arv::Vec3 { 1.0f, 1.5f, 0.25f };
    EXPECT_LT (distance (processor.getSpeakerLayout().speakers[1].position, typed), 1e-5f);
    EXPECT_LT (distance (access.speakerPanel().getPosition (1), typed), 1e-5f);
    EXPECT_LT (distance (access.roomTopView().getSpeaker (1).position, typed), 1e-5f);

    // Dragged in the top view past the wall: kept inside the room.
    access.roomTopView().onSpeakerMoved (0, { box.maxX + 3.0f, 0.0f, 1.2f });
    const auto dragged = processor.getSpeakerLayout().speakers[0].position;
    EXPECT_FLOAT_EQ (dragged.x, box.maxX);
    EXPECT_LT (distance (access.roomTopView().getSpeaker (0).position, dragged), 1e-5f);

    // A speaker that does not exist changes nothing.
    const auto before = speakerPositions();
    access.speakerPanel().onSpeakerEdited (7, L);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_LT (distance (speakerPositions()[i], before[i]), 1e-6f);
}

/*
 * Checks the processor's room and speaker handling one behaviour per test: where the listener sits
 * for a room size, the dimension and material fingerprints, the status text, hand placement with
 * clamping and arrival alignment, the input routed to each speaker, host layout changes and the
 * rate used for the modelled response. Each test builds its own processor. Results that the
 * message thread delivers later are waited for with pumpUntil before they are read.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

using namespace arv;
using namespace arv::test;

namespace
{
// Compares each coordinate on its own, so a failure names the axis that is off.
void expectNear (const Vec3& v, float x, float y, float z, float tolerance = 1.0e-3f)
{
    EXPECT_NEAR (v.x, x, tolerance);
    EXPECT_NEAR (v.y, y, tolerance);
    EXPECT_NEAR (v.z, z, tolerance);
}

// Sixteen input buses, of which only the first `enabled` are mono and the rest disabled, plus one
// stereo output. With 4 the host offers inputs 0 to 3.
juce::AudioProcessor::BusesLayout monoInputs (int enabled)
{
    juce::AudioProcessor::BusesLayout layout;
    for (int i = 0; i < 16; ++i)
        layout.inputBuses.add (i < enabled ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::disabled());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    return layout;
}
} // namespace

TEST (ProcessorRoom, ListenerSitsAcrossTheMiddleAndTowardsTheBackOfALongRoom)
{
    AurivaleAudioProcessor p;
    p.prepareToPlay (48000.0, 512);
    // The default room is 5.3 x 7 x 3.8 m, so the listener lands 62 % of the length from the back:
    // -3.5 + 0.62 * 7 = 0.84.
    ASSERT_TRUE (pumpUntil ([&] { return std::abs (p.getListenerPose().position.y - 0.84f) < 1.0e-4f; })) << p.getListenerPose().position.y;
    expectNear (p.getListenerPose().position, 0.0f, -3.5f + 0.62f * 7.0f, 1.2f);

    // The 2.0 pair is scaled about the listener until the first speaker reaches a wall (here the one ahead).
    const auto right = p.getSpeakerLayout().speakers[1];
    // The right speaker of the pair ends on the front wall at y = 3.5, which leaves 2.66 m ahead
    // of the listener. At 30 degrees y = scale * sqrt 3 and x = scale, so scale = 2.66 / 1.7320508
    // ≈ 1.536 and the distance is 2 * scale.
    const auto scale = (3.5f - 0.84f) / 1.7320508f;
    expectNear (right.position, scale, 3.5f, 1.2f);
    EXPECT_NEAR (right.gain, scale, 1.0e-3f); // distance / 2
    EXPECT_NEAR (right.calibrationDistanceM, 2.0f * scale, 1.0e-3f);
    EXPECT_EQ (right.alignmentDelaySeconds, 0.0f);

    // A room wider than long puts the listener in the middle.
    p.setRoomDimensions (8.0f, 6.0f, 3.0f);
    expectNear (p.getListenerPose().position, 0.0f, 0.0f, 1.2f);
    for (const auto& s : p.getSpeakerLayout().speakers)
    {
        EXPECT_LE (std::abs (s.position.x), 4.0f + 1.0e-4f);
        EXPECT_LE (std::abs (s.position.y), 3.0f + 1.0e-4f);
    }
}

TEST (ProcessorRoom, Fingerprints)
{
    AurivaleAudioProcessor p;
    // Each dimension is packed in centimetres, 16 bits apart: 530 | 700 << 16 | 380 << 32.
    EXPECT_EQ (p.computeRoomDimensionHash(), 530 | (std::int64_t (700) << 16) | (std::int64_t (380) << 32));
    EXPECT_EQ (p.computeMaterialHash(), 0);

    p.setSurfaceMaterial (5, 3); // ceiling: absorber
    EXPECT_EQ (p.computeMaterialHash(), 1 * 8 * 8 * 8 * 8 * 8 * 8 + 3);
    p.setSurfaceMaterial (0, 1); // timber floor is not offered for a surface: stored as wood (0)
    EXPECT_EQ (p.parameters.getRawParameterValue ("leftWallMaterial")->load(), 0.0f);
    const auto before = p.computeMaterialHash();
    p.setSurfaceMaterial (6, 2);
    // Surface indices 6 and -1 lie outside the six surfaces, so the hash must not move.
    p.setSurfaceMaterial (-1, 2);
    EXPECT_EQ (p.computeMaterialHash(), before);

    // Index 7 is stored as 3, and choosing a preset turns custom materials off.
    p.setRoomPreset (7);
    EXPECT_EQ (p.parameters.getRawParameterValue ("roomPreset")->load(), 3.0f);
    EXPECT_FALSE (p.isCustomRoomMaterialsEnabled());
}

TEST (ProcessorRoom, RoomStatusTextFollowsTheActiveMaterials)
{
    AurivaleAudioProcessor p;
    // The expected text quotes bands 1 and 4 of the RT60 set, labelled 125 Hz and 1 kHz, with two
    // decimals.
    const auto r = computeRt60Set (p.getRoomBox(), roomPresetAt (0));
    EXPECT_EQ (p.getRoomStatusText(), "Nice Studio | RT60 125 Hz " + juce::String (r.bands[1].rt60Seconds, 2) + " s | 1 kHz " +
                                          juce::String (r.bands[4].rt60Seconds, 2) + " s");

    p.setCustomRoomMaterialsEnabled (true);
    EXPECT_TRUE (p.getRoomStatusText().startsWith ("Custom Materials | RT60 125 Hz "));
    EXPECT_EQ (p.getRoomPresetName (7), "Heavy Polyester Treatment");
    // An index below the list falls back to preset 0.
    EXPECT_EQ (p.getRoomPresetName (-1), "Nice Studio");
}

TEST (ProcessorRoom, HandPlacementIsClampedIntoTheRoomAndAlignmentEqualisesArrival)
{
    AurivaleAudioProcessor p;
    p.setSpeakerLayout (1); // 5.1
    const auto L = p.getListenerPose().position;

    p.setSpeakerPosition (0, { 10.0f, 0.0f, 5.0f });
    // Clamped into the box: x at most 5.3 / 2 = 2.65 and z at most the 3.8 m height.
    expectNear (p.getSpeakerLayout().speakers[0].position, 2.65f, 0.0f, 3.8f);

    // Speakers at 2, 2.5 and 3 m; the other three nearer.
    p.setSpeakerPositions ({ L + Vec3 { 0, 2.0f, 0 }, L + Vec3 { 2.5f, 0, 0 }, L + Vec3 { 0, -3.0f, 0 }, L + Vec3 { -1.0f, 0, 0 },
                             L + Vec3 { 0, 0, 1.0f }, L + Vec3 { 0, 1.0f, 0 } });
    // The farthest speaker, at 3 m, gets no delay. The others wait for its sound: 1 m / 343 m/s ≈
    // 2.915 ms and 0.5 m ≈ 1.458 ms. Gains follow distance / 2, giving 1, 1.25 and 1.5.
    p.alignSpeakerLevelsAndDelays();
    const auto speakers = p.getSpeakerLayout().speakers;
    const float gains[] = { 1.0f, 1.25f, 1.5f };
    const float delaysMs[] = { 2.915f, 1.458f, 0.0f };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR (speakers[(size_t) i].gain, gains[i], 1.0e-4f) << i;
        EXPECT_NEAR (speakers[(size_t) i].alignmentDelaySeconds * 1000.0f, delaysMs[i], 1.0e-3f) << i;
    }
    EXPECT_NEAR (p.getRoutingMatrix().getAlignmentDelay (0), 0.002915f, 1.0e-6f);

    // Moving any speaker by hand drops every alignment delay again.
    p.setSpeakerPosition (4, L + Vec3 { -1.0f, 0, 0 });
    for (const auto& s : p.getSpeakerLayout().speakers)
        EXPECT_EQ (s.alignmentDelaySeconds, 0.0f);

    // Indices past either end give the largest layout (16 speakers) or the smallest (2).
    p.setSpeakerLayout (9);
    EXPECT_EQ (p.getSpeakerLayout().speakers.size(), 16u);
    p.setSpeakerLayout (-2);
    EXPECT_EQ (p.getSpeakerLayout().speakers.size(), 2u);
}

TEST (ProcessorRoom, SpeakerInputChannelRoutesExactlyOneInput)
{
    AurivaleAudioProcessor p;
    ASSERT_TRUE (p.setBusesLayout (monoInputs (4)));
    p.prepareToPlay (48000.0, 256);
    p.setSpeakerLayout (1);
    juce::AudioBuffer<float> buffer (16, 256);
    juce::MidiBuffer midi;
    buffer.clear();
    // A silent block lets the audio thread see that four inputs are enabled.
    p.processBlock (buffer, midi); // the audio thread learns the host's input count

    auto route = RouteInfo {};
    route.active = true;
    p.getRoutingMatrix().setRoute (2, 1, route);

    // Input 7 is clamped to 3, the last enabled input, and the route from input 2 set above is
    // dropped, so only one input feeds speaker 1.
    p.setSpeakerInputChannel (1, 7);
    EXPECT_EQ (p.getSpeakerInputChannel (1), 3);
    EXPECT_EQ (p.getSpeakerLayout().speakers[1].inputChannel, 3);
    for (int input = 0; input < 64; ++input)
        EXPECT_EQ (p.getRoutingMatrix().getRoute (input, 1).active, input == 3) << input;

    p.clearRouting();
    // Speaker 64 does not exist, so it reports -1.
    EXPECT_EQ (p.getSpeakerInputChannel (1), 3); // no active route: the speaker's own input channel
    EXPECT_EQ (p.getSpeakerInputChannel (64), -1);
}

TEST (ProcessorRoom, HostChangeOfTheLayoutParameterChangesTheRenderedLayout)
{
    AurivaleAudioProcessor p;
    setParameter (p, "speakerLayout", 4.0f);
    // The host change reaches the layout asynchronously, hence the wait for 14 speakers.
    ASSERT_TRUE (pumpUntil ([&] { return p.getSpeakerLayout().speakers.size() == 14; }));
    EXPECT_EQ (p.getSpeakerLayout().name, "9.1.4");
}

TEST (ProcessorRoom, ModelledResponseIsComputedAtTheHostRate)
{
    // The model's band split and 320 Hz low-pass depend on the rate; one left at 48 kHz would give the
    // equaliser and the graph another curve at every other host rate.
    for (const double rate : { 44100.0, 96000.0 })
    {
        AurivaleAudioProcessor p;
        setParameter (p, "speakerLayout", 2.0f);
        // Layout 2 has eight speakers, which the wait confirms before prepareToPlay.
        pumpUntil ([&] { return p.getSpeakerLayout().speakers.size() == 8; });
        p.prepareToPlay (rate, 256);

        auto speakers = p.getSpeakerLayout();
        const auto box = p.getRoomBox();
        const auto listener = p.getListenerPose().position;
        // Prepares the speakers as the processor does: clamped into the box, then polar angles and
        // facing taken from the listener.
        for (auto& s : speakers.speakers)
        {
            s.position = clampIntoRoomBox (s.position, box);
            s.updatePolar (listener);
            s.updateFacing (listener);
        }
        RoomResponseModel atRate, at48k;
        atRate.prepare (rate);
        at48k.prepare (48000.0);
        const auto expected = atRate.computeRoomResponse (box, p.getActiveRoomMaterials(), speakers, listener, 3.0f, 500.0f);
        const auto other = at48k.computeRoomResponse (box, p.getActiveRoomMaterials(), speakers, listener, 3.0f, 500.0f);
        const auto actual = p.computeRoomResponse (100.0f, 100.0f, 500.0f);

        float largestRateEffect = 0.0f;
        for (size_t c = 0; c < actual.curveDb.size(); ++c)
        {
            ASSERT_EQ (actual.valid[c], expected.valid[c]);
            for (size_t i = 0; i < actual.curveDb[c].size(); ++i)
            {
                EXPECT_NEAR (actual.curveDb[c][i], expected.curveDb[c][i], 1.0e-4f) << rate << " Hz, curve " << c << ", point " << i;
                largestRateEffect = std::max (largestRateEffect, std::abs (other.curveDb[c][i] - expected.curveDb[c][i]));
            }
        }
        // Only if the 48 kHz model differs does a match at the host rate show that the host rate
        // was used.
        EXPECT_GT (largestRateEffect, 0.01f) << "at " << rate << " Hz the rate must make a difference for this test to mean anything";
    }
}

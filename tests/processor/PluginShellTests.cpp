/*
 * Checks the plugin's host-facing contract against expectations written out by hand: which bus
 * layouts it accepts, the order, types, defaults, names, ranges and labels of its parameters, and
 * its name, tail, programs, MIDI flags and input buses. A helper builds layouts of sixteen input
 * buses with a chosen count of mono ones enabled. Each test makes its own processor and only
 * queries it, without preparing or playing it. A change to the parameter definitions therefore
 * shows here as a failed expectation, with the parameter's id attached.
 */
#include "AurivaleAudioProcessor.h"
#include "ParameterIds.h"

#include <gtest/gtest.h>

namespace
{
using BusesLayout = juce::AudioProcessor::BusesLayout;

// Always sixteen input buses, the first enabledMonoInputs mono and the rest disabled, plus one
// output bus. For example, layoutWith (3) gives three mono buses and then thirteen disabled ones.
// A count of zero or less disables every bus, and above sixteen enables all of them.
BusesLayout layoutWith (int enabledMonoInputs, juce::AudioChannelSet output = juce::AudioChannelSet::stereo())
{
    BusesLayout layout;
    for (int i = 0; i < 16; ++i)
        layout.inputBuses.add (i < enabledMonoInputs ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::disabled());
    layout.outputBuses.add (output);
    return layout;
}
} // namespace

TEST (PluginShell, AcceptsOneToSixteenMonoInputsAndStereoOut)
{
    AurivaleAudioProcessor processor;

    EXPECT_TRUE (processor.checkBusesLayoutSupported (layoutWith (16)));
    EXPECT_TRUE (processor.checkBusesLayoutSupported (layoutWith (1)));
    // All sixteen disabled, so at least one enabled mono input is required.
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (0)));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (16, juce::AudioChannelSet::mono())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (16, juce::AudioChannelSet::create5point1())));

    auto stereoInput = layoutWith (16);
    // Index 3 is the fourth input. A single stereo bus among fifteen mono ones is enough to reject
    // the layout.
    stereoInput.inputBuses.getReference (3) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (stereoInput));

    auto fewerBuses = layoutWith (16);
    // Fifteen input buses: the number of buses must stay sixteen, not only the number of enabled
    // ones.
    fewerBuses.inputBuses.removeLast();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (fewerBuses));
}

TEST (PluginShell, ParameterOrderAndDefaults)
{
    AurivaleAudioProcessor processor;
    const auto& params = processor.getParameters();
    // ASSERT rather than EXPECT, so the index loop below never reads past the end of the list.
    ASSERT_EQ (params.size(), 28);

    const char* order[] = { "debugDownmixEnabled",
                            "hrtfOutputEnabled",
                            "inputGainDb",
                            "debugOutputGainDb",
                            "speakerLayout",
                            "roomModesAmount",
                            "roomPreset",
                            "virtualReverbAmount",
                            "reverbLowCutHz",
                            "reverbHighCutHz",
                            "roomModesMaximumFrequency",
                            "modalDamping",
                            "earlyReflectionsAmount",
                            "distanceDrrAmount",
                            "directionalReverbAmount",
                            "ambientAmount",
                            "reflectionMixAmount",
                            "roomInfluenceFrequencyHz",
                            "roomWidthMetres",
                            "roomLengthMetres",
                            "roomHeightMetres",
                            "customRoomMaterialsEnabled",
                            "leftWallMaterial",
                            "rightWallMaterial",
                            "frontWallMaterial",
                            "backWallMaterial",
                            "floorMaterial",
                            "ceilingMaterial" };
    // Position i in getParameters must hold order[i], and each parameter must be ranged,
    // automatable and carry version hint 1.
    for (int i = 0; i < 28; ++i)
    {
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), juce::String (order[i]));
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_EQ (p->getVersionHint(), 1);
    }

    const std::pair<const char*, float> defaults[] = {
        { "debugDownmixEnabled", 1.0f },  { "hrtfOutputEnabled", 1.0f },          { "speakerLayout", 0.0f },
        { "roomPreset", 0.0f },           { "customRoomMaterialsEnabled", 0.0f }, { "floorMaterial", 0.0f },
        { "roomWidthMetres", 5.3f },      { "roomLengthMetres", 7.0f },           { "roomHeightMetres", 3.8f },
        { "reflectionMixAmount", 10.0f }, { "roomModesAmount", 30.0f },           { "roomModesMaximumFrequency", 300.0f },
        { "reverbLowCutHz", 80.0f },      { "reverbHighCutHz", 16000.0f },        { "roomInfluenceFrequencyHz", 20000.0f },
        { "inputGainDb", 0.0f },          { "debugOutputGainDb", 0.0f },
    };
    // Raw values are in each parameter's own units (dB, Hz, metres, a choice index, 0 or 1 for a
    // toggle), not normalised to 0..1. The id is streamed so that a failure names the parameter.
    for (const auto& [id, value] : defaults)
        EXPECT_NEAR (processor.parameters.getRawParameterValue (id)->load(), value, 1.0e-4f) << id;

    auto* lowCut = processor.parameters.getParameter ("reverbLowCutHz");
    // With skew 0.45 the normalised midpoint maps to 20 + 480 * 0.5^(1/0.45), about 20 + 480 *
    // 0.214 = 123 Hz, far below the linear midpoint of 260 Hz. A skew of 1 would give 260 and
    // fail.
    EXPECT_NEAR (lowCut->convertFrom0to1 (0.5f), 20.0f + 480.0f * std::pow (0.5f, 1.0f / 0.45f), 1.0f);

    auto* material = dynamic_cast<juce::AudioParameterChoice*> (processor.parameters.getParameter ("ceilingMaterial"));
    ASSERT_NE (material, nullptr);
    // Index 3 is the fourth of the material choices.
    EXPECT_EQ (material->choices[3], "35 cm polyester treatment (estimated)");
    // The argument is the most characters getName may return; 64 exceeds this name's length, so
    // the whole name comes back.
    EXPECT_EQ (material->getName (64), "Room Surface Material 6");
}

// What a host and a saved project rely on, written out here independently of the parameter table.
TEST (PluginShell, ParameterNamesRangesAndLabels)
{
    // One row per parameter, holding every field the loop below compares, so that a table change
    // and a definition change must agree.
    struct Expected
    {
        const char* id;
        const char* name;
        float start, end, interval, skew; // floats only; zero interval for toggles and choices
        const char* label;
        int items; // choices only
    };
    const Expected expected[] = {
        { "debugDownmixEnabled", "Debug Downmix Fallback", 0, 0, 0, 0, "", 0 },
        { "hrtfOutputEnabled", "Enable HRTF Output", 0, 0, 0, 0, "", 0 },
        { "inputGainDb", "Input Gain", -24, 6, 0.1f, 1, "dB", 0 },
        { "debugOutputGainDb", "Output Gain", -24, 6, 0.1f, 1, "dB", 0 },
        { "speakerLayout", "Speaker Layout", 0, 0, 0, 0, "", 6 },
        { "roomModesAmount", "Room Modes Amount", 0, 100, 0.1f, 1, "%", 0 },
        { "roomPreset", "Room Preset", 0, 0, 0, 0, "", 4 },
        { "virtualReverbAmount", "Reverb", 0, 100, 0.1f, 1, "%", 0 },
        { "reverbLowCutHz", "Low Cut", 20, 500, 1, 0.45f, "Hz", 0 },
        { "reverbHighCutHz", "High Cut", 1000, 20000, 10, 0.45f, "Hz", 0 },
        { "roomModesMaximumFrequency", "Room Modes Max Frequency", 20, 500, 1, 0.45f, "Hz", 0 },
        { "modalDamping", "Modal Damping", 0, 100, 0.1f, 1, "%", 0 },
        { "earlyReflectionsAmount", "Early Reflections Amount", 0, 100, 0.1f, 1, "%", 0 },
        { "distanceDrrAmount", "Distance", 0, 100, 0.1f, 1, "%", 0 },
        { "directionalReverbAmount", "Directional Reverb Amount", 0, 100, 0.1f, 1, "%", 0 },
        { "ambientAmount", "Ambient", 0, 100, 0.1f, 1, "%", 0 },
        { "reflectionMixAmount", "Reflection Mix", 0, 100, 0.1f, 1, "%", 0 },
        { "roomInfluenceFrequencyHz", "Room Influence Frequency", 20, 20000, 1, 0.25f, "Hz", 0 },
        { "roomWidthMetres", "Room X", 2, 10, 0.01f, 1, "m", 0 },
        { "roomLengthMetres", "Room Y", 2, 10, 0.01f, 1, "m", 0 },
        { "roomHeightMetres", "Room Z", 2, 10, 0.01f, 1, "m", 0 },
        { "customRoomMaterialsEnabled", "Use Custom Room Materials", 0, 0, 0, 0, "", 0 },
        { "leftWallMaterial", "Room Surface Material 1", 0, 0, 0, 0, "", 4 },
        { "rightWallMaterial", "Room Surface Material 2", 0, 0, 0, 0, "", 4 },
        { "frontWallMaterial", "Room Surface Material 3", 0, 0, 0, 0, "", 4 },
        { "backWallMaterial", "Room Surface Material 4", 0, 0, 0, 0, "", 4 },
        { "floorMaterial", "Room Surface Material 5", 0, 0, 0, 0, "", 4 },
        { "ceilingMaterial", "Room Surface Material 6", 0, 0, 0, 0, "", 4 },
    };

    AurivaleAudioProcessor processor;
    for (const auto& e : expected)
    {
        auto* p = processor.parameters.getParameter (e.id);
        ASSERT_NE (p, nullptr) << e.id;
        EXPECT_EQ (p->getName (128), e.name) << e.id;
        EXPECT_EQ (p->getLabel(), e.label) << e.id;

        // The branch is chosen by the parameter's dynamic type: floats compare their whole range
        // and require a non-symmetric skew, while choices compare only their count of items.
        if (auto* f = dynamic_cast<juce::AudioParameterFloat*> (p))
        {
            EXPECT_FLOAT_EQ (f->range.start, e.start) << e.id;
            EXPECT_FLOAT_EQ (f->range.end, e.end) << e.id;
            EXPECT_FLOAT_EQ (f->range.interval, e.interval) << e.id;
            EXPECT_FLOAT_EQ (f->range.skew, e.skew) << e.id;
            EXPECT_FALSE (f->range.symmetricSkew) << e.id;
        }
        else if (auto* c = dynamic_cast<juce::AudioParameterChoice*> (p))
            EXPECT_EQ (c->choices.size(), e.items) << e.id;
        else
        {
            // A parameter that is neither float nor choice must be a bool. Its row must also carry
            // no float interval and no choice count, so a row written for the wrong type fails
            // here rather than passing unchecked.
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p), nullptr) << e.id;
            EXPECT_EQ (e.interval, 0.0f) << e.id << " should be a float";
            EXPECT_EQ (e.items, 0) << e.id << " should be a choice";
        }
    }
}

TEST (PluginShell, IdentityTailAndPrograms)
{
    AurivaleAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Aurivale (ARV)");
    // A three-second tail, and a single program whose name is empty.
    EXPECT_DOUBLE_EQ (processor.getTailLengthSeconds(), 3.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    // Sixteen input buses; the one at index 15, the last, is named Input 16.
    EXPECT_EQ (processor.getBusCount (true), 16);
    EXPECT_EQ (processor.getBus (true, 15)->getName(), "Input 16");
}

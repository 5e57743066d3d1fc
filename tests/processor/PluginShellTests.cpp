#include "AurivaleAudioProcessor.h"
#include "ParameterIds.h"

#include <gtest/gtest.h>

namespace
{
using BusesLayout = juce::AudioProcessor::BusesLayout;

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
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (0)));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (16, juce::AudioChannelSet::mono())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layoutWith (16, juce::AudioChannelSet::create5point1())));

    auto stereoInput = layoutWith (16);
    stereoInput.inputBuses.getReference (3) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (stereoInput));

    auto fewerBuses = layoutWith (16);
    fewerBuses.inputBuses.removeLast();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (fewerBuses));
}

TEST (PluginShell, ParameterOrderAndDefaults)
{
    AurivaleAudioProcessor processor;
    const auto& params = processor.getParameters();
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
    for (const auto& [id, value] : defaults)
        EXPECT_NEAR (processor.parameters.getRawParameterValue (id)->load(), value, 1.0e-4f) << id;

    auto* lowCut = processor.parameters.getParameter ("reverbLowCutHz");
    EXPECT_NEAR (lowCut->convertFrom0to1 (0.5f), 20.0f + 480.0f * std::pow (0.5f, 1.0f / 0.45f), 1.0f);

    auto* material = dynamic_cast<juce::AudioParameterChoice*> (processor.parameters.getParameter ("ceilingMaterial"));
    ASSERT_NE (material, nullptr);
    EXPECT_EQ (material->choices[3], "35 cm polyester treatment (estimated)");
    EXPECT_EQ (material->getName (64), "Room Surface Material 6");
}

TEST (PluginShell, IdentityTailAndPrograms)
{
    AurivaleAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Aurivale (ARV)");
    EXPECT_DOUBLE_EQ (processor.getTailLengthSeconds(), 3.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_EQ (processor.getBusCount (true), 16);
    EXPECT_EQ (processor.getBus (true, 15)->getName(), "Input 16");
}

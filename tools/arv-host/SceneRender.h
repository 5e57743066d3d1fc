#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

struct RenderOptions
{
    juce::File input;    // optional multichannel WAV; empty = generated test scene
    juce::File output;   // binaural WAV written here
    int layoutIndex = 5; // "9.1.6"
    double sampleRate = 48000.0;
    int blockSize = 512;
    double hrtfWaitSeconds = 3.0; // time the module gets to load its HRTF set before the scene starts
    bool checkSides = false;      // fail unless each left speaker is louder on the left ear, each right one on the right
};

/** Renders a scene through the plug-in and writes the binaural result; prints where and how loud. Returns an exit status. */
int renderScene (juce::AudioPluginInstance& plugin, const RenderOptions& options);

/** The generated test scene: one short burst per input, one input after the other. */
juce::AudioBuffer<float> makeTestScene (int numInputs, double sampleRate);

/** Renders an impulse in two rooms and fails unless the concrete room's tail is clearly stronger. Returns an exit status. */
int checkPresetTails (juce::AudioPluginInstance& plugin);

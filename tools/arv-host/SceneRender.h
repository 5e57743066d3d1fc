#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

struct RenderOptions
{
    juce::File input;     // optional multichannel WAV; empty = generated test scene
    juce::File output;    // binaural WAV written here
    juce::File reference; // optional binaural WAV the render must match (the same input rendered before)
    int layoutIndex = 5;  // "9.1.6"
    double sampleRate = 48000.0;
    int blockSize = 512;        // the host's blocks, announced as its largest
    double settleSeconds = 1.0; // silence rendered before the scene, while the module loads and places what it needs
    bool checkSides = false;    // fail unless each left speaker is louder on the left ear, each right one on the right
};

/** The largest block --block takes: beyond what any host sends. */
constexpr int maxRenderBlockSize = 65536;

/** Renders a scene through the plug-in as a bounce does (offline), writes the binaural result and prints where and how
    loud; with a reference (an earlier render of the same input), fails unless the render matches it closely enough
    (see compareWithReference). Returns an exit status. */
int renderScene (juce::AudioPluginInstance& plugin, const RenderOptions& options);

/** The generated test scene: one short burst per input, one input after the other. */
juce::AudioBuffer<float> makeTestScene (int numInputs, double sampleRate);

/** Renders an impulse in two rooms and fails unless the concrete room's tail is clearly stronger. Returns an exit status. */
int checkPresetTails (juce::AudioPluginInstance& plugin);

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Renders noise with one NaN sample mid-way; fails unless every later output sample is finite and the level
    returns to what it was. Returns an exit status. */
int checkBadInputSample (juce::AudioPluginInstance& plugin);

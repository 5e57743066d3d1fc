#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Checks what a host sees of the module against the published identity; prints one line per finding. Returns the number of failures. */
int checkHostView (juce::AudioPluginInstance& plugin, const juce::PluginDescription& description);

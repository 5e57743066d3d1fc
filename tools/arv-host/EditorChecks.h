#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Opens the module's window the way a host does (the VST3 view in a top-level window), reads its
    pixels off the display, resizes it, opens and closes it repeatedly while another thread
    processes audio and automates parameters, and, where the display accepts synthetic input,
    drags the input-gain knob with the pointer. Main (message) thread; needs a display. Prints one
    line per finding and returns the number of failures. When screenshot is not the default File,
    the first full-size capture is written there as PNG. */
int checkEditor (juce::AudioPluginInstance& plugin, const juce::File& screenshot);

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Hands the module, as a project file would, states made to take a host down: XML nested 30,000 levels deep
    (210 kB), the same inside an otherwise good state, and host-wrapper sections nested as deep or sized past the
    end of the data. Each must be refused whole: the module keeps its state and parameters and goes on rendering.
    A crash ends the tool, which a test run reports as a failure. Prints one line per finding and returns the
    number of failures. Message thread. */
int checkHostileStates (juce::AudioPluginInstance& plugin);

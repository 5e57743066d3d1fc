#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Drives the module as a host's audio thread would (9.1.6, every room path on, paced to real time)
    at host blocks of 32, 128 and 1024 samples: while starting, in steady state, under host automation
    of room size, reflection mix, distance and room preset, and while a new HRTF set is installed and
    crossfades in. Counts allocations, locks and waits made on the audio thread inside the module's
    process; prints them with where they come from. Fails on any allocation or wait and on any lock but
    JUCE's own callback and parameter-listener locks. `moduleBinary` is the module's shared object;
    `sofaFiles` are two HRTF sets to install in turn. Returns an exit status. Message thread. */
int checkRealtime (juce::AudioPluginInstance& plugin, const juce::File& moduleBinary, const juce::StringArray& sofaFiles);

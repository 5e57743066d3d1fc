#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

/** Makes a fresh instance of the module under test; null when it cannot. */
using InstanceFactory = std::function<std::unique_ptr<juce::AudioPluginInstance>()>;

/** Saves the state of one hosted instance after a spread of changes, restores it into a second instance and
    compares every parameter, the speaker positions, the routing and the preset name; then feeds the second
    instance foreign and truncated blobs and checks that nothing changes. Prints one line per mismatch and
    returns the number of mismatches. Message thread. */
int checkStateRoundTrip (const InstanceFactory& createInstance);

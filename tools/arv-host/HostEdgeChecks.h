#pragma once

#include "StateChecks.h"

struct HostEdgeOptions
{
    /** An HRTF file a restored state can name, so that a load of it runs while the instance goes away. */
    juce::File sofaFile;
};

/** Drives fresh instances of the module the way careless or unusual hosts do: odd and oversized host blocks,
    one or all sixteen input buses, offline processing and back, release and prepare at changing rates while
    the room-model, pose-update and HRTF-load threads are busy, and destruction right after a state restore
    and during an HRTF load. Every output sample must be finite and every played case must carry signal; a
    memory fault is left to the sanitizers this check is built with. Prints one line per case and per
    failure; returns the number of failures. Message thread. */
int checkHostEdges (const InstanceFactory& createInstance, const HostEdgeOptions& options);

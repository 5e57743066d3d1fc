#pragma once

#include "StateChecks.h"

/** Prepares two instances for the same announced block size; feeds one blocks of that size and the
    other host blocks 2 and 8 times longer, in lockstep, with the same 9.1.6 signal. Fails unless the
    long blocks render the same output and leave the guard samples around every host channel
    untouched. Prints what it found; returns an exit status. Message thread. */
int checkLongHostBlocks (const InstanceFactory& createInstance);

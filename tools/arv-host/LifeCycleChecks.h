#pragma once

#include "StateChecks.h"

/** What hosts do around the audio: a non-realtime render (a bounce, an export) of a fresh instance must be binaural
    from its start (side over mid of the ears in the first 50 ms at least 0.9 of the settled real-time value), and a
    second fresh render of the same input and state must match it within 1e-4 of its peak; after a re-activation at
    the same rate (with the same and with another block size) the first 10 ms of sound must be binaural and within
    3 dB of the settled level. Prints its figures and each failure; returns the number of failures. Message thread. */
int checkLifeCycle (const InstanceFactory& createInstance);

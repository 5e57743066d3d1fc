#pragma once

// The engine's eight-lane kernels (the files named *EightLanes.cpp) are compiled for AVX on x86 and nowhere else.
// Each such file keeps to intrinsics and functions of its own: an inline function it shared with the rest of the
// program could be taken, compiled for AVX, by every caller, and run on a processor without AVX.

namespace arv
{
/** Any thread: whether this build has the eight-lane kernels and this processor, with its operating system, runs
    them (AVX, and the wide registers saved on a thread switch). Ask on a set-up thread and keep the answer. */
bool processorRunsEightLanes() noexcept;
} // namespace arv

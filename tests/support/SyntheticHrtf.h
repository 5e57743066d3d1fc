#pragma once

#include "engine/HrtfDataset.h"
#include "engine/SpeakerLayout.h"

#include <memory>
#include <vector>

namespace arv::test
{
/** One measured direction of a synthetic data set: a scaled unit impulse per ear at a chosen tap. */
struct SyntheticMeasurement
{
    float azimuthDeg = 0.0f;   // engine convention: positive to the right
    float elevationDeg = 0.0f; // positive upwards
    int leftTap = 0;
    int rightTap = 0;
    float leftAmplitude = 1.0f;
    float rightAmplitude = 1.0f;
    float delayLeftSeconds = 0.0f;
    float delayRightSeconds = 0.0f;
};

/**
    A complete HRTF data set built from unit impulses, as the loader would hand it out (dense-ring detection and
    direction tree done), so that a renderer's output can be computed by hand. Taps outside 0..irLength-1 are left
    silent. Tests may change neighbourCount or ringSpacing afterwards.
*/
std::shared_ptr<HrtfDataset> makeSyntheticHrtf (const std::vector<SyntheticMeasurement>& measurements, int irLength = 8,
                                                double sampleRate = 48000.0);

/** Horizontal ring of `count` directions, equally spaced from azimuth 0, each with the same impulse at tap `tap`
    in both ears scaled by `amplitude`. */
std::shared_ptr<HrtfDataset> makeUnitImpulseRing (int count, int irLength = 8, double sampleRate = 48000.0, float amplitude = 1.0f,
                                                  int tap = 0);

/** A source already in the listener's head frame (origin at the head centre, x right, y ahead, z up). */
VirtualSpeaker makeHeadFrameSource (float azimuthDeg, float elevationDeg, float distanceM);

/** A layout of head-frame sources. */
SpeakerLayout makeHeadFrameLayout (const std::vector<VirtualSpeaker>& sources);

/** 558-tap responses like a measured 512-tap set resampled to 48 kHz, on a 10-degree sphere (seeded noise with a decaying envelope,
    some interaural delay): for benchmarks and load tests that need realistic lengths, not computable outputs. */
std::shared_ptr<HrtfDataset> makeDenseNoiseHrtf (int irLength = 558, double sampleRate = 48000.0, int stepDeg = 10);
} // namespace arv::test

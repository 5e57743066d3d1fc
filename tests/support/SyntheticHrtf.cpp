/*
 * Builds HRTF data sets and head-frame speaker layouts for tests. makeSyntheticHrtf turns each
 * requested direction into a measurement with one nonzero tap per ear, and makeUnitImpulseRing
 * only generates a ring of such directions and hands them to it. makeDenseNoiseHrtf fills a whole
 * sphere with seeded noise instead. Both paths end in finish, which records the elevation range
 * and then runs the dataset's dense-ring detection and direction-tree build. makeHeadFrameSource
 * places a speaker on a sphere around the head, facing its centre, and makeHeadFrameLayout numbers
 * such speakers by position.
 */
#include "SyntheticHrtf.h"

#include <cmath>
#include <random>

namespace arv::test
{
namespace
{
constexpr float degToRad = 3.1415927f / 180.0f;

// Only widens minElevation and maxElevation from whatever the dataset starts them at, so with no
// measurements they keep those starting values; the range is set before detectDenseRing and
// buildDirectionTree run, in that order.
void finish (HrtfDataset& d)
{
    for (const auto& m : d.measurements)
    {
        d.minElevation = std::min (d.minElevation, m.elevation);
        d.maxElevation = std::max (d.maxElevation, m.elevation);
    }
    d.detectDenseRing();
    d.buildDirectionTree();
}
} // namespace

std::shared_ptr<HrtfDataset> makeSyntheticHrtf (const std::vector<SyntheticMeasurement>& measurements, int irLength, double sampleRate)
{
    auto d = std::make_shared<HrtfDataset>();
    d->sampleRate = sampleRate;
    d->irLength = irLength;
    d->sourceName = "Synthetic unit impulses";
    d->conventions = "SimpleFreeFieldHRIR";

    for (const auto& s : measurements)
    {
        HrtfMeasurement m;
        m.azimuth = s.azimuthDeg * degToRad;
        m.elevation = s.elevationDeg * degToRad;
        m.distance = 1.0f;
        // A negative irLength gives empty responses instead of a huge size_t allocation, and the
        // tap checks below then reject every tap, since no tap is both >= 0 and below a negative
        // length.
        m.irLeft.assign ((size_t) std::max (0, irLength), 0.0f);
        m.irRight.assign ((size_t) std::max (0, irLength), 0.0f);
        // Taps outside 0..irLength-1 are dropped and leave that ear silent: irLength 8 with
        // leftTap 8 gives eight zeros on the left.
        if (s.leftTap >= 0 && s.leftTap < irLength)
            m.irLeft[(size_t) s.leftTap] = s.leftAmplitude;
        if (s.rightTap >= 0 && s.rightTap < irLength)
            m.irRight[(size_t) s.rightTap] = s.rightAmplitude;
        m.delayLeft = s.delayLeftSeconds;
        m.delayRight = s.delayRightSeconds;
        d->measurements.push_back (std::move (m));
    }

    finish (*d);
    return d;
}

std::shared_ptr<HrtfDataset> makeUnitImpulseRing (int count, int irLength, double sampleRate, float amplitude, int tap)
{
    std::vector<SyntheticMeasurement> ms;
    for (int i = 0; i < count; ++i)
    {
        SyntheticMeasurement m;
        // Steps of 360/count degrees starting at -180, with +180 excluded because it is the same
        // direction: count 4 gives -180, -90, 0 and 90. Elevation keeps the default 0, and a count
        // of 0 or less gives an empty set.
        m.azimuthDeg = -180.0f + 360.0f * static_cast<float> (i) / static_cast<float> (count);
        m.leftTap = m.rightTap = tap;
        m.leftAmplitude = m.rightAmplitude = amplitude;
        ms.push_back (m);
    }
    return makeSyntheticHrtf (ms, irLength, sampleRate);
}

VirtualSpeaker makeHeadFrameSource (float azimuthDeg, float elevationDeg, float distanceM)
{
    VirtualSpeaker s;
    s.azimuthRad = azimuthDeg * degToRad;
    s.elevationRad = elevationDeg * degToRad;
    s.distanceM = distanceM;
    s.calibrationDistanceM = distanceM;
    const float c = std::cos (s.elevationRad);
    // Spherical to Cartesian with x right, y ahead, z up: azimuth 90, elevation 0 and distance 2
    // give about (2, 0, 0), and elevation 90 gives about (0, 0, distance) whatever the azimuth.
    s.position = Vec3 { std::sin (s.azimuthRad) * c, std::cos (s.azimuthRad) * c, std::sin (s.elevationRad) } * distanceM;
    s.facing = (s.position * -1.0f).normalised();
    return s;
}

SpeakerLayout makeHeadFrameLayout (const std::vector<VirtualSpeaker>& sources)
{
    SpeakerLayout layout;
    layout.name = "Head-frame test sources";
    layout.speakers = sources;
    // Ids follow position in the layout and overwrite any id the given sources carried.
    for (size_t i = 0; i < layout.speakers.size(); ++i)
        layout.speakers[i].id = static_cast<int> (i);
    return layout;
}

std::shared_ptr<HrtfDataset> makeDenseNoiseHrtf (int irLength, double sampleRate, int stepDeg)
{
    auto d = std::make_shared<HrtfDataset>();
    d->sampleRate = sampleRate;
    d->irLength = irLength;
    d->sourceName = "Synthetic noise";

    // The generator is local with a fixed seed, so every call with the same arguments yields
    // identical responses.
    std::mt19937 random (1234);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    // A step of 0 or less would never advance the loops below.
    stepDeg = std::max (1, stepDeg);

    // Both poles are skipped: step 10 gives elevations -80..80 (17 rings) and azimuths -180..170
    // (36 each), 612 measurements in all.
    for (int el = -90 + stepDeg; el < 90; el += stepDeg)
    {
        for (int az = -180; az < 180; az += stepDeg)
        {
            HrtfMeasurement m;
            m.azimuth = static_cast<float> (az) * degToRad;
            m.elevation = static_cast<float> (el) * degToRad;
            m.distance = 1.2f;
            m.irLeft.resize ((size_t) irLength);
            m.irRight.resize ((size_t) irLength);
            for (int n = 0; n < irLength; ++n)
            {
                // Amplitude falls by a factor e every 40 taps: tap 40 is scaled by about 0.37 and
                // tap 200 by about 0.007.
                const float envelope = std::exp (-static_cast<float> (n) / 40.0f);
                m.irLeft[(size_t) n] = uniform (random) * envelope;
                m.irRight[(size_t) n] = uniform (random) * envelope;
            }
            // side is the direction's component along x (right). A positive side lengthens only
            // the left delay and a negative one only the right, by up to 0.3 ms on a 1 ms base:
            // azimuth 90 on the horizon gives left 1.3 ms and right 1.0 ms, and azimuth 0 gives
            // 1.0 ms for both.
            const float side = std::sin (m.azimuth) * std::cos (m.elevation);
            m.delayLeft = 0.0003f * std::max (0.0f, side) + 0.001f;
            m.delayRight = 0.0003f * std::max (0.0f, -side) + 0.001f;
            d->measurements.push_back (std::move (m));
        }
    }

    finish (*d);
    return d;
}
} // namespace arv::test

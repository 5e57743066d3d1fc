#pragma once

#include <memory>

namespace arv
{
/**
    A real-to-complex transform pair of one even size, behind which the FFT library can be exchanged.

    Spectra are size / 2 + 1 complex values stored interleaved (re, im), size + 2 floats. Every array passed in must
    start on a 64-byte boundary (AlignedFloatBuffer). The transforms are unscaled: inverse (forward (x)) = size * x.

    Threads: made on the set-up thread (planning happens there, never on the audio thread); forward and inverse may
    then run on any number of threads at once, each with its own arrays.
*/
class RealFft
{
public:
    virtual ~RealFft() = default;

    virtual int getSize() const noexcept = 0;

    /** Any thread: `time` (size floats, left unchanged) to its spectrum. */
    virtual void forward (const float* time, float* spectrum) const noexcept = 0;

    /** Any thread: `spectrum` to size time samples; the spectrum is used as work space and left undefined. */
    virtual void inverse (float* spectrum, float* time) const noexcept = 0;

    /** Set-up thread: the transform pair of this size (even, at least 2) from the build's FFT library; plans of a size
        are made once per process and shared. */
    static std::shared_ptr<const RealFft> create (int size);
};
} // namespace arv

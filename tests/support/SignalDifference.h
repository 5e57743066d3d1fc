#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace arv::test
{
/** How far signals rendered two ways differ: the rms of their difference over the rms of the reference, summed over
    every pair added (the two ears, say); 1 when the reference is silent, so that a silent render never passes. */
class SignalDifference
{
public:
    /** Adds reference and other from sample `from` on (over the reference's length). */
    SignalDifference& add (const std::vector<float>& reference, const std::vector<float>& other, std::size_t from = 0)
    {
        for (std::size_t n = from; n < reference.size(); ++n)
        {
            const auto r = (double) reference[n];
            difference += (r - other[n]) * (r - other[n]);
            level += r * r;
        }
        return *this;
    }

    double ratio() const { return level > 0.0 ? std::sqrt (difference / level) : 1.0; }

private:
    double difference = 0.0, level = 0.0;
};
} // namespace arv::test

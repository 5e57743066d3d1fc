#include "engine/AlignedFloatBuffer.h"
#include "engine/RealFft.h"
#include "support/WaitFor.h"

#include <fftw3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace arv;

namespace
{
/** Another user of the same FFTW in the process (the host, another plug-in): plans and drops transforms of sizes we
    never use, as fast as it can, until told to stop. */
class ForeignPlanner
{
public:
    ForeignPlanner()
        : thread ([this] { run(); })
    {
    }

    ~ForeignPlanner()
    {
        stop = true;
        thread.join();
    }

    int plansMade() const { return made.load(); }

private:
    void run()
    {
        std::vector<float> in (6144), out (6144 + 2);
        for (int round = 0; ! stop; ++round)
        {
            const int size = 3 * (1 << (round % 11)); // 3, 6 .. 3072
            auto* plan = fftwf_plan_dft_r2c_1d (size, in.data(), reinterpret_cast<fftwf_complex*> (out.data()), FFTW_ESTIMATE);
            if (plan != nullptr)
                fftwf_destroy_plan (plan);
            ++made;
        }
    }

    std::atomic<bool> stop { false };
    std::atomic<int> made { 0 };
    std::thread thread;
};
} // namespace

TEST (FftwRealFft, PlansStayCorrectWhileAnotherUserPlansConcurrently)
{
    // The first plan switches FFTW's planner lock on; from then on the other user's planning is serialised with ours.
    ASSERT_NE (RealFft::create (2), nullptr);
    ForeignPlanner other;
    // Under load the other thread may start late: our planning must overlap its.
    ASSERT_TRUE (arv::test::waitFor ([&] { return other.plansMade() > 0; }, 30000));

    // Sizes no other test plans, so each is planned here, while the other thread plans.
    for (int half = 211; half < 241; half += 2)
    {
        const int size = 2 * half;
        const auto fft = RealFft::create (size);
        ASSERT_NE (fft, nullptr);

        AlignedFloatBuffer time, spectrum, back;
        time.allocate ((size_t) size);
        spectrum.allocate ((size_t) size + 2);
        back.allocate ((size_t) size);
        for (int n = 0; n < size; ++n)
            time.data()[n] = std::sin (0.37f * (float) n) + (n % 5 == 0 ? 0.5f : 0.0f);

        fft->forward (time.data(), spectrum.data());

        // Bin 3 against the transform's definition, and the round trip against the input.
        double re = 0.0, im = 0.0;
        for (int n = 0; n < size; ++n)
        {
            const auto angle = -2.0 * 3.14159265358979323846 * 3.0 * n / size;
            re += time.data()[n] * std::cos (angle);
            im += time.data()[n] * std::sin (angle);
        }
        EXPECT_NEAR (spectrum.data()[6], re, 1.0e-3 * size) << size;
        EXPECT_NEAR (spectrum.data()[7], im, 1.0e-3 * size) << size;

        fft->inverse (spectrum.data(), back.data());
        for (int n = 0; n < size; ++n)
            ASSERT_NEAR (back.data()[n] / (float) size, time.data()[n], 1.0e-4f) << size << " " << n;
    }
}

#include "FftwRealFft.h"

#include "AlignedFloatBuffer.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>

namespace arv
{
namespace
{
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

// Plans live as long as the process: a handful of sizes, and no plan may be destroyed while another thread of the
// host still executes it.
std::map<int, std::shared_ptr<const FftwRealFft>>& planCache()
{
    static auto* cache = new std::map<int, std::shared_ptr<const FftwRealFft>>();
    return *cache;
}
} // namespace

std::shared_ptr<const RealFft> RealFft::create (int size) { return FftwRealFft::get (size); }

std::shared_ptr<const FftwRealFft> FftwRealFft::get (int size)
{
    if (size < 2 || size % 2 != 0)
        throw std::bad_alloc();

    // FFTW's planner is one per process, shared with the host and every other plug-in that uses the same library; a
    // lock of ours cannot keep them out. FFTW's own planner lock can, once switched on, before our first plan.
    static std::once_flag plannerMadeThreadSafe;
    std::call_once (plannerMadeThreadSafe, [] { fftwf_make_planner_thread_safe(); });

    const std::lock_guard<std::mutex> guard (plannerLock());
    auto& cache = planCache();
    if (auto found = cache.find (size); found != cache.end())
        return found->second;

    AlignedFloatBuffer time;
    AlignedFloatBuffer spectrum;
    time.allocate ((size_t) size);
    spectrum.allocate ((size_t) size + 2);

    // Measured once per size in set-up, so the audio thread runs the fastest plan this machine offers.
    const unsigned flags = FFTW_MEASURE;
    auto* complex = reinterpret_cast<fftwf_complex*> (spectrum.data());
    fftwf_plan forwardPlan = fftwf_plan_dft_r2c_1d (size, time.data(), complex, flags);
    fftwf_plan inversePlan = fftwf_plan_dft_c2r_1d (size, complex, time.data(), flags);
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        if (forwardPlan != nullptr)
            fftwf_destroy_plan (forwardPlan);
        if (inversePlan != nullptr)
            fftwf_destroy_plan (inversePlan);
        throw std::bad_alloc();
    }

    auto fft = std::make_shared<const FftwRealFft> (size, forwardPlan, inversePlan);
    cache.emplace (size, fft);
    return fft;
}

void FftwRealFft::forward (const float* time, float* spectrum) const noexcept
{
    // An out-of-place real-to-complex transform leaves its input alone; the API only lacks the const.
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), const_cast<float*> (time), reinterpret_cast<fftwf_complex*> (spectrum));
}

void FftwRealFft::inverse (float* spectrum, float* time) const noexcept
{
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), reinterpret_cast<fftwf_complex*> (spectrum), time);
}
} // namespace arv

#include "EightLaneSupport.h"

#if ARV_EIGHT_LANES && defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace arv
{
bool processorRunsEightLanes() noexcept
{
#if ARV_EIGHT_LANES && defined(_MSC_VER)
    // The processor's AVX flag, and the operating system saving the wide registers (OSXSAVE and XCR0).
    int info[4] {};
    __cpuid (info, 1);
    const bool avx = (info[2] & (1 << 28)) != 0 && (info[2] & (1 << 27)) != 0;
    return avx && (_xgetbv (0) & 6) == 6;
#elif ARV_EIGHT_LANES && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports ("avx"); // asks the operating system too
#else
    return false;
#endif
}
} // namespace arv

#include "support/MysofaPathLoads.h"

#include <mysofa.h>

#include <atomic>

namespace
{
std::atomic<int> mysofaPathLoadCount { 0 };
}

// ld's --wrap=mysofa_load sends every call from another object here; __real_mysofa_load is libmysofa's own.
extern "C" MYSOFA_HRTF* __real_mysofa_load (const char* filename, int* err);

extern "C" MYSOFA_HRTF* __wrap_mysofa_load (const char* filename, int* err)
{
    ++mysofaPathLoadCount;
    return __real_mysofa_load (filename, err);
}

namespace arv::test
{
int mysofaPathLoads() { return mysofaPathLoadCount.load(); }
} // namespace arv::test

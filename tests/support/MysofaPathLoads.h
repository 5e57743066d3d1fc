#pragma once

namespace arv::test
{
/** How often this test program has called libmysofa's reader by path (mysofa_load), from any code: the programs that
    link the test support wrap that function (tests/CMakeLists.txt) and count the calls. */
int mysofaPathLoads();
} // namespace arv::test

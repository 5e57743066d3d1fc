/* libstdc++'s configuration for MinGW-w64 defines NOMINMAX in every C++ file, ahead of any windows.h; MSVC's standard
   library defines nothing of the kind. So that windows.h here (one folder up) sees NOMINMAX only where the code or
   the build defined it, as with MSVC, NOMINMAX is after libstdc++'s header what it was before it. */

#pragma push_macro("NOMINMAX")
#include_next <bits/os_defines.h>
#undef NOMINMAX
#pragma pop_macro("NOMINMAX")

/* windows.h as the Windows SDK's behaves, for the MinGW-w64 build (cmake/mingw-w64-x86_64.cmake puts this folder
   on the include path, ahead of MinGW's own headers).

   The SDK's windows.h defines min and max as function-like macros at its first inclusion unless NOMINMAX is defined
   by then, and they break std::min, std::max and std::numeric_limits<T>::max() in whatever follows. MinGW's defines
   them for C only, and its libstdc++ defines NOMINMAX in every C++ file (see bits/os_defines.h here), so a MinGW
   build never meets them. Here they are defined as the SDK defines them, so that a file which includes windows.h
   without NOMINMAX fails to compile here as it would with MSVC. */

#include_next <windows.h>

#ifndef ARV_SDK_WINDOWS_H_SEEN
#define ARV_SDK_WINDOWS_H_SEEN
#if ! defined(NOMINMAX) && ! defined(RC_INVOKED)
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#endif
#endif

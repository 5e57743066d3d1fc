# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: POSIX threads, so
# std::thread and std::mutex work). Used with -DARV_COMPILE_ONLY=ON by the test command's Windows stage:
# see README, "Windows".
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ARV_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ARV_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ARV_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${ARV_MINGW_TARGET}-windres)

# Libraries and headers for the target come from MinGW's tree only (zlib: libz-mingw-w64-dev), never from
# the build machine's; programs (juceaide, ccache) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${ARV_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# JUCE is a source package: its CMake scripts, module sources and juceaide are the build machine's.
if(NOT JUCE_DIR)
    file(GLOB ARV_HOST_JUCE_DIRS /usr/lib/*-linux-gnu/cmake/JUCE-* /usr/lib/cmake/JUCE-*)
    if(ARV_HOST_JUCE_DIRS)
        list(GET ARV_HOST_JUCE_DIRS 0 ARV_HOST_JUCE_DIR)
        set(JUCE_DIR "${ARV_HOST_JUCE_DIR}" CACHE PATH "JUCE's CMake package (the build machine's)")
    endif()
endif()

# Programs and DLLs carry their compiler's runtime (libstdc++, libgcc, winpthread) inside, so they run under
# Wine, or on Windows, without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# JUCE's larger modules, unoptimised, hold more sections than a plain COFF object file can.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# The Windows SDK's windows.h defines min and max macros where MinGW's does not (see mingw-w64-sdk/windows.h): its
# behaviour is put in front of MinGW's headers, so that what would not compile with MSVC does not compile here either.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-sdk")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-sdk")

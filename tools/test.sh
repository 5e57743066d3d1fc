#!/usr/bin/env bash
# Builds and runs the whole test suite, installing what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# Formatting is part of the build: a diff should show behaviour, not spacing.
mapfile -t formatted < <(git ls-files 'Source/*.cpp' 'Source/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h')
if ! clang-format --dry-run --Werror "${formatted[@]}" 2>/tmp/arv-format.log; then
    grep -E "error:" /tmp/arv-format.log | head -n 20
    echo "Formatting differs from .clang-format; run: clang-format -i <files>"
    exit 1
fi
# Each step's wall time and the CPU time of its processes, so that a slow CI run shows where the time went.
step_start=$SECONDS step_cpu=0
children_cpu () { # seconds of CPU used so far by this script's (or subshell $1's) finished children (Linux; 0 elsewhere)
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($16 + $17) / hz }' "/proc/${1:-$$}/stat" 2>/dev/null || echo 0
}
step_done () {
    local cpu
    cpu=$(children_cpu)
    echo "== $1: $((SECONDS - step_start)) s wall, $((cpu - step_cpu)) s CPU"
    step_start=$SECONDS step_cpu=$cpu
}

# Ninja keeps every core busy across targets (a program's files compile while the libraries it links are still being
# built); a build folder made earlier by another generator keeps its own.
configure () {
    local dir=$1
    shift
    local generator=()
    [[ -f "$dir/CMakeCache.txt" ]] || generator=(-G Ninja)
    cmake "${generator[@]}" -S . -B "$dir" "$@"
}

# Windows (64-bit): every translation unit of the VST3 module compiled with MinGW-w64, against the build machine's
# headers of the libraries that have no Windows build here (so the module itself is not linked), and the Windows test
# program run under Wine on a virtual display (see README, "Windows"). The Wine prefix lives in the build folder.
# It runs beside the other stages at the lowest priority and reports its own times; `tools/test.sh --windows` runs it alone.
windows_stage () {
    local dir=build/windows start=$SECONDS self=$BASHPID cpu wine
    cpu=$(children_cpu "$self")
    mkdir -p "$dir"
    echo "Building for Windows (MinGW-w64); log in $dir/build.log"
    if ! { configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DARV_COMPILE_ONLY=ON \
           && cmake --build "$dir" -j"$(nproc)"; } >"$dir/build.log" 2>&1; then
        grep -E "error|Error" "$dir/build.log" | head -n 60
        echo "Windows build failed; see $dir/build.log"
        return 1
    fi
    wine=$(dpkg -L wine64 | grep -m1 -E '/(bin|wine)/wine64$') # not on Debian 12's PATH
    # wineserver is waited for before the virtual display goes; displays from 150 up leave the suite's own to it.
    if ! (cd "$dir/tests/windows" && WINEPREFIX="$PWD/../../wine-prefix" WINEDEBUG=-all xvfb-run -a -n 150 sh -c \
          '"$0" ./arv_windows_tests.exe; rc=$?; "$1" -w; exit $rc' "$wine" "$(dirname "$wine")/wineserver64") >"$dir/tests.log" 2>&1; then
        grep -E "FAILED|Failure|rror" -A 4 "$dir/tests.log" | head -n 60
        echo "Windows tests failed under Wine; see $dir/tests.log"
        return 1
    fi
    grep -E "^\[(==========|  PASSED  )\]" "$dir/tests.log"
    echo "== Windows build and tests under Wine: $((SECONDS - start)) s wall, $(($(children_cpu "$self") - cpu)) s CPU"
}
if [[ "${1:-}" == --windows ]]; then
    windows_stage
    exit
fi
if [[ "${ARV_WINDOWS:-1}" != 0 ]]; then # ARV_WINDOWS=0 skips it
    set -m
    ( renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true; windows_stage ) &
    windows=$!
    set +m
    trap 'kill -- -"$windows" 2>/dev/null || true' EXIT
fi
finish_windows_stage () {
    if [[ -n "${windows:-}" ]]; then
        wait "$windows" || exit 1
        step_done "Windows stage (what was left of it)"
    fi
}

mkdir -p build/test
log=build/test/build.log
echo "Building (Release, tests and benchmarks); log in $log"
if ! { configure build/test -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=ON \
       && cmake --build build/test -j"$(nproc)"; } >"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -n 60
    echo "Build failed; see $log"
    exit 1
fi
step_done "Release build"

# Second stage: the suite again under the sanitizers, since memory faults, undefined behaviour and data races in
# threaded and host-facing code seldom show as plain failures. ARV_SANITIZERS=0 skips it (a quick local run).
sanitizers=${ARV_SANITIZERS:-1}

sanitized_build () {
    local dir=$1 sanitizer=$2
    shift 2
    mkdir -p "$dir"
    echo "Building with -fsanitize=$sanitizer; log in $dir/build.log"
    if ! { configure "$dir" -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=OFF -DARV_SANITIZE="$sanitizer" \
           && cmake --build "$dir" -j"$(nproc)" "$@"; } >"$dir/build.log" 2>&1; then
        grep -E "error|Error" "$dir/build.log" | head -n 60
        echo "Sanitizer build failed; see $dir/build.log"
        return 1
    fi
}
# The next build starts while a stage's tests run, at the lowest priority: tests that wait on threads, timers and the
# message loop leave a core idle at times, and the build takes only that time from them.
# It runs in a process group of its own, so that a failing stage stops it whole.
background_build () {
    set -m
    ( renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true; sanitized_build "$@" ) &
    background=$!
    set +m
}
finish_background_build () {
    wait "$background" || exit 1
}
stop_background_build () {
    kill -- -"$background" 2>/dev/null || true
    exit 1
}

# Address and undefined-behaviour checks over the engine, processor and head-tracking programs and the host-tool
# checks (e2e.*). The host tool is built with the same sanitizers, so those checks load the sanitized module into a
# sanitized process without any preloading. Built by clang, so that the fuzz targets (tools/fuzz.sh) link libFuzzer into
# it: its runtime does not mix with g++'s sanitizers. The window toolkit's tests stay in the first stage: building and
# running them again here would take the whole stage past what a two-core machine does in the time CI allows. Leak reports
# are off: the window toolkit's and font libraries' process-lifetime caches would drown real findings. (The builds run
# sanitized programs too: the HRTF preparation and the listing of each test program's tests.)
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
if [[ "$sanitizers" != 0 ]]; then
    grep -qs '^CMAKE_CXX_COMPILER:.*clang' build/asan/CMakeCache.txt || rm -rf build/asan # a g++ one from before
    CC=clang-14 CXX=clang++-14 background_build build/asan address,undefined --target arv_engine_tests arv_tracking_tests arv_tests arv-host Aurivale_VST3 \
        arv-fuzz-state arv-fuzz-preset arv-fuzz-sofa arv-fuzz-sofadata
fi
if ! ctest --test-dir build/test --output-on-failure -j"$(nproc)"; then
    [[ "$sanitizers" == 0 ]] && exit 1
    stop_background_build
fi
step_done "Release tests (the ASan build beside them)"
if [[ "$sanitizers" == 0 ]]; then
    finish_windows_stage
    exit 0
fi
finish_background_build
step_done "ASan+UBSan build (what was left of it)"

# Thread checks over the programs whose tests start threads: the processor and head tracking in full, and the
# engine's cross-thread tests (hand-off types, installs and edits while the audio thread runs). Their build runs
# beside the ASan tests and the fuzzer (which keeps one core busy for about three minutes).
background_build build/tsan thread --target arv_tests arv_tracking_tests arv_engine_tests
ctest --test-dir build/asan --output-on-failure -j"$(nproc)" -L 'arv_engine_tests|arv_tracking_tests|arv_tests' || stop_background_build
ctest --test-dir build/asan --output-on-failure -j"$(nproc)" -R '^e2e[.]' || stop_background_build
step_done "ASan+UBSan tests (the TSan build beside them)"
bash tools/fuzz.sh build/asan || stop_background_build # states, preset files and SOFA files on libFuzzer, a minute each
step_done "Fuzzing (the TSan build beside it)"
finish_background_build
step_done "TSan build (what was left of it)"
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L 'arv_tests|arv_tracking_tests'
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L arv_engine_tests -R 'Thread|Concurrent|WhileThe|WhileAnother'
step_done "TSan tests"
finish_windows_stage

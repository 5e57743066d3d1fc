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
children_cpu () { # seconds of CPU used so far by this script's finished children (Linux; 0 elsewhere)
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($16 + $17) / hz }' /proc/$$/stat 2>/dev/null || echo 0
}
step_done () {
    local cpu
    cpu=$(children_cpu)
    echo "== $1: $((SECONDS - step_start)) s wall, $((cpu - step_cpu)) s CPU"
    step_start=$SECONDS step_cpu=$cpu
}

mkdir -p build/test
log=build/test/build.log
echo "Building (Release, tests and benchmarks); log in $log"
if ! { cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=ON \
       && cmake --build build/test -j"$(nproc)"; } >"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -n 60
    echo "Build failed; see $log"
    exit 1
fi
step_done "Release build"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"
step_done "Release tests"

# Second stage: the suite again under the sanitizers, since memory faults, undefined behaviour and data races in
# threaded and host-facing code seldom show as plain failures. ARV_SANITIZERS=0 skips it (a quick local run).
if [[ "${ARV_SANITIZERS:-1}" == 0 ]]; then
    exit 0
fi

sanitized_build () {
    local dir=$1 sanitizer=$2
    shift 2
    mkdir -p "$dir"
    echo "Building with -fsanitize=$sanitizer; log in $dir/build.log"
    if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=OFF -DARV_SANITIZE="$sanitizer" \
           && cmake --build "$dir" -j"$(nproc)" "$@"; } >"$dir/build.log" 2>&1; then
        grep -E "error|Error" "$dir/build.log" | head -n 60
        echo "Sanitizer build failed; see $dir/build.log"
        exit 1
    fi
}

# Address and undefined-behaviour checks over the engine, processor and head-tracking programs and the host-tool
# checks (e2e.*). The host tool is built with the same sanitizers, so those checks load the sanitized module into a
# sanitized process without any preloading. The window toolkit's tests stay in the first stage: building and running
# them again here would take the whole stage past what a two-core machine does in the time CI allows. Leak reports
# are off: the window toolkit's and font libraries' process-lifetime caches would drown real findings.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
sanitized_build build/asan address,undefined --target arv_engine_tests arv_tracking_tests arv_tests arv-host Aurivale_VST3
step_done "ASan+UBSan build"
ctest --test-dir build/asan --output-on-failure -j"$(nproc)" -L 'arv_engine_tests|arv_tracking_tests|arv_tests'
ctest --test-dir build/asan --output-on-failure -j"$(nproc)" -R '^e2e[.]'
step_done "ASan+UBSan tests"

# Thread checks over the programs whose tests start threads: the processor and head tracking in full, and the
# engine's cross-thread tests (hand-off types, installs and edits while the audio thread runs).
# The fuzzer runs one process at a time for about three minutes and leaves the other cores idle: the thread
# checks' build starts beside it, at low priority so that the fuzzer keeps its core.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
sanitized_build build/tsan thread --target arv_tests arv_tracking_tests arv_engine_tests &
tsan_build=$!
renice -n 10 -p "$tsan_build" >/dev/null 2>&1 || true
if ! bash tools/fuzz.sh build/asan; then # states, preset files and SOFA files, about a minute each
    wait "$tsan_build" || true
    exit 1
fi
step_done "Fuzzing (the TSan build beside it)"
wait "$tsan_build"
step_done "TSan build (what was left of it)"
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L 'arv_tests|arv_tracking_tests'
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L arv_engine_tests -R 'Thread|Concurrent|WhileThe|WhileAnother'
step_done "TSan tests"

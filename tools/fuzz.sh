#!/usr/bin/env bash
# Fuzzes what comes from outside the plug-in (states a host restores, preset files, SOFA files and the sets parsed from
# them) with libFuzzer, in the clang sanitizer build (tools/fuzz): first the inputs that once broke something and the
# seeds the plug-in and the tests write are each run once, then each target is fuzzed for a bounded time from them. A
# crash, a sanitizer report, a broken property or (but for the SOFA files' parse) a hang fails the run, also one that
# libFuzzer went on past; the input is kept in BUILD_DIR/fuzz-findings/<target>.
#
#   tools/fuzz.sh BUILD_DIR [SECONDS]     e.g. tools/fuzz.sh build/asan 60   (ARV_FUZZ_SECONDS also sets it)
#
# A SOFA file that makes libmysofa's parse spin (it does, on crafted attribute sizes) is counted and kept, not failed:
# the parse cannot be stopped from outside, and the fault lies in the library. That target runs in libFuzzer's fork
# mode, whose child processes end at the time limit while the run goes on.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

build=${1:?usage: tools/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-${ARV_FUZZ_SECONDS:-60}}
# The test command gates a landing, so its run mutates in the same order every time: a failure then comes from the
# change under test, not from the luck of the draw. ARV_FUZZ_SEED=random explores afresh (the seed is printed).
seed=${ARV_FUZZ_SEED:-20261214}
[[ $seed == random ]] && seed=$((($(date +%s%N) / 1000) % 4000000000))

if ! grep -qs '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
    echo "$build is not a clang build: libFuzzer's programs need one (tools/test.sh configures build/asan with clang-14)"
    exit 1
fi
echo "Building the fuzz targets in $build; log in $build/fuzz-build.log"
if ! cmake --build "$build" -j"$(nproc)" --target arv-fuzz-programs >"$build/fuzz-build.log" 2>&1; then
    grep -E "error|Error" "$build/fuzz-build.log" | head -n 40
    exit 1
fi
findings="$PWD/$build/fuzz-findings" corpora="$PWD/$build/fuzz-corpus"
rm -rf "$findings" "$corpora"
# The targets' scratch files (one folder per process; fork mode's timed-out children leave theirs).
export TMPDIR="$PWD/$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# Aborts reach the sanitizer, which reports them with a stack; UBSan's reports end the input too. Leak reports stay
# off, as in the whole sanitizer stage (process-lifetime caches of JUCE and the font libraries).
base_options="${ASAN_OPTIONS:-detect_leaks=0}:handle_abort=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# A SOFA load of the seeds' size takes milliseconds; a spinning parse costs this much of the run each time.
sofa_hang_seconds=2
status=0
for target in state preset sofa sofadata; do
    fuzz="$build/tools/fuzz/arv-fuzz-$target"
    mkdir -p "$findings/$target"
    options=(-seed="$seed" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=0 -artifact_prefix="$findings/$target/")
    if [[ $target == sofa ]]; then
        # libmysofa's own allocations are its business: one it cannot have comes back empty, as it expects (libFuzzer's
        # own limit on single allocations is lifted for that). The memory the process holds is still bounded.
        export ASAN_OPTIONS="$base_options:allocator_may_return_null=1"
        options+=(-dict=tools/fuzz/sofa.dict -timeout="$sofa_hang_seconds" -fork=1 -ignore_timeouts=1 -ignore_ooms=0
            -malloc_limit_mb=1048576 -rss_limit_mb=4096)
    elif [[ $target == sofadata ]]; then # parsed SOFA sets, built in memory: small, and every hang is the loader's
        export ASAN_OPTIONS="$base_options"
        options+=(-timeout=20 -malloc_limit_mb=1024)
    else
        # A state needs a few megabytes at most; a restore that hangs would freeze the host's message thread.
        export ASAN_OPTIONS="$base_options"
        options+=(-dict=tools/fuzz/state.dict -timeout=20 -malloc_limit_mb=1024)
    fi

    # Every input the run starts from is run once on its own first, outside fork mode, whose first merge drops an input
    # that crashes without failing the run: the inputs that once broke something, then the seeds the program writes.
    # (Given no file, a libFuzzer program would fuzz instead.)
    "$fuzz" --write-seeds="$corpora/$target" >/dev/null
    regressions=(tools/fuzz/regressions/"$target"/*.bin)
    seeds=("$corpora/$target"/*)
    if ((${#regressions[@]} > 0)) && ! "$fuzz" -timeout=20 "${regressions[@]}" >"$findings/$target-replay.log" 2>&1; then
        tail -n 60 "$findings/$target-replay.log"
        echo "FAIL: an input kept in tools/fuzz/regressions/$target breaks the code again"
        status=1
        continue
    fi
    if ((${#seeds[@]} > 0)) && ! "$fuzz" -timeout=20 "${seeds[@]}" >"$findings/$target-seeds.log" 2>&1; then
        tail -n 60 "$findings/$target-seeds.log"
        echo "FAIL: a seed of arv-fuzz-$target (as its --write-seeds writes them to $corpora/$target) breaks the code"
        status=1
        continue
    fi

    log="$findings/$target.log"
    echo "Fuzzing $target for $seconds s (seed $seed); log in $log"
    # Fork mode ends with the exit status of its last child, which may be one of the hangs it goes on after (70).
    fuzzed=0
    "$fuzz" "${options[@]}" "$corpora/$target" "tools/fuzz/regressions/$target" >"$log" 2>&1 || fuzzed=$?
    if ((fuzzed != 0)) && ! [[ $target == sofa && $fuzzed == 70 ]]; then
        tail -n 60 "$log"
        echo "FAIL: arv-fuzz-$target; the input is in $findings/$target. Replay it with"
        echo "  $fuzz $findings/$target/<input>"
        echo "fix the fault, and keep the input in tools/fuzz/regressions/$target."
        status=1
        continue
    fi
    # An input kept as failing fails the run, whatever the exit status says (fork mode goes on past a crash in its
    # merge, and ends with the status of its last job). Only the SOFA parse's hangs are kept without failing.
    failing=(-name 'crash-*' -o -name 'oom-*' -o -name 'leak-*')
    [[ $target == sofa ]] || failing+=(-o -name 'timeout-*')
    mapfile -t found < <(find "$findings/$target" -type f \( "${failing[@]}" \) | sort)
    if ((${#found[@]} > 0)); then
        tail -n 60 "$log"
        echo "FAIL: arv-fuzz-$target kept ${#found[@]} failing inputs:"
        printf '  %s\n' "${found[@]}"
        echo "Replay one with $fuzz <input>, fix the fault, and keep the input in tools/fuzz/regressions/$target."
        status=1
        continue
    fi
    # Coverage (cov), features (ft) and corpus as the run went on, and where it ended.
    grep -E '(INITED|pulse|DONE|^#[0-9]+: cov:)' "$log" | tail -n 14
    hangs=$(find "$findings/$target" -name 'timeout-*' | wc -l)
    echo "$target: no crash, no sanitizer report, no broken property; $(find "$corpora/$target" -type f | wc -l) inputs in $corpora/$target"
    if ((hangs > 0)); then
        echo "$target: $hangs inputs hung libmysofa's parse for more than $sofa_hang_seconds s (kept as timeout-* in $findings/$target)"
    fi
done
rm -rf "$TMPDIR"
exit $status

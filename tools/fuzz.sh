#!/usr/bin/env bash
# Fuzzes what comes from outside the plug-in (states a host restores, preset files, SOFA files) with the
# fuzzer of our own in tools/fuzz, built in a sanitizer build: first the inputs that once broke something
# are run again, then each target is mutated for a bounded time. A crash, a sanitizer report, a broken
# property or (for states and presets) a hang fails the run; the input is kept in BUILD_DIR/fuzz-findings.
#
#   tools/fuzz.sh BUILD_DIR [SECONDS]     e.g. tools/fuzz.sh build/asan 60   (ARV_FUZZ_SECONDS also sets it)
#
# A SOFA file that makes libmysofa's parse spin (it does, on crafted attribute sizes) is counted and kept,
# not failed: the parse cannot be stopped from outside, and the fault lies in the library.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: tools/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-${ARV_FUZZ_SECONDS:-60}}
# The test command gates a landing, so its run mutates in the same order every time: a failure then comes from the
# change under test, not from the luck of the draw. ARV_FUZZ_SEED=random explores afresh (the seed is printed).
seed=${ARV_FUZZ_SEED:-20261214}
[[ $seed == random ]] && seed=$(date +%s%N)
findings="$build/fuzz-findings"

echo "Building the fuzzer in $build; log in $build/fuzz-build.log"
if ! cmake --build "$build" -j"$(nproc)" --target arv-fuzz >"$build/fuzz-build.log" 2>&1; then
    grep -E "error|Error" "$build/fuzz-build.log" | head -n 40
    exit 1
fi
fuzz="$build/tools/fuzz/arv-fuzz"
rm -rf "$findings"
mkdir -p "$findings"

# Aborts reach the sanitizer (which then keeps the input); states and presets may not make any allocation
# above 1 GB (a state needs a few megabytes at most). libmysofa's own allocations are its business.
base_options="${ASAN_OPTIONS:-}:handle_abort=1"
status=0
for target in state preset sofa; do
    if [[ $target == sofa ]]; then
        export ASAN_OPTIONS="$base_options:allocator_may_return_null=1"
    else
        export ASAN_OPTIONS="$base_options:max_allocation_size_mb=1024"
    fi

    if ! "$fuzz" "$target" --replay "tools/fuzz/regressions/$target" --findings "$findings/$target" >"$findings/$target-replay.log" 2>&1; then
        tail -n 60 "$findings/$target-replay.log"
        echo "FAIL: an input kept in tools/fuzz/regressions/$target breaks the code again"
        status=1
        continue
    fi

    if ! timeout $((seconds + 300)) "$fuzz" "$target" --seconds "$seconds" --seed "$seed" --findings "$findings/$target" 2>&1 | tail -n 60; then
        echo "FAIL: arv-fuzz $target; the input is in $findings/$target. Replay it with"
        echo "  $fuzz $target --replay <input>"
        echo "fix the fault, and keep the input in tools/fuzz/regressions/$target."
        status=1
    fi
done
exit $status

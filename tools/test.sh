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
mkdir -p build/test
log=build/test/build.log
echo "Building (Release, tests and benchmarks); log in $log"
if ! { cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=ON \
       && cmake --build build/test -j"$(nproc)"; } >"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -n 60
    echo "Build failed; see $log"
    exit 1
fi
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

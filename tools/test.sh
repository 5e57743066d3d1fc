#!/usr/bin/env bash
# Builds and runs the whole test suite, installing what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=ON -DARV_BUILD_BENCH=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

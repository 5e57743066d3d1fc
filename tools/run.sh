#!/usr/bin/env bash
# The main job: build the VST3 in Release, install it where Linux hosts look (~/.vst3)
# and run it headless through the bundled host tool. Extra arguments go to the host tool.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
mkdir -p build/release
log=build/release/build.log
echo "Building the VST3 (Release); log in $log"
# Ninja, as the test command builds: it keeps every core busy across targets. A build folder made earlier by another
# generator keeps its own.
generator=()
[[ -f build/release/CMakeCache.txt ]] || generator=(-G Ninja)
if ! { cmake "${generator[@]}" -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DARV_BUILD_TESTS=OFF -DARV_BUILD_BENCH=OFF \
       && cmake --build build/release --target Aurivale_VST3 arv-host -j"$(nproc)"; } >"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -n 40
    echo "Build failed; see $log"
    exit 1
fi

bundle=build/release/Aurivale_artefacts/Release/VST3/Aurivale.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Aurivale.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Aurivale.vst3"

host=build/release/tools/arv-host/arv-host_artefacts/Release/arv-host
"$host" "$@" "$HOME/.vst3/Aurivale.vst3"

#!/usr/bin/env bash
# Runs the export scenario of tools/ardour-export-check.lua in Ardour's headless Lua session tool
# several times and counts the runs that do not end cleanly (an abort on heap corruption, a
# sanitizer report, a hang). A manual check against a real DAW, not part of CI: it needs Debian's
# `ardour` package (apt-get install ardour), which the build does not.
#
#   tools/ardour-export-check.sh [-n RUNS] [-p PLUGIN_NAME] [-a] [BUNDLE.vst3]
#
#   BUNDLE  the .vst3 bundle to load (default: build/test/Aurivale_artefacts/Release/VST3/Aurivale.vst3)
#   -n      number of runs (default 20)
#   -p      plug-in name as Ardour lists it (default "Aurivale (ARV)"; "" runs without a plug-in)
#   -a      the bundle is built with -DARV_SANITIZE=address,undefined: preload the sanitizer runtime
#           into Ardour and fail a run on any report
#
# Each run gets its own HOME (Ardour's configuration and plug-in cache) and session folder under a
# temporary directory, kept when a run fails. Exit status 0 only when every run ended cleanly.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=20
plugin="Aurivale (ARV)"
sanitized=0
while getopts "n:p:a" opt; do
    case "$opt" in
        n) runs="$OPTARG" ;;
        p) plugin="$OPTARG" ;;
        a) sanitized=1 ;;
        *) sed -n '2,17p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
bundle="$(realpath "${1:-build/test/Aurivale_artefacts/Release/VST3/Aurivale.vst3}")"
script="$(realpath tools/ardour-export-check.lua)"

command -v ardour7-lua >/dev/null || { echo "ardour7-lua not found: apt-get install ardour"; exit 2; }
[ -d "$bundle" ] || { echo "no bundle at $bundle"; exit 2; }

work="$(mktemp -d /tmp/arv-ardour-XXXXXX)"
home="$work/home"
mkdir -p "$home/.vst3"
ln -s "$bundle" "$home/.vst3/$(basename "$bundle")"
# The Lua tool only reads Ardour's plug-in cache; the scanner writes it.
HOME="$home" LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -q "$home/.vst3/$(basename "$bundle")" \
    >"$work/scan.log" 2>&1 || { echo "the VST3 scanner failed; see $work/scan.log"; exit 1; }

preload=()
if [ "$sanitized" = 1 ]; then
    # Ardour is not built with the sanitizers: the runtime must come first in the process.
    preload=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1"
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
fi

failed=0
for i in $(seq 1 "$runs"); do
    dir="$work/run$i"
    mkdir -p "$dir"
    start=$(date +%s)
    HOME="$home" ARV_SESSION_DIR="$dir" ARV_PLUGIN="$plugin" ARV_EXPORT_NAME=export \
        timeout 600 "${preload[@]}" ardour7-lua "$script" >"$dir/log.txt" 2>&1
    rc=$?
    peaks="$(python3 - "$dir/export.wav" <<'EOF' 2>/dev/null
import math, struct, sys, wave
w = wave.open(sys.argv[1])
n, ch, width = w.getnframes(), w.getnchannels(), w.getsampwidth()
raw = w.readframes(n)
def sample(k):
    b = raw[k * width:(k + 1) * width]
    return int.from_bytes(b, "little", signed=(width > 1)) / float(1 << (8 * width - 1))
peak = [max(abs(sample(f * ch + c)) for f in range(n)) for c in range(ch)]
print(" ".join("%.1f dBFS" % (20 * math.log10(p)) if p > 0 else "silent" for p in peak))
EOF
)"
    if [ $rc -eq 0 ] && grep -q "ARV session closed" "$dir/log.txt" && ! grep -qE "ERROR: AddressSanitizer|runtime error:" "$dir/log.txt"; then
        echo "run $i: clean ($(( $(date +%s) - start )) s; export peaks ${peaks:-none})"
        rm -rf "$dir"
    else
        failed=$((failed + 1))
        echo "run $i: FAILED, exit status $rc: $(grep -E "free\(\)|corruption|ERROR: AddressSanitizer|runtime error:|Error:" "$dir/log.txt" | head -n 1); log in $dir/log.txt"
    fi
done

echo "$((runs - failed)) passed, $failed failed"
[ $failed -eq 0 ] && rm -rf "$work"
[ $failed -eq 0 ]

#!/usr/bin/env bash
# Runs the export scenario of tools/ardour-export-check.lua in Ardour's headless Lua session tool
# several times and counts the runs that do not end cleanly (an abort on heap corruption, a
# sanitizer report, a hang) and, with the plug-in, the exports that are not binaural from their
# start: side over mid of the ears in the first 50 ms must reach half its value from 1 s on, and
# 0.15. The downmix fallback gives both ears the same signal (only the room makes them differ, near
# 0.05), while 50 ms of the Dummy backend's random noise measure the binaural image within about
# 20 %; a broadband input such as the default pink noise is needed. A manual check
# against a real DAW, not part of CI: it needs Debian's `ardour` package (apt-get install ardour),
# which the build does not.
#
#   tools/ardour-export-check.sh [-n RUNS] [-p PLUGIN_NAME] [-i INPUT] [-a] [BUNDLE.vst3]
#
#   BUNDLE  the .vst3 bundle to load (default: build/test/Aurivale_artefacts/Release/VST3/Aurivale.vst3)
#   -n      number of runs (default 20)
#   -p      plug-in name as Ardour lists it (default "Aurivale (ARV)"; "" runs without a plug-in)
#   -i      the Dummy backend's input signal (default "Pink Noise"; also "Sine Wave", "Uniform White Noise" ...)
#   -a      the bundle is built with -DARV_SANITIZE=address,undefined: preload the sanitizer runtime
#           into Ardour and fail a run on any report
#
# Each run gets its own HOME (Ardour's configuration and plug-in cache) and session folder under a
# temporary directory, kept when a run fails. Exit status 0 only when every run ended cleanly and,
# with the plug-in, every export was binaural from its start.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=20
plugin="Aurivale (ARV)"
input="Pink Noise"
sanitized=0
while getopts "n:p:i:a" opt; do
    case "$opt" in
        n) runs="$OPTARG" ;;
        p) plugin="$OPTARG" ;;
        i) input="$OPTARG" ;;
        a) sanitized=1 ;;
        *) sed -n '2,23p' "$0"; exit 2 ;;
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

# Prints the export's peak per channel, then, for a stereo export, how its ears differ: side over mid
# in the first 50 ms against its value from 1 s on, and the first 10 ms window that reaches half of
# that. The last word is "binaural" or "mono-start".
analyse () {
    python3 - "$1" <<'EOF' 2>/dev/null
import math, sys, wave
w = wave.open(sys.argv[1])
n, ch, width, rate = w.getnframes(), w.getnchannels(), w.getsampwidth(), w.getframerate()
raw = w.readframes(n)
def sample(k):
    b = raw[k * width:(k + 1) * width]
    return int.from_bytes(b, "little", signed=(width > 1)) / float(1 << (8 * width - 1))
x = [[sample(f * ch + c) for f in range(n)] for c in range(ch)]
peaks = " ".join("%.1f dBFS" % (20 * math.log10(max(map(abs, c)))) if max(map(abs, c)) > 0 else "silent" for c in x)
if ch < 2:
    print(peaks)
    sys.exit(0)
def side_over_mid(a, b):
    side = sum((x[0][k] - x[1][k]) ** 2 for k in range(a, min(b, n)))
    mid = sum((x[0][k] + x[1][k]) ** 2 for k in range(a, min(b, n)))
    return math.sqrt(side / mid) if mid > 0 else 0.0
settled = side_over_mid(rate, n)
start = side_over_mid(0, rate // 20)
window = rate // 100
reached = next((k * 10 for k in range(n // window)
                if settled > 0 and side_over_mid(k * window, (k + 1) * window) >= 0.5 * settled), None)
verdict = "binaural" if start >= 0.5 * settled and start >= 0.15 else "mono-start"
print("%s; side/mid first 50 ms %.3f, from 1 s on %.3f, half of that from %s ms; %s"
      % (peaks, start, settled, "never" if reached is None else reached, verdict))
EOF
}

failed=0
monoStart=0
for i in $(seq 1 "$runs"); do
    dir="$work/run$i"
    mkdir -p "$dir"
    start=$(date +%s)
    HOME="$home" ARV_SESSION_DIR="$dir" ARV_PLUGIN="$plugin" ARV_INPUT="$input" ARV_EXPORT_NAME=export \
        timeout 600 "${preload[@]}" ardour7-lua "$script" >"$dir/log.txt" 2>&1
    rc=$?
    report="$(analyse "$dir/export.wav")"
    if [ $rc -eq 0 ] && grep -q "ARV session closed" "$dir/log.txt" && ! grep -qE "ERROR: AddressSanitizer|runtime error:" "$dir/log.txt"; then
        if [ -n "$plugin" ] && [ "${report##* }" != "binaural" ]; then
            monoStart=$((monoStart + 1))
            echo "run $i: clean, NOT binaural from its start ($(( $(date +%s) - start )) s; export ${report:-missing}); session in $dir"
        else
            echo "run $i: clean ($(( $(date +%s) - start )) s; export ${report:-missing})"
            rm -rf "$dir"
        fi
    else
        failed=$((failed + 1))
        echo "run $i: FAILED, exit status $rc: $(grep -E "free\(\)|corruption|ERROR: AddressSanitizer|runtime error:|Error:" "$dir/log.txt" | head -n 1); log in $dir/log.txt"
    fi
done

echo "$((runs - failed)) ended cleanly, $failed failed; $monoStart of the clean exports not binaural from their start"
[ $failed -eq 0 ] && [ $monoStart -eq 0 ] && rm -rf "$work"
[ $failed -eq 0 ] && [ $monoStart -eq 0 ]

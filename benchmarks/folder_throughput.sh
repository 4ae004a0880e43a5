#!/bin/sh
# Wall time of `glim denoise` over a folder of single-plane 16-bit TIFFs, the files one at a time
# (-j 1) against the default -j (several files at once), reading and writing included:
#
#   benchmarks/folder_throughput.sh GLIM [ROUNDS]
#
# Each setting runs ROUNDS times (default 3), alternating, and keeps its best time. Environment:
# FILES (default 64), SIDE (default 512), OPTIONS (extra denoise options, default none: auto).
# The slices (a ramp, vertical stripes and white noise) are made in a temporary folder with
# NumPy and tifffile.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 GLIM [ROUNDS]" >&2
    exit 2
fi
glim=$1
rounds=${2:-3}
files=${FILES:-64}
side=${SIDE:-512}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$python" - "$work/data" "$files" "$side" <<'EOF'
import os
import sys
import numpy as np
import tifffile

folder, files, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder)
random = np.random.default_rng(7)
ramp = 2000.0 + 3.0 * np.arange(side)[:, None]
for k in range(files):
    page = ramp + random.normal(0, 60, (1, side)) + random.normal(0, 20, (side, side))
    tifffile.imwrite(os.path.join(folder, f"slice_{k:04d}.tif"),
                     np.clip(np.round(page), 0, 65535).astype(np.uint16))
EOF

best() { # the best of the times given, in seconds
    printf '%s\n' "$@" | sort -g | head -n 1
}
one=""
many=""
for round in $(seq "$rounds"); do
    for jobs in 1 default; do
        rm -rf "$work/out"
        set -- denoise "$work/data" -o "$work/out" -q ${OPTIONS:-}
        [ "$jobs" = 1 ] && set -- "$@" -j 1
        start=$(date +%s.%N)
        "$glim" "$@"
        seconds=$(awk "BEGIN { print $(date +%s.%N) - $start }")
        if [ "$jobs" = 1 ]; then one="$one $seconds"; else many="$many $seconds"; fi
        if [ "$round" = 1 ] && [ "$jobs" = 1 ]; then
            cp -r "$work/out" "$work/sequential"
        elif [ "$jobs" = default ]; then
            diff -r "$work/sequential" "$work/out" >/dev/null ||
                { echo "the outputs differ from the run with -j 1" >&2; exit 1; }
        fi
    done
done
t1=$(best $one)
tn=$(best $many)
printf '%d files of %d x %d, %d cores, best of %d:\n' "$files" "$side" "$side" "$(nproc)" "$rounds"
printf '  -j 1:       %.2f s\n  default -j: %.2f s\n  ratio:      %.1f\n' "$t1" "$tn" \
    "$(awk "BEGIN { print $t1 / $tn }")"

#!/bin/sh
# Slices per second of whole `glim denoise` runs over 16-bit stacks (reading and writing
# included), default filters, a fixed budget (--iterations 40 --precision 0), for two tool
# binaries run in turn, so that both see the same machine:
#
#   benchmarks/stack_throughput.sh BEFORE_GLIM AFTER_GLIM [ROUNDS]
#
# Each (stack, -j) cell runs ROUNDS times (default 3), alternating the two binaries, and keeps
# each one's best time. Environment: STACKS ("100x512 20x2048": pages x side), JOBS ("1 4 8").
# The stacks (striped, with white noise) are made in a temporary folder with NumPy and tifffile.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 BEFORE_GLIM AFTER_GLIM [ROUNDS]" >&2
    exit 2
fi
before=$1
after=$2
rounds=${3:-3}
stacks=${STACKS:-"100x512 20x2048"}
jobs=${JOBS:-"1 4 8"}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

for stack in $stacks; do
    "$python" - "$work/$stack.tif" "${stack%x*}" "${stack#*x}" <<'EOF'
import sys
import numpy as np
import tifffile

path, pages, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random = np.random.default_rng(7)
ramp = 2000.0 + 3.0 * np.arange(side)[:, None]
with tifffile.TiffWriter(path) as out:
    for _ in range(pages):
        page = ramp + random.normal(0, 60, (1, side)) + random.normal(0, 20, (side, side))
        out.write(np.clip(np.round(page), 0, 65535).astype(np.uint16), contiguous=True)
EOF
done

# Seconds of one run, to the millisecond.
run() {
    start=$(date +%s.%N)
    "$1" denoise "$2" -o "$work/out.tif" -q -j "$3" --iterations 40 --precision 0
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}

best() { # best-so-far, new
    echo "$1 $2" | awk '{ print ($1 == "-" || $2 < $1) ? $2 : $1 }'
}

echo "| stack | -j | before s | after s | before slices/s | after slices/s | after / before (slices/s) |"
echo "|---|---|---|---|---|---|---|"
for stack in $stacks; do
    pages=${stack%x*}
    side=${stack#*x}
    for j in $jobs; do
        tb=- ta=-
        r=0
        while [ "$r" -lt "$rounds" ]; do
            tb=$(best "$tb" "$(run "$before" "$work/$stack.tif" "$j")")
            ta=$(best "$ta" "$(run "$after" "$work/$stack.tif" "$j")")
            r=$((r + 1))
        done
        echo "$pages $side $j $tb $ta" | awk '{
            printf "| %d x %d^2 | %d | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                $1, $2, $3, $4, $5, $1 / $4, $1 / $5, $4 / $5 }'
    done
done

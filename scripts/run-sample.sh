#!/usr/bin/env bash
# The main job: sets up a Debian 12 machine, builds glim, and restores the bundled striped sample
# with the glim tool, writing the restored image, a picture and the convergence record to out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
mkdir -p "$root/out"
"$root/build/cli/glim" denoise "$root/examples/striped_sample.png" -o "$root/out/restored_sample.png" \
    --picture "$root/out/picture.png" --record "$root/out/record.json" --verbose
echo "Wrote $root/out/restored_sample.png, $root/out/picture.png and $root/out/record.json"

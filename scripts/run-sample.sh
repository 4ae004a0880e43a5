#!/usr/bin/env bash
# The main job: sets up a Debian 12 machine, builds glim, and restores the bundled striped sample
# with GLIM_c in Octave. The pictures go to out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
mkdir -p "$root/out"
cd "$root"
octave-cli --no-gui --norc --no-window-system -q --eval \
    "addpath('$root/build/octave'); addpath('$root/examples'); outDir = '$root/out'; destripe_sample" \
    2> >(grep -v "ignoring const execution_exception" >&2)

#!/usr/bin/env bash
# Sets up a Debian 12 machine and builds glim. The restoration of the bundled sample comes with
# the solver; until then this builds the library and its tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

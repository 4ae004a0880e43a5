#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds glim and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Sanitizer suite, bounded fuzz runs (their own builds in build-reliability/).
"$root/scripts/reliability.sh"
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)"

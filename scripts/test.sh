#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds glim and runs every test. In a git checkout each step must
# leave the work tree as it found it: what one leaves is printed and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clean() { "$root/scripts/clean-run.sh" "$root" "$@"; }
"$root/scripts/setup.sh"
# The C++ sources as clang-format writes them (.clang-format); scripts/format.sh fixes them.
clean "$root/scripts/format.sh" --check
clean "$root/scripts/build.sh"
# Sanitizer suite, bounded fuzz runs (their own builds in build-reliability/).
clean "$root/scripts/reliability.sh"
clean ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)"

#!/usr/bin/env bash
# The reliability checks: the whole C++ suite - the core, GLIM_c and glim_filter on the MEX host
# double, the glim tool - built with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (CMake preset "sanitize", gcc), then each libFuzzer target (preset "fuzz", clang) for a bounded
# time from its seed corpus in fuzz/corpus/<target>/. The fuzzers write what they find to a
# temporary folder, never into the repository; a crash fails the run, and its input is kept in
# build-reliability/findings/ with the command that replays it (turn it into a regression case by
# adding it to fuzz/regressions/<target>/). The Octave bad-input matrix and soak are part of the
# ordinary ctest run (label octave).
#
# Usage: scripts/reliability.sh [seconds per fuzz target]   (default 60, or $GLIM_FUZZ_SECONDS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${GLIM_FUZZ_SECONDS:-60}}
jobs=$(nproc)

"$root/scripts/setup.sh"

# clang with its libFuzzer and sanitizer runtimes; llvm for llvm-symbolizer (readable reports).
packages=(clang libclang-rt-14-dev llvm)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]} > 0)); then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
fi

cd "$root"

echo "== sanitizer suite (ASan + LSan + UBSan)"
cmake --preset sanitize
cmake --build --preset sanitize --parallel "$jobs"
ctest --preset sanitize --parallel "$jobs"

echo "== fuzzing, ${seconds} s per target"
cmake --preset fuzz
cmake --build --preset fuzz --parallel "$jobs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$root/build-reliability/findings"
summary=()
for target in glim_c image_readers filter_descriptions; do
    binary="$root/build-reliability/fuzz/fuzz/fuzz_$target"
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    status=0
    # A target's dictionary of the tokens its inputs are made of, where it has one.
    dictionary=()
    if [ -f "$root/fuzz/$target.dict" ]; then
        dictionary=(-dict="$root/fuzz/$target.dict")
    fi
    # -timeout: one input may take at most 20 s (a hang is a finding); -rss_limit_mb: a run
    # above 2 GiB is one too (an allocation the inputs did not justify).
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        "${dictionary[@]}" -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" \
        "$root/fuzz/corpus/$target" >"$work/$target/log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/$target/artifacts")" ]; then
        mkdir -p "$findings/$target"
        cp "$work/$target/artifacts/"* "$findings/$target/" 2>/dev/null || true
        cp "$work/$target/log" "$findings/$target/fuzz.log"
        grep -v '^#\|^"\|^INFO' "$work/$target/log" | tail -n 60
        echo "fuzz_$target: FAILED (exit $status); inputs and log in $findings/$target/"
        echo "replay: $binary $findings/$target/<input>"
        exit 1
    fi
    summary+=("fuzz_$target: ${runs:-?} runs, no crash")
    echo "${summary[-1]}"
done

echo "== reliability: sanitizer suite passed; ${summary[*]}"

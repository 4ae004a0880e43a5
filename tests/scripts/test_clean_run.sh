#!/usr/bin/env bash
# scripts/clean-run.sh on a scratch git repository: a command that adds, changes or removes a
# file fails the run and has what it left printed; one that leaves the tree as it was (an
# ignored file, an untracked file that was already there) passes; a command's own failure keeps
# its status; outside a git checkout the command only runs.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/clean-run.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/sub"
git -C "$repo" init -q
printf 'kept\n' >"$repo/tracked.txt"
printf 'kept\n' >"$repo/sub/tracked.txt"
printf 'ignored.log\n' >"$repo/.gitignore"
git -C "$repo" add tracked.txt sub/tracked.txt .gitignore
git -C "$repo" -c user.name=test -c user.email=test@example.invalid commit -q -m start
printf 'there before\n' >"$repo/before.txt"

failures=0
# expect STATUS TEXT FOLDER COMMAND...: the run exits with STATUS and its output holds TEXT
# (nothing is looked for when TEXT is empty; a passing run must print nothing of its own).
expect() {
    local want=$1 text=$2 folder=$3
    shift 3
    local output status
    output=$("$script" "$folder" "$@" 2>&1)
    status=$?
    if [ "$status" -ne "$want" ]; then
        echo "FAIL: $*: exit $status, expected $want; output: $output"
        failures=$((failures + 1))
    elif [ -n "$text" ] && [[ $output != *"$text"* ]]; then
        echo "FAIL: $*: output does not name '$text': $output"
        failures=$((failures + 1))
    elif [ -z "$text" ] && [ -n "$output" ]; then
        echo "FAIL: $*: printed '$output'"
        failures=$((failures + 1))
    fi
    git -C "$repo" checkout -q -- . && git -C "$repo" clean -q -f -e before.txt
}

expect 0 "" "$repo" true
expect 0 "" "$repo" touch "$repo/ignored.log"
expect 0 "" "$repo" touch "$repo/before.txt"
expect 1 "?? sub/new.txt" "$repo" touch "$repo/sub/new.txt"
expect 1 "?? sub/new.txt" "$repo/sub" touch "$repo/sub/new.txt"
expect 1 " M tracked.txt" "$repo" sh -c "echo changed >>'$repo/tracked.txt'"
expect 1 " D tracked.txt" "$repo" rm "$repo/tracked.txt"
expect 3 "?? sub/new.txt" "$repo" sh -c "touch '$repo/sub/new.txt'; exit 3"
expect 3 "" "$repo" sh -c "exit 3"
mkdir -p "$work/plain"
expect 0 "" "$work/plain" touch "$work/plain/new.txt"

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi

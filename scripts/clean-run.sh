#!/usr/bin/env bash
# Runs COMMAND and fails when it leaves the git work tree FOLDER belongs to dirtier than it found
# it: entries of `git status --porcelain` that were not there before (files added, changed or
# removed, ignored ones aside) are printed, and the exit status is 1 unless the command failed
# itself. Outside a git checkout, or without git, it only runs the command.
#
# Usage: scripts/clean-run.sh FOLDER COMMAND [ARGUMENT...]
set -euo pipefail
folder=$1
shift
state() { git -C "$folder" status --porcelain --untracked-files=all | LC_ALL=C sort; }
checked=false
if command -v git >/dev/null && git -C "$folder" rev-parse --is-inside-work-tree >/dev/null 2>&1
then
    checked=true
    before=$(state)
fi
status=0
"$@" || status=$?
if $checked; then
    left=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(state))
    if [ -n "$left" ]; then
        echo "$1 left the work tree dirty (git status --porcelain):" >&2
        printf '%s\n' "$left" >&2
        if [ "$status" -eq 0 ]; then
            status=1
        fi
    fi
fi
exit "$status"

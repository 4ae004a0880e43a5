#!/usr/bin/env bash
# Formats the C++ sources with clang-format (the style in .clang-format), or with --check lists
# every file that is not formatted and fails. Usage: scripts/format.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o -path ./out -prune -o \
                             \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
if [ "${1:-}" = "--check" ]; then
    clang-format --dry-run -Werror "${files[@]}"
    echo "clang-format: ${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi

#!/usr/bin/env bash
# `cmake --install` of a built tree into a scratch prefix: the tool, the Octave modules and
# helpers, and the Python package are where the README says, and each runs from there with the
# project's version.
#   test_install.sh BUILD_DIR VERSION PYTHON_DIR PYTHON OCTAVE_DIR OCTAVE_CLI
# PYTHON or OCTAVE_CLI empty: that front end is not built and not checked.
set -uo pipefail
build=$1 version=$2 python_dir=$3 python=$4 octave_dir=$5 octave=$6
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$1"
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install exited with $?"

got=$("$prefix/bin/glim" --version 2>&1) || fail "$prefix/bin/glim --version exited with $?"
[[ $got == "glim $version" ]] || fail "glim --version printed '$got', expected 'glim $version'"

if [[ -n $python ]]; then
    # From the scratch folder, so that neither the sources nor the build tree are imported.
    got=$(cd "$prefix" && PYTHONPATH="$prefix/$python_dir" PYTHONDONTWRITEBYTECODE=1 "$python" \
        -c 'import glim; print(glim.__version__, glim.__file__)' 2>&1) ||
        fail "importing the installed glim: $got"
    [[ $got == "$version $prefix/$python_dir/glim/__init__.py" ]] ||
        fail "the installed glim gave '$got', expected '$version' from $prefix/$python_dir"
fi

if [[ -n $octave ]]; then
    for file in GLIM_c.mex glim_filter.mex glim_restore.mex glim_destripe.m glim_filters.m \
        glim_model.m; do
        [[ -f $prefix/$octave_dir/$file ]] || fail "$octave_dir/$file is not installed"
    done
    got=$(cd "$prefix" && "$octave" --no-gui --norc --no-window-system -q --eval \
        "addpath('$prefix/$octave_dir'); f = glim_filters(8, 8, 'default'); if size(f, 3) < 1, error('no filters'); end; disp(which('glim_restore'))" 2>&1) ||
        fail "Octave with the installed helpers: $got"
    [[ $got == *"$prefix/$octave_dir/glim_restore.mex"* ]] ||
        fail "Octave did not take glim_restore from the installed folder: $got"
fi

exit $((failures > 0))

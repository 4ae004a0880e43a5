#!/usr/bin/env bash
# Installs the Debian packages glim builds and tests with, where they are missing.
# Usage: scripts/setup.sh
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang-format
    libfftw3-dev libcli11-dev libtiff-dev libpng-dev zlib1g-dev libzstd-dev nlohmann-json3-dev
    googletest libgtest-dev libbenchmark-dev
    octave octave-dev
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dask
    python3-distributed python3-zarr python3-tifffile python3-venv python3-pip
    python3-setuptools python3-wheel python3-tqdm
    imagej xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

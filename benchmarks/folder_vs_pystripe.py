#!/usr/bin/python3
"""A folder of light-sheet planes restored by `glim denoise` with its defaults against pystripe
over the same planes on the same cores, in one run.

    /usr/bin/python3 benchmarks/folder_vs_pystripe.py [--glim build/cli/glim] [--planes 48]
        [--side 2048] [--cores K] [--peers /work/shared/peers]

The planes are 16-bit TIFFs, one per file: a smooth scene of bright blobs over a dim background,
vertical stripes of the light sheet's shadows (each column's gain, multiplicative, drawn afresh
for every plane around a pattern they share) and shot and read noise. Both tools run on the
first --cores CPUs this process may use (default all of them; the affinity is set here and
inherited): `glim denoise DIR -o OUT` as a user runs it, and pystripe's filter_streaks in a pool
of as many worker processes, each reading a plane, filtering it and writing it. pystripe's
stripes run along the rows, so each plane goes to it transposed and comes back transposed. It
documents no default bandwidth (its command line's sigma 0 filters nothing); its README's
example, sigma=[128, 256], level=7, wavelet='db2', is taken as its defaults, as in
studies/peers.py. Prints planes per second for each, their ratio and the CPU count. Wall time
of one run each, process start to the last file written; the machine may be shared, so compare
the ratio of one run.
"""

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
import types

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
PYSTRIPE = {"sigma": [128, 256], "level": 7, "wavelet": "db2"}


def light_sheet_planes(folder, planes, side, seed=11):
    """Writes `planes` planes of side x side into `folder`: plane_0000.tif, ..."""
    random = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side] / side
    shared_shadows = 1.0 - 0.25 * np.clip(random.standard_normal(side), 0, None)
    for k in range(planes):
        scene = 120.0 + 40.0 * np.sin(3.0 * x + k / 10.0) * y
        for _ in range(12):
            cy, cx = random.uniform(0.1, 0.9, 2)
            radius = random.uniform(0.02, 0.08)
            scene += random.uniform(800, 3000) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / radius**2)
        # The sheet's shadows: a gain per column, darker columns from what lies in its path.
        shadows = shared_shadows * (1.0 - 0.1 * np.clip(random.standard_normal(side), 0, None))
        shadows = np.convolve(shadows, np.ones(3) / 3.0, mode="same")
        page = random.poisson(np.clip(scene * shadows[None, :], 0, None)).astype(np.float64)
        page += random.normal(100.0, 4.0, (side, side))  # the camera's offset and read noise
        plane = np.clip(np.round(page), 0, 65535).astype(np.uint16)
        tifffile.imwrite(os.path.join(folder, f"plane_{k:04d}.tif"), plane)


def pystripe_core(peers):
    sys.path.insert(0, os.path.join(peers, "pystripe"))
    sys.modules.setdefault("dcimg", types.SimpleNamespace(DCIMGFile=object))  # not on Debian
    np.float, np.int = float, int  # pystripe still uses the aliases numpy removed
    import pystripe.core

    return pystripe.core


_core = None


def _pystripe_worker(peers):
    global _core
    _core = pystripe_core(peers)


def _pystripe_one(paths):
    source, target = paths
    plane = tifffile.imread(source)
    out = _core.filter_streaks(plane.T, **PYSTRIPE).T
    tifffile.imwrite(target, np.ascontiguousarray(out))


def run_glim(glim, data, out):
    start = time.perf_counter()
    subprocess.run([glim, "denoise", data, "-o", out, "-q"], check=True)
    return time.perf_counter() - start


def run_pystripe(peers, data, out, workers):
    names = sorted(os.listdir(data))
    os.makedirs(out)
    jobs = [(os.path.join(data, n), os.path.join(out, n)) for n in names]
    start = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(workers, _pystripe_worker, (peers,)) as pool:
        list(pool.imap_unordered(_pystripe_one, jobs))
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--planes", type=int, default=48)
    ap.add_argument("--side", type=int, default=2048)
    ap.add_argument("--cores", type=int, default=0, help="the CPUs to run on (default: all this process may use)")
    ap.add_argument("--peers", default="/work/shared/peers")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    cores = args.cores if args.cores > 0 else len(allowed)
    if cores > len(allowed):
        sys.exit(f"--cores {cores}: this process may use {len(allowed)} CPUs")
    os.sched_setaffinity(0, allowed[:cores])
    glim = os.path.abspath(args.glim)

    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "planes")
        os.makedirs(data)
        light_sheet_planes(data, args.planes, args.side)
        glim_seconds = run_glim(glim, data, os.path.join(work, "glim"))
        pystripe_seconds = run_pystripe(args.peers, data, os.path.join(work, "pystripe"), cores)

    glim_rate = args.planes / glim_seconds
    pystripe_rate = args.planes / pystripe_seconds
    print(f"{args.planes} planes of {args.side} x {args.side} uint16, one per file, {cores} CPUs:")
    print(f"  glim denoise, defaults:          {glim_seconds:8.1f} s  {glim_rate:6.2f} planes/s")
    print(f"  pystripe, {cores} workers:           {pystripe_seconds:8.1f} s  {pystripe_rate:6.2f} planes/s")
    print(f"  glim / pystripe, planes per s:   {glim_rate / pystripe_rate:8.2f}")


if __name__ == "__main__":
    main()

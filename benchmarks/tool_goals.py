#!/usr/bin/python3
"""Whole `glim denoise` runs with the defaults against the wavelet-FFT destripers, in one run.

    /usr/bin/python3 benchmarks/tool_goals.py [--glim build/cli/glim] [--rounds 3] [--today]
                                              [--peers /work/shared/peers]

Prints one table:
  - a 512 x 512 16-bit slice: the tool's whole run (process start to exit, reading and writing
    included), -j 1 --threads 1, against studies/munch.py's destripe on the same slice in this
    process (its best setting on the test set), one thread each (numpy's FFT and pywt run on one);
  - the same slice and a 2048 x 2048 one against pystripe's filter_streaks in this process, at
    what stands for its defaults in the studies (it documents no default bandwidth): its README's
    example, sigma (128, 256), level 7, db2; the tool on one thread against it, the ratio the
    tool's time over pystripe's (when --peers holds pystripe);
  - a 2048 x 2048 slice on 1 and on 8 threads;
  - a stack of 100 slices of 512 x 512: slices per second with -j 1 and with -j CORES, and their
    ratio over CORES (1.0 = every core as fast as one alone).
With --today the same tool runs with --method primal-dual alongside (the scheme on the fields;
slow at 2048 x 2048). Each figure is the best of --rounds runs; the machine is shared, so compare
ratios from one run.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import types

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "studies"))
import munch  # noqa: E402

MUNCH = {"wavelet": "db4", "levels": 4, "sigma": 2.0, "mode": "symmetric"}
PYSTRIPE = {"sigma": [128, 256], "level": 7, "wavelet": "db2"}  # as studies/peers.py runs it


def pystripe_filter(peers):
    """pystripe's filter_streaks, or None where --peers does not hold it."""
    folder = os.path.join(peers, "pystripe")
    if not os.path.isdir(folder):
        return None
    sys.path.insert(0, folder)
    sys.modules.setdefault("dcimg", types.SimpleNamespace(DCIMGFile=object))  # not on Debian
    np.float, np.int = float, int  # the old aliases it still uses
    import pystripe.core  # noqa: E402
    return pystripe.core.filter_streaks


def striped(side, pages, seed=7):
    random = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side] / side
    scene = 2000.0 + 8000.0 * ((x - 0.5) ** 2 + (y - 0.4) ** 2 < 0.08) + 3000.0 * np.sin(6 * x) * y
    out = []
    for _ in range(pages):
        page = scene + random.normal(0, 400, (1, side)) + random.normal(0, 150, (side, side))
        out.append(np.clip(np.round(page), 0, 65535).astype(np.uint16))
    return out


def best_of(rounds, fn):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--today", action="store_true", help="also run --method primal-dual")
    ap.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)),
                    help="-j of the stack run, and its ratio's divisor (default: the CPUs this "
                         "process may run on)")
    ap.add_argument("--peers", default="/work/shared/peers",
                    help="the folder holding pystripe (left out when it does not)")
    args = ap.parse_args()
    filter_streaks = pystripe_filter(args.peers)
    glim = os.path.abspath(args.glim)
    methods = [[]] + ([["--method", "primal-dual"]] if args.today else [])
    names = ["defaults"] + (["--method primal-dual"] if args.today else [])

    with tempfile.TemporaryDirectory() as work:
        paths = {}
        for name, side, pages in (("512", 512, 1), ("2048", 2048, 1), ("stack", 512, 100)):
            paths[name] = os.path.join(work, name + ".tif")
            with tifffile.TiffWriter(paths[name]) as t:
                for page in striped(side, pages):
                    t.write(page, contiguous=True)
        out = os.path.join(work, "out.tif")

        def tool(path, extra):
            subprocess.run([glim, "denoise", path, "-o", out, "-q"] + extra, check=True)

        rows = []
        slice512 = tifffile.imread(paths["512"]).astype(np.float64)
        t_munch = best_of(args.rounds, lambda: munch.destripe(slice512, **MUNCH))
        rows.append(("512 x 512, munch.py destripe (in process)", "-", t_munch, ""))
        for name, extra in zip(names, methods):
            t = best_of(args.rounds, lambda: tool(paths["512"], ["-j", "1", "--threads", "1"] + extra))
            rows.append((f"512 x 512, glim {name}, 1 thread", "-j 1", t, f"{t / t_munch:.1f}x munch"))
        if filter_streaks is not None:
            for name in ("512", "2048"):
                page = tifffile.imread(paths[name])
                t_peer = best_of(args.rounds, lambda: filter_streaks(page, **PYSTRIPE))
                t = best_of(args.rounds, lambda: tool(paths[name], ["-j", "1", "--threads", "1"]))
                rows.append((f"{name} x {name}, pystripe filter_streaks (in process)", "-", t_peer, ""))
                rows.append((f"{name} x {name}, glim defaults, 1 thread", "-j 1", t,
                             f"{t / t_peer:.2f}x pystripe"))
        for name, extra in zip(names, methods):
            rounds = 1 if extra else args.rounds
            for threads in (1, 8):
                t = best_of(rounds, lambda: tool(paths["2048"], ["-j", "1", "--threads", str(threads)] + extra))
                rows.append((f"2048 x 2048, glim {name}, {threads} threads", "-j 1", t, ""))
        for name, extra in zip(names, methods):
            one = best_of(1 if extra else args.rounds,
                          lambda: tool(paths["stack"], ["-j", "1", "--threads", "1"] + extra))
            many = best_of(1 if extra else args.rounds,
                           lambda: tool(paths["stack"], ["-j", str(args.cores), "--threads", "1"] + extra))
            rows.append((f"100 x 512 x 512, glim {name}, -j 1", "-j 1", one, f"{100 / one:.1f} slices/s"))
            rows.append((f"100 x 512 x 512, glim {name}, -j {args.cores}", f"-j {args.cores}", many,
                         f"{100 / many:.1f} slices/s = {one / many / args.cores:.2f} x cores x one"))

    print("| run | jobs | seconds | |")
    print("|---|---|---|---|")
    for what, jobs, seconds, note in rows:
        print(f"| {what} | {jobs} | {seconds:.3f} | {note} |")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How many slices of a stack to pool into one noise model (`glim denoise --model-slices K`).

A synthetic stack: SLICES crops of SIZE x SIZE pixels of a photograph (skimage's camera, each
crop shifted and zoomed a little, so the scene changes from slice to slice as through a
volume), with the SAME stripe pattern added to every slice - vertical stripes (a random offset
per column, slowly modulated down the column) and a faint periodic pattern - plus white noise
drawn afresh for each slice. Values in 0 .. 4000, stored as uint16. Every K in KS (and
K = SLICES, the whole stack in one model) restores the stack with --filter auto and the tool's
other defaults; the study prints, per K, the mean PSNR over the slices (peak = the clean
slice's range) and the wall time of the run.

Pooling should help where one slice's estimate is noisy and the noise is the same across
slices; it costs nothing in the solve, but a block's pages are read again where its model is
made.

    /usr/bin/python3 studies/pooling_study.py [--glim build/cli/glim] [--workdir out/studies]
        [--slices 40] [--size 512] [--ks 1,5,20] [--seed 1]

Results: WORKDIR/pooling_results.md (also printed); the stack and the restored stacks in
WORKDIR/pooling/.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import tifffile
from skimage import data, transform

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def crops(slices, size, rng):
    """`slices` crops of the photograph, each shifted and zoomed by a small random walk, as
    float images in 0 .. 1."""
    photo = data.camera().astype(np.float64) / 255.0
    photo = transform.resize(photo, (2 * size, 2 * size), order=3, anti_aliasing=False)
    side = photo.shape[0]
    centre = np.array([side / 2.0, side / 2.0])
    zoom = 1.0
    out = []
    for _ in range(slices):
        centre = np.clip(centre + rng.normal(0.0, size / 40.0, 2), size * 0.8, side - size * 0.8)
        zoom = float(np.clip(zoom * np.exp(rng.normal(0.0, 0.02)), 0.8, 1.25))
        half = size * zoom / 2.0
        r0, c0 = int(centre[0] - half), int(centre[1] - half)
        window = photo[r0:r0 + int(2 * half), c0:c0 + int(2 * half)]
        out.append(transform.resize(window, (size, size), order=1, anti_aliasing=True))
    return out


def stripe_pattern(size, rng):
    """One pattern for the whole stack: column offsets (standard deviation 0.06) modulated
    slowly down each column, and a sinusoid of period 7 pixels across the rows (0.01)."""
    r = np.arange(size)[:, None]
    offsets = rng.normal(0.0, 0.06, size)[None, :]
    modulation = 1.0 + 0.3 * np.sin(2 * np.pi * r / size * 1.5 + rng.uniform(0, 2 * np.pi, size))
    periodic = 0.01 * np.sin(2 * np.pi * r / 7.0) * np.ones((1, size))
    return offsets * modulation + periodic


def psnr(restored, clean):
    peak = clean.max() - clean.min()
    mse = np.mean((restored.astype(np.float64) - clean) ** 2)
    return 10.0 * np.log10(peak * peak / mse)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glim", default=os.path.join(ROOT, "build", "cli", "glim"))
    parser.add_argument("--workdir", default=os.path.join(ROOT, "out", "studies"))
    parser.add_argument("--slices", type=int, default=40)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--ks", default="1,5,20")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    work = os.path.join(args.workdir, "pooling")
    os.makedirs(work, exist_ok=True)
    # A rebuild during the study cannot mix two versions.
    tool = os.path.join(work, "glim")
    shutil.copy2(args.glim, tool)

    rng = np.random.default_rng(args.seed)
    clean = [4000.0 * (0.1 + 0.8 * c) for c in crops(args.slices, args.size, rng)]
    pattern = 4000.0 * stripe_pattern(args.size, rng)
    noisy = [np.clip(np.round(c + pattern + rng.normal(0.0, 20.0, c.shape)), 0, 65535)
             for c in clean]
    source = os.path.join(work, "stack.tif")
    tifffile.imwrite(source, np.stack(noisy).astype(np.uint16), photometric="minisblack")

    ks = sorted({int(k) for k in args.ks.split(",")} | {args.slices})
    rows = [f"| K | mean PSNR (dB) | seconds |", "|---|---|---|",
            f"| input | {np.mean([psnr(n, c) for n, c in zip(noisy, clean)]):.3f} | |"]
    print(rows[2])
    for k in ks:
        out = os.path.join(work, f"restored_k{k}.tif")
        start = time.monotonic()
        run = subprocess.run([tool, "denoise", "-q", source, "-o", out, "--model-slices", str(k)],
                             capture_output=True, text=True)
        seconds = time.monotonic() - start
        if run.returncode != 0:
            sys.exit(f"glim failed for K = {k}: {run.stderr}")
        restored = tifffile.imread(out)
        score = np.mean([psnr(r, c) for r, c in zip(restored, clean)])
        rows.append(f"| {k} | {score:.3f} | {seconds:.1f} |")
        print(rows[-1], flush=True)
    text = (f"# Pooling study\n\n{args.slices} slices of {args.size} x {args.size}, seed "
            f"{args.seed}\n\n" + "\n".join(rows) + "\n")
    with open(os.path.join(args.workdir, "pooling_results.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

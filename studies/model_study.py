#!/usr/bin/python3
"""The noise model estimated from each image (`glim model`) on the natural set.

Per image of the natural set (natural_set.py): the model's descriptions, the PSNR of the input and
of `glim denoise IN -o OUT -j 1 -q -f D1 -f D2 ...` with them, and the estimated stripe angles
beside the manifest's. --weights S,P,W,L tries other constants of the weight rule
(filters/defaults.h) through the tool's hidden option of the same name.

    /usr/bin/python3 studies/model_study.py --workdir /tmp/dir [--glim build/cli/glim]
        [--weights S,P,W,L] [-j 6] [-v]
"""

import argparse
import concurrent.futures
import os
import subprocess
import tempfile
import time

import numpy as np
import tifffile

import natural_set
import testset

HERE = os.path.dirname(os.path.abspath(__file__))


def run(glim, item, weights, scratch):
    """The model's descriptions, the PSNR of the input and of its restoration, and the times."""
    cmd = [glim, "model", item["noisy"]] + (["--weights", weights] if weights else [])
    t0 = time.perf_counter()
    model = subprocess.run(cmd, capture_output=True, text=True, check=True)
    t1 = time.perf_counter()
    specs = model.stdout.split()
    out = os.path.join(scratch, item["name"] + ".tif")
    args = [glim, "denoise", item["noisy"], "-o", out, "-j", "1", "-q"]
    for s in specs:
        args += ["-f", s]
    clean = tifffile.imread(item["clean"])
    noisy = tifffile.imread(item["noisy"])
    if specs:
        subprocess.run(args, capture_output=True, text=True, check=True)
        restored = tifffile.imread(out)
    else:
        restored = noisy
    t2 = time.perf_counter()
    return specs, testset.psnr(noisy, clean), testset.psnr(restored, clean), t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--glim", default=os.path.join(HERE, "..", "build", "cli", "glim"))
    ap.add_argument("--workdir", default=os.path.join(HERE, "..", "out", "studies"))
    ap.add_argument("--weights", default="")
    ap.add_argument("-j", "--workers", type=int, default=min(6, os.cpu_count()))
    ap.add_argument("-v", "--verbose", action="store_true", help="print each model")
    args = ap.parse_args()
    if not os.path.exists(os.path.join(args.workdir, "natural", "manifest.json")):
        natural_set.build(args.workdir)
    items = natural_set.load(args.workdir)["images"]
    glim = os.path.abspath(args.glim)
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        results = list(pool.map(lambda it: run(glim, it, args.weights, scratch), items))
    print(f"{'image':48s} {'input':>6s} {'model':>6s} {'gain':>6s}  {'true angles':>12s}  estimated")
    gains = []
    for it, (specs, before, after, _, _) in zip(items, results):
        est = [s.split("angle=")[1].split(",")[0] for s in specs if s.startswith(("profile", "gabor"))]
        true = ",".join(f"{a:.1f}" for a in natural_set.angles(it))
        print(f"{it['name']:48s} {before:6.2f} {after:6.2f} {after - before:+6.2f}  {true:>12s}  {','.join(est)}")
        if args.verbose:
            for s in specs:
                print("    " + (s if len(s) < 160 else s[:157] + "..."))
        gains.append(after - before)
    inputs = np.array([r[1] for r in results])
    outputs = np.array([r[2] for r in results])
    print(f"mean: input {inputs.mean():.2f} dB, model {outputs.mean():.2f} dB; "
          f"below input on {int(np.sum(outputs < inputs))} image(s); worst gain {min(gains):+.2f} dB")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""FFT notch destriper, as users apply it by hand, and its parameter search on a test set.

Stripes constant along the direction (cos a, sin a) (a in degrees from vertical, towards
+column) put their energy on the spectral line through the origin perpendicular to it: for
vertical stripes, the horizontal frequency axis (zero frequency along the columns). The filter
multiplies the 2-D spectrum by 1 - exp(-d^2 / (2 w^2)) * (1 - exp(-f^2 / (2 r^2))), d the distance
from that line and f from the origin, both in cycles per pixel: a Gaussian notch of width w that
spares the image's own coarse structure within about r of the origin. Optionally the image is
mirrored to twice its size first, so that the wrap-around edges add no line of their own to the
spectrum. Blind, the angle is taken as vertical.

    /usr/bin/python3 studies/notch.py [--workdir out/studies] [--set natural|synthetic] [-j N]

searches width x radius x padding for the best mean PSNR over the whole set (one setting for
every image), then, for the images whose stripes are not all vertical, the same setting given
the true angles (an oracle, not a blind method). Writes WORKDIR/notch_<set>_results.md and
notch_<set>_best.json and prints the tables.
"""

import argparse
import concurrent.futures as cf
import itertools
import json
import os
import time

import numpy as np
import tifffile

import natural_set
import testset

WIDTHS = (0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032)  # cycles per pixel
RADII = (0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2)
PADDINGS = ("periodic", "mirror")
SETS = {"natural": natural_set.load, "synthetic": testset.load}


def destripe(img, width=0.004, radius=0.01, padding="mirror", angles=(0.0,)):
    """img with a Gaussian notch along the spectral line of the stripes at each of `angles`."""
    img = np.asarray(img, dtype=np.float64)
    rows, cols = img.shape
    work = np.pad(img, ((0, rows), (0, cols)), mode="symmetric") if padding == "mirror" else img
    fy = np.fft.fftfreq(work.shape[0])[:, None]
    fx = np.fft.fftfreq(work.shape[1])[None, :]
    spare = 1.0 - np.exp(-(fy**2 + fx**2) / (2.0 * radius**2))
    gain = np.ones(work.shape)
    for a in set(angles):
        th = np.deg2rad(a)
        d = fy * np.cos(th) + fx * np.sin(th)
        gain *= 1.0 - np.exp(-(d**2) / (2.0 * width**2)) * spare
    return np.real(np.fft.ifft2(np.fft.fft2(work) * gain))[:rows, :cols]


def _load_pairs(items):
    return [(it["name"], tifffile.imread(it["noisy"]).astype(np.float64), tifffile.imread(it["clean"]).astype(np.float64))
            for it in items]


_PAIRS = None


def _init(workdir, load):
    global _PAIRS
    _PAIRS = _load_pairs(load(workdir)["images"])


def _score(params):
    w, r, pad = params
    return params, [testset.psnr(destripe(noisy, w, r, pad), clean) for _, noisy, clean in _PAIRS]


def search(workdir, workers=None, load=natural_set.load):
    """Every grid point's per-image PSNR; returns (names, input_psnr, {params: [psnr...]})."""
    pairs = _load_pairs(load(workdir)["images"])
    names = [n for n, _, _ in pairs]
    inputs = [testset.psnr(noisy, clean) for _, noisy, clean in pairs]
    grid = list(itertools.product(WIDTHS, RADII, PADDINGS))
    results = {}
    with cf.ProcessPoolExecutor(max_workers=workers or os.cpu_count(), initializer=_init,
                                initargs=(workdir, load)) as ex:
        for params, scores in ex.map(_score, grid):
            results[params] = scores
    return names, inputs, results


def oracle(items, best):
    """The best setting given the true angles, on the images whose stripes are not all vertical."""
    out = {}
    w, r, pad = best
    for it in items:
        angles = natural_set.angles(it) or [0.0]  # testset records only tilts
        if any(a != 0.0 for a in angles):
            noisy = tifffile.imread(it["noisy"]).astype(np.float64)
            clean = tifffile.imread(it["clean"]).astype(np.float64)
            out[it["name"]] = testset.psnr(destripe(noisy, w, r, pad, angles), clean)
    return out


def fmt_params(p):
    w, r, pad = p
    return f"width {w:g}, radius {r:g} cycles/px, {pad}"


def markdown(names, inputs, results, oracle_scores):
    ranked = sorted(results.items(), key=lambda kv: -np.mean(kv[1]))
    best, best_scores = ranked[0]
    lines = ["## FFT notch destriper", ""]
    lines.append(f"Grid: width {', '.join(f'{w:g}' for w in WIDTHS)}; radius {', '.join(f'{r:g}' for r in RADII)} "
                 f"(cycles/px); padding {', '.join(PADDINGS)} ({len(results)} settings). One setting for all "
                 "images, chosen by mean PSNR; the angle taken as vertical.")
    lines += ["", f"Best: **{fmt_params(best)}**, mean PSNR {np.mean(best_scores):.2f} dB "
              f"(input {np.mean(inputs):.2f} dB).", ""]
    lines += ["| rank | setting | mean PSNR (dB) |", "|---:|---|---:|"]
    lines += [f"| {i + 1} | {fmt_params(p)} | {np.mean(s):.2f} |" for i, (p, s) in enumerate(ranked[:8])]
    lines += ["", "Per image (dB):", "", "| image | input PSNR | notch best | notch, true angles |", "|---|---:|---:|---:|"]
    for i, n in enumerate(names):
        lines.append(f"| {n} | {inputs[i]:.2f} | {best_scores[i]:.2f} | "
                     + (f"{oracle_scores[n]:.2f} |" if n in oracle_scores else " |"))
    lines.append(f"| **mean** | **{np.mean(inputs):.2f}** | **{np.mean(best_scores):.2f}** | |")
    return "\n".join(lines) + "\n", best, best_scores


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=os.path.join(os.path.dirname(__file__), "..", "out", "studies"))
    ap.add_argument("--set", choices=sorted(SETS), default="natural")
    ap.add_argument("-j", "--workers", type=int, default=None)
    args = ap.parse_args()
    folder = "natural" if args.set == "natural" else "testset"
    if not os.path.exists(os.path.join(args.workdir, folder, "manifest.json")):
        (natural_set.build if args.set == "natural" else testset.build)(args.workdir)
    t0 = time.time()
    load = SETS[args.set]
    names, inputs, results = search(args.workdir, args.workers, load)
    best = max(results, key=lambda p: np.mean(results[p]))
    oracle_scores = oracle(load(args.workdir)["images"], best)
    text, best, best_scores = markdown(names, inputs, results, oracle_scores)
    text += f"\n({len(results)} settings x {len(names)} images in {time.time() - t0:.1f} s.)\n"
    with open(os.path.join(args.workdir, f"notch_{args.set}_results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.workdir, f"notch_{args.set}_best.json"), "w") as f:
        json.dump({"width": best[0], "radius": best[1], "padding": best[2], "mean_psnr": float(np.mean(best_scores)),
                   "per_image": dict(zip(names, map(float, best_scores))), "true_angles_oracle": oracle_scores},
                  f, indent=1)
    print(text)


if __name__ == "__main__":
    main()

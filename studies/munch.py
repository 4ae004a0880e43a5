#!/usr/bin/python3
"""Wavelet-FFT stripe filter (Münch, Trtik, Marone, Stampanoni, Optics Express 17(10), 2009),
written from the published description, and its parameter search on the test set.

Idea: a vertical stripe is nearly constant along the columns, so after a 2-D DWT its energy sits
in the vertical-detail band of every level, and there, at the lowest frequencies *along* the
columns. Each level's vertical-detail band is Fourier transformed along the columns, multiplied by
the high-pass g(k) = 1 - exp(-k^2 / (2 sigma^2)) (k the integer frequency index, so k = 0 is
removed and |k| >> sigma kept), transformed back, and the image is reconstructed. The filter is
linear, so it needs no intensity scaling. It assumes vertical stripes; it has no angle parameter.

    /usr/bin/python3 studies/munch.py --workdir out/studies

searches wavelet x levels x sigma x boundary mode for the best mean PSNR over the whole set (one
setting for every image), writes WORKDIR/munch_results.md and WORKDIR/munch_best.json and prints
the tables. testset.py must have been run first (or pass --make-testset).
"""

import argparse
import concurrent.futures as cf
import itertools
import json
import os
import time
import warnings

import numpy as np
import pywt
import scipy.ndimage
import tifffile

import testset

WAVELETS = ("db2", "db4", "db8", "sym8", "db20")
LEVELS = (1, 2, 3, 4, 5, 6)
SIGMAS = (0.5, 1.0, 2.0, 4.0, 8.0)
MODES = ("symmetric", "periodization")


def damp_along_columns(band, sigma):
    """band * g along axis 0 in the Fourier domain, g(k) = 1 - exp(-k^2/(2 sigma^2)), k the signed
    integer frequency index (numpy's FFT order)."""
    k = np.fft.fftfreq(band.shape[0]) * band.shape[0]
    g = 1.0 - np.exp(-(k**2) / (2.0 * sigma**2))
    return np.real(np.fft.ifft(np.fft.fft(band, axis=0) * g[:, None], axis=0))


def destripe(img, wavelet="db4", levels=4, sigma=2.0, mode="symmetric"):
    """Remove vertical stripes (constant along the columns) from a 2-D image."""
    with warnings.catch_warnings():
        # Levels beyond pywt's "useful" maximum only add boundary effects; the search judges that.
        warnings.simplefilter("ignore", UserWarning)
        approx = np.asarray(img, dtype=np.float64)
        shapes, details = [], []
        for _ in range(levels):
            shapes.append(approx.shape)
            approx, (ch, cv, cd) = pywt.dwt2(approx, wavelet, mode=mode)
            details.append((ch, damp_along_columns(cv, sigma), cd))
        for shape, (ch, cv, cd) in zip(reversed(shapes), reversed(details)):
            # idwt2 may return one more row or column than the level above had (odd sizes).
            approx = pywt.idwt2((approx[: ch.shape[0], : ch.shape[1]], (ch, cv, cd)), wavelet, mode=mode)
            approx = approx[: shape[0], : shape[1]]
    return approx


def destripe_rotated(img, angle_deg, **params):
    """The filter applied after turning stripes at angle_deg (glim's convention: degrees from
    vertical, positive towards +column) upright, then turned back. The angle must be known: this
    is an oracle variant, not a blind method."""
    rows, cols = img.shape
    pad = int(np.ceil(0.5 * np.hypot(rows, cols)))
    padded = np.pad(np.asarray(img, dtype=np.float64), pad, mode="reflect")
    upright = scipy.ndimage.rotate(padded, -angle_deg, reshape=False, order=3, mode="reflect")
    cleaned = destripe(upright, **params)
    # Only the removed part is turned back, so interpolation does not blur the image itself.
    removed = scipy.ndimage.rotate(upright - cleaned, angle_deg, reshape=False, order=3, mode="reflect")
    return img - removed[pad : pad + rows, pad : pad + cols]


def _load_pairs(manifest):
    return [
        (item["name"], tifffile.imread(item["noisy"]).astype(np.float64), tifffile.imread(item["clean"]).astype(np.float64))
        for item in manifest["images"]
    ]


_PAIRS = None


def _init(workdir, load):
    global _PAIRS
    _PAIRS = _load_pairs(load(workdir))


def _score(params):
    w, lev, sig, mode = params
    return params, [testset.psnr(destripe(noisy, w, lev, sig, mode), clean) for _, noisy, clean in _PAIRS]


def search(workdir, workers=None, load=testset.load):
    """Every grid point's per-image PSNR over the set that load(workdir) describes; returns
    (names, input_psnr, {params: [psnr...]})."""
    manifest = load(workdir)
    pairs = _load_pairs(manifest)
    names = [n for n, _, _ in pairs]
    inputs = [testset.psnr(noisy, clean) for _, noisy, clean in pairs]
    grid = list(itertools.product(WAVELETS, LEVELS, SIGMAS, MODES))
    results = {}
    with cf.ProcessPoolExecutor(max_workers=workers or os.cpu_count(), initializer=_init, initargs=(workdir, load)) as ex:
        for params, scores in ex.map(_score, grid, chunksize=4):
            results[params] = scores
    return names, inputs, results


def fmt_params(p):
    w, lev, sig, mode = p
    return f"{w}, L={lev}, sigma={sig:g}, {mode}"


def markdown_tables(names, inputs, results, oracle=None):
    ranked = sorted(results.items(), key=lambda kv: -np.mean(kv[1]))
    best, best_scores = ranked[0]
    lines = ["## Münch et al. (2009) wavelet-FFT filter", ""]
    lines.append(f"Grid: wavelets {', '.join(WAVELETS)}; levels {LEVELS[0]}..{LEVELS[-1]}; "
                 f"sigma {', '.join(f'{s:g}' for s in SIGMAS)}; modes {', '.join(MODES)} "
                 f"({len(results)} settings). One setting for all images, chosen by mean PSNR.")
    lines += ["", f"Best: **{fmt_params(best)}**, mean PSNR {np.mean(best_scores):.2f} dB "
              f"(input {np.mean(inputs):.2f} dB).", ""]
    lines += ["| rank | setting | mean PSNR (dB) |", "|---:|---|---:|"]
    for i, (p, s) in enumerate(ranked[:8]):
        lines.append(f"| {i + 1} | {fmt_params(p)} | {np.mean(s):.2f} |")
    lines += ["", "Best per wavelet:", "", "| wavelet | best setting | mean PSNR (dB) |", "|---|---|---:|"]
    for w in WAVELETS:
        p, s = max(((p, s) for p, s in results.items() if p[0] == w), key=lambda kv: np.mean(kv[1]))
        lines.append(f"| {w} | {fmt_params(p)} | {np.mean(s):.2f} |")
    header = "| image | input PSNR | Münch best |"
    sep = "|---|---:|---:|"
    if oracle:
        header += " Münch rotated (true angle) |"
        sep += "---:|"
    lines += ["", "Per image (dB):", "", header, sep]
    for i, n in enumerate(names):
        row = f"| {n} | {inputs[i]:.2f} | {best_scores[i]:.2f} |"
        if oracle:
            row += f" {oracle[n]:.2f} |" if n in oracle else " |"
        lines.append(row)
    lines.append(f"| **mean** | **{np.mean(inputs):.2f}** | **{np.mean(best_scores):.2f}** |"
                 + (" |" if oracle else ""))
    return "\n".join(lines) + "\n", best, best_scores


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=os.path.join(os.path.dirname(__file__), "..", "out", "studies"))
    ap.add_argument("--make-testset", action="store_true", help="(re)build the test set first")
    ap.add_argument("-j", "--workers", type=int, default=None)
    args = ap.parse_args()
    if args.make_testset or not os.path.exists(os.path.join(args.workdir, "testset", "manifest.json")):
        testset.build(args.workdir)
    t0 = time.time()
    names, inputs, results = search(args.workdir, args.workers)
    best = max(results, key=lambda p: np.mean(results[p]))
    manifest = testset.load(args.workdir)
    oracle = {}
    for item in manifest["images"]:
        if "angle_deg" in item:
            noisy = tifffile.imread(item["noisy"]).astype(np.float64)
            clean = tifffile.imread(item["clean"]).astype(np.float64)
            w, lev, sig, mode = best
            oracle[item["name"]] = testset.psnr(
                destripe_rotated(noisy, item["angle_deg"], wavelet=w, levels=lev, sigma=sig, mode=mode), clean)
    text, best, best_scores = markdown_tables(names, inputs, results, oracle)
    elapsed = time.time() - t0
    text += f"\n({len(results)} settings x {len(names)} images in {elapsed:.1f} s.)\n"
    with open(os.path.join(args.workdir, "munch_results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.workdir, "munch_best.json"), "w") as f:
        json.dump({"wavelet": best[0], "levels": best[1], "sigma": best[2], "mode": best[3],
                   "mean_psnr": float(np.mean(best_scores)),
                   "per_image": dict(zip(names, map(float, best_scores))),
                   "input": dict(zip(names, map(float, inputs))),
                   "rotated_oracle": oracle}, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Deterministic test set for choosing glim's defaults: clean textures x stripe kinds.

Every image is a 12-bit camera frame (values 0..4095, stored as float32 TIFF). Each noisy image
is clean + stationary pattern + white noise, clipped to the camera range and rounded to integer
counts. The stripe patterns are deliberately *not* built from glim's own filters (boxes, column
offsets, sinusoids, segments of random length), so that no candidate default is favoured by
having made the noise.

    /usr/bin/python3 studies/testset.py --workdir out/studies [--size 256x256] [--seed 20240611]

writes WORKDIR/testset/<texture>_<noise>_{clean,noisy}.tif and a manifest.json.
"""

import argparse
import json
import os

import numpy as np
import tifffile

FULL_SCALE = 4095.0

TEXTURES = ("shapes", "natural", "cells", "fine")
NOISES = ("vshort", "vlong", "vfull", "oblique", "periodic", "offcols")

# Stripe std as a fraction of the clean image's range, and white-noise std likewise.
STRIPE_FRACTION = {
    "vshort": 0.06,
    "vlong": 0.05,
    "vfull": 0.04,
    "oblique": 0.05,
    "periodic": 0.04,
}
OFFSET_FRACTION = (0.06, 0.12)  # |offset| of an offset column, uniform in this range
OFFSET_COLUMN_SHARE = 0.05
WHITE_FRACTION = 0.015


def _grid(rows, cols):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    return y / rows, x / cols


def _to_range(img, lo, hi):
    img = img - img.min()
    return lo + (hi - lo) * img / img.max()


def texture_shapes(rows, cols, rng):
    """Smooth shading plus discs, rectangles and a triangle with sharp edges."""
    y, x = _grid(rows, cols)
    img = 900 + 1200 * y + 600 * x + 300 * np.sin(2 * np.pi * (0.7 * x + 0.3 * y))
    for _ in range(4):
        cy, cx, r = rng.uniform(0.15, 0.85), rng.uniform(0.15, 0.85), rng.uniform(0.06, 0.18)
        img[(y - cy) ** 2 + (x - cx) ** 2 < r**2] = rng.uniform(300, 3600)
    for _ in range(3):
        y0, x0 = rng.uniform(0.05, 0.7, size=2)
        h, w = rng.uniform(0.1, 0.3, size=2)
        img[(y > y0) & (y < y0 + h) & (x > x0) & (x < x0 + w)] = rng.uniform(300, 3600)
    # a triangle whose slanted edge is not aligned with the grid
    img[(y > 0.6) & (x > 0.1) & (x < 0.45) & (y - 0.6 > 0.8 * (x - 0.1))] = 3300
    return img


def texture_natural(rows, cols, rng):
    """Gaussian random field with a 1/f amplitude spectrum (scale-invariant, like outdoor scenes)."""
    fy = np.fft.fftfreq(rows)[:, None]
    fx = np.fft.fftfreq(cols)[None, :]
    f = np.hypot(fy, fx)
    f[0, 0] = 1.0
    amplitude = 1.0 / f**1.0
    amplitude[0, 0] = 0.0
    phase = np.exp(2j * np.pi * rng.random((rows, cols)))
    field = np.real(np.fft.ifft2(amplitude * phase))
    return _to_range(field, 300, 3700)


def texture_cells(rows, cols, rng):
    """Fluorescence-like: blurred elliptic blobs of various sizes on a dark, flat background."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    img = np.full((rows, cols), 500.0)
    count = max(8, int(40 * rows * cols / 256**2))
    for _ in range(count):
        cy, cx = rng.uniform(0, rows), rng.uniform(0, cols)
        sa, sb = rng.uniform(2, 10), rng.uniform(2, 10)
        th = rng.uniform(0, np.pi)
        dy, dx = y - cy, x - cx
        a = dy * np.cos(th) + dx * np.sin(th)
        b = -dy * np.sin(th) + dx * np.cos(th)
        img += rng.uniform(600, 2500) * np.exp(-0.5 * ((a / sa) ** 2 + (b / sb) ** 2))
    return np.minimum(img, 3900.0)


def texture_fine(rows, cols, rng):
    """Thin structure: horizontal rules and a tilted 1-px mesh, thin oblique lines and text-like strokes on a soft background."""
    y, x = np.mgrid[0:rows, 0:cols]
    yn, xn = y / rows, x / cols
    img = 1800 + 400 * np.cos(2 * np.pi * (xn - yn))
    img[(y % 23 == 0)] = 3400
    # An anti-aliased 1-px mesh tilted by 25 degrees: thin structure in every direction but not a
    # full-height vertical line, which no destriper could tell from a stripe.
    th = np.deg2rad(25.0)
    for u in ((y * np.cos(th) + x * np.sin(th)), (-y * np.sin(th) + x * np.cos(th))):
        d = np.abs(u / 29.0 - np.round(u / 29.0)) * 29.0
        img = np.maximum(img, img + (3400 - img) * np.clip(1.0 - d, 0.0, 1.0))
    for _ in range(6):  # thin straight lines at random angles
        th = rng.uniform(0, np.pi)
        c = rng.uniform(0.2, 0.8) * rows
        d = np.abs((y - rows / 2) * np.cos(th) + (x - cols / 2) * np.sin(th) - (c - rows / 2))
        img[d < 0.7] = rng.choice([600.0, 3500.0])
    # text-like glyphs: short strokes on a 10 x 7 px cell lattice in a band of lines
    for row0 in range(int(0.55 * rows), int(0.9 * rows), 14):
        for col0 in range(8, cols - 8, 8):
            for _ in range(rng.integers(1, 4)):
                if rng.random() < 0.5:  # horizontal stroke
                    r0, c0 = row0 + rng.integers(0, 10), col0 + rng.integers(0, 3)
                    img[r0, c0 : c0 + rng.integers(2, 6)] = 500
                else:  # vertical stroke
                    r0, c0 = row0 + rng.integers(0, 5), col0 + rng.integers(0, 6)
                    img[r0 : r0 + rng.integers(3, 10), c0] = 500
    return img.astype(np.float64)


def _circular_convolve(field, kernel):
    return np.real(np.fft.ifft2(np.fft.fft2(field) * np.fft.fft2(kernel)))


def _unit_std(a):
    a = a - a.mean()
    return a / a.std()


def stripes_vertical_box(rows, cols, rng, length):
    """White noise smeared along the columns by a box of `length` rows: short vertical streaks."""
    k = np.zeros((rows, cols))
    k[np.arange(-(length // 2), length - length // 2) % rows, 0] = 1.0
    return _unit_std(_circular_convolve(rng.standard_normal((rows, cols)), k))


def stripes_full(rows, cols, rng):
    """One offset per column over the whole height, with a slow drift along some columns."""
    offsets = rng.standard_normal(cols)
    drift = 0.3 * np.outer(np.linspace(-1, 1, rows), rng.standard_normal(cols))
    return _unit_std(offsets[None, :] + drift)


def stripes_oblique(rows, cols, rng, angle_deg, length):
    """Streaks of random length (about `length`) tilted by angle_deg from vertical, drawn as
    anti-aliased segments with random amplitudes at random positions (wrap-around)."""
    img = np.zeros((rows, cols))
    th = np.deg2rad(angle_deg)
    count = int(1.5 * rows * cols / length)
    for _ in range(count):
        r0, c0 = rng.uniform(0, rows), rng.uniform(0, cols)
        seg = max(4, int(rng.uniform(0.5, 1.5) * length))
        amp = rng.standard_normal()
        t = np.arange(seg) - seg / 2
        rr = r0 + t * np.cos(th)
        cc = c0 + t * np.sin(th)
        c_lo = np.floor(cc)
        frac = cc - c_lo
        ri = np.round(rr).astype(int) % rows
        np.add.at(img, (ri, c_lo.astype(int) % cols), amp * (1 - frac))
        np.add.at(img, (ri, (c_lo.astype(int) + 1) % cols), amp * frac)
    return _unit_std(img)


def stripes_periodic(rows, cols, rng):
    """Sinusoidal banding across the columns (period ~7.3 px) with a slowly varying amplitude and
    a weaker second harmonic, as from an interfering periodic source."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    period = 7.3
    phase = rng.uniform(0, 2 * np.pi)
    envelope = 1.0 + 0.4 * np.sin(2 * np.pi * y / rows + rng.uniform(0, 2 * np.pi))
    band = np.sin(2 * np.pi * x / period + phase) + 0.3 * np.sin(4 * np.pi * x / period + 2 * phase)
    return _unit_std(envelope * band)


def offset_columns(rows, cols, rng, span):
    """A few columns (OFFSET_COLUMN_SHARE of them) with a constant offset of random sign."""
    img = np.zeros((rows, cols))
    count = max(1, int(round(OFFSET_COLUMN_SHARE * cols)))
    chosen = rng.choice(cols, size=count, replace=False)
    mags = rng.uniform(*OFFSET_FRACTION, size=count) * span
    img[:, chosen] = (mags * rng.choice([-1.0, 1.0], size=count))[None, :]
    return img


def make_noise(kind, rows, cols, rng, span):
    """The pattern and its facts worth recording (the tilt of oblique streaks)."""
    if kind == "oblique":
        angle = rng.choice([-1.0, 1.0]) * rng.uniform(10.0, 20.0)
        return STRIPE_FRACTION[kind] * span * stripes_oblique(rows, cols, rng, angle, 50), {"angle_deg": angle}
    return _make_pattern(kind, rows, cols, rng, span), {}


def _make_pattern(kind, rows, cols, rng, span):
    if kind == "vshort":
        return STRIPE_FRACTION[kind] * span * stripes_vertical_box(rows, cols, rng, 30)
    if kind == "vlong":
        return STRIPE_FRACTION[kind] * span * stripes_vertical_box(rows, cols, rng, 100)
    if kind == "vfull":
        return STRIPE_FRACTION[kind] * span * stripes_full(rows, cols, rng)
    if kind == "periodic":
        return STRIPE_FRACTION[kind] * span * stripes_periodic(rows, cols, rng)
    if kind == "offcols":
        return offset_columns(rows, cols, rng, span)
    raise ValueError(kind)


TEXTURE_MAKERS = {
    "shapes": texture_shapes,
    "natural": texture_natural,
    "cells": texture_cells,
    "fine": texture_fine,
}


def build(workdir, rows=256, cols=256, seed=20240611):
    """Write the set; returns the manifest (list of dicts with name, clean, noisy paths)."""
    outdir = os.path.join(workdir, "testset")
    os.makedirs(outdir, exist_ok=True)
    manifest = []
    for ti, tname in enumerate(TEXTURES):
        clean = TEXTURE_MAKERS[tname](rows, cols, np.random.default_rng([seed, ti]))
        clean = np.clip(np.round(clean), 0, FULL_SCALE)
        span = float(clean.max() - clean.min())
        for ni, nname in enumerate(NOISES):
            rng = np.random.default_rng([seed, ti, ni + 1])
            pattern, facts = make_noise(nname, rows, cols, rng, span)
            white = WHITE_FRACTION * span * rng.standard_normal((rows, cols))
            noisy = np.clip(np.round(clean + pattern + white), 0, FULL_SCALE)
            name = f"{tname}_{nname}"
            cpath = os.path.join(outdir, name + "_clean.tif")
            npath = os.path.join(outdir, name + "_noisy.tif")
            tifffile.imwrite(cpath, clean.astype(np.float32))
            tifffile.imwrite(npath, noisy.astype(np.float32))
            manifest.append(
                {
                    "name": name,
                    "texture": tname,
                    "noise": nname,
                    "clean": os.path.basename(cpath),
                    "noisy": os.path.basename(npath),
                    "pattern_std_over_range": float(pattern.std() / span),
                    "clipped_fraction": float(
                        np.mean((clean + pattern + white < 0) | (clean + pattern + white > FULL_SCALE))
                    ),
                    **facts,
                }
            )
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump({"rows": rows, "cols": cols, "seed": seed, "images": manifest}, f, indent=1)
    return load(workdir)["images"]


def load(workdir, folder="testset"):
    """The manifest of WORKDIR/FOLDER, with the image paths made absolute."""
    outdir = os.path.abspath(os.path.join(workdir, folder))
    with open(os.path.join(outdir, "manifest.json")) as f:
        manifest = json.load(f)
    for item in manifest["images"]:
        item["clean"] = os.path.join(outdir, item["clean"])
        item["noisy"] = os.path.join(outdir, item["noisy"])
    return manifest


def psnr(restored, clean):
    """PSNR in dB with the clean image's range (max - min) as the peak."""
    clean = np.asarray(clean, dtype=np.float64)
    err = np.asarray(restored, dtype=np.float64) - clean
    peak = clean.max() - clean.min()
    return 10.0 * np.log10(peak**2 / np.mean(err**2))


def parse_size(text):
    r, _, c = text.lower().partition("x")
    return int(r), int(c or r)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=os.path.join(os.path.dirname(__file__), "..", "out", "studies"))
    ap.add_argument("--size", default="256x256", help="ROWSxCOLS (default 256x256)")
    ap.add_argument("--seed", type=int, default=20240611)
    args = ap.parse_args()
    rows, cols = parse_size(args.size)
    manifest = build(args.workdir, rows, cols, args.seed)
    print(f"{'image':18s} {'pattern std/range':>18s} {'clipped':>8s} {'input PSNR':>11s}")
    for item in manifest:
        p = psnr(tifffile.imread(item["noisy"]), tifffile.imread(item["clean"]))
        print(
            f"{item['name']:18s} {item['pattern_std_over_range']:18.3f} "
            f"{item['clipped_fraction']:8.4f} {p:11.2f}"
        )


if __name__ == "__main__":
    main()

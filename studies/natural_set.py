#!/usr/bin/python3
"""Deterministic test set of natural photographs with the stripe noise users meet.

The clean images are the photographs Debian's python3-skimage ships (skimage.data), turned grey,
resized and cropped to sizes from 256 x 256 to 1024 x 1024 (some not square), stored as 8-bit or
16-bit TIFF. Each noisy image is clean + pattern (+ white noise), rounded and clipped to the
sample type. The patterns are not made with glim's own filters: tapered segments, per-column
offsets with drift, interpolated random profiles, sinusoids, heavy-tailed column offsets.

    /usr/bin/python3 studies/natural_set.py [--workdir out/studies] [--seed 20240917]

writes WORKDIR/natural/<name>_{clean,noisy}.tif, <name>_pattern.tif (the pattern without the white
noise, float32; on a dead column the step down to the image's minimum) and manifest.json (with the
clean image's span max - min: the white noise's std is white_over_range x span). Angles are in
degrees from vertical, positive towards +column (glim's convention); periods in pixels across the
stripes.
"""

import argparse
import json
import os

import numpy as np
import skimage.color
import skimage.data
import skimage.transform
import tifffile

import testset

# (source, rows, cols, bits): sizes from 256^2 to 1024^2; upscaled sources are marked by the
# manifest's "scale" above 1 (their fine detail is interpolated, smoother than a real frame).
IMAGES = (
    ("camera", 256, 256, 8),
    ("astronaut", 512, 512, 16),
    ("coins", 300, 384, 8),
    ("moon", 512, 512, 16),
    ("brick", 384, 512, 8),
    ("grass", 512, 512, 16),
    ("gravel", 512, 384, 8),
    ("text", 256, 640, 8),
    ("page", 384, 768, 16),
    ("chelsea", 300, 450, 8),
    ("coffee", 400, 600, 16),
    ("rocket", 420, 640, 8),
    ("hubble_deep_field", 864, 1000, 16),
    ("retina", 1024, 1024, 16),
    ("cell", 640, 512, 16),
    ("clock", 300, 400, 8),
    ("immunohistochemistry", 512, 512, 8),
    ("camera", 1024, 1024, 16),
    ("astronaut", 768, 768, 8),
    ("moon", 256, 512, 8),
    ("brick", 512, 512, 16),
    ("grass", 256, 384, 8),
    ("gravel", 768, 1024, 16),
    ("coffee", 256, 256, 8),
    ("rocket", 640, 960, 16),
    ("hubble_deep_field", 512, 512, 8),
    ("retina", 768, 768, 8),
    ("cell", 512, 384, 8),
    ("coins", 600, 768, 16),
    ("chelsea", 600, 900, 16),
)

KINDS = ("streaks", "columns", "angled", "periodic", "deadcols")
# Every single kind once per six images, a mixture of two kinds + white noise the sixth.
SCHEDULE = KINDS + ("mixture",)
WHITE_FRACTION = 0.01  # white noise under every pattern, std over the clean image's range
MIXTURE_WHITE_FRACTION = 0.025


def grey_source(name):
    img = np.asarray(getattr(skimage.data, name)(), dtype=np.float64)
    if img.ndim == 3:
        img = skimage.color.rgb2gray(img[..., :3] / 255.0) * 255.0
    return img


def fit(img, rows, cols):
    """Scaled so that the (rows, cols) window just fits, then centre-cropped to it."""
    scale = max(rows / img.shape[0], cols / img.shape[1])
    shape = (max(rows, int(np.ceil(img.shape[0] * scale))), max(cols, int(np.ceil(img.shape[1] * scale))))
    resized = skimage.transform.resize(img, shape, order=3, anti_aliasing=scale < 1, preserve_range=True)
    r0, c0 = (shape[0] - rows) // 2, (shape[1] - cols) // 2
    return resized[r0 : r0 + rows, c0 : c0 + cols], scale


def _unit_std(a):
    a = a - a.mean()
    return a / a.std()


def _across(rows, cols, angle_deg):
    """Distance across stripes running at angle_deg (from vertical, towards +column)."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    th = np.deg2rad(angle_deg)
    return x * np.cos(th) - y * np.sin(th)


def streaks(rows, cols, rng):
    """Vertical streaks of limited length: segments with a raised-cosine taper along their length,
    lengths log-uniform from 16 px to half the height, at random columns and rows (wrap-around)."""
    img = np.zeros((rows, cols))
    count = int(3 * cols)
    lengths = np.exp(rng.uniform(np.log(16), np.log(rows / 2), size=count)).astype(int)
    for length, r0, c, amp in zip(lengths, rng.integers(0, rows, count), rng.integers(0, cols, count),
                                  rng.standard_normal(count)):
        taper = 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(length) + 0.5) / length)
        img[(r0 + np.arange(length)) % rows, c] += amp * taper
    return _unit_std(img), {"angle_deg": 0.0}


def columns(rows, cols, rng):
    """Full-height column stripes: an offset per column (correlated over a few neighbours) and
    a slow, per-column gain drift along the height."""
    offsets = np.convolve(rng.standard_normal(cols + 2), [0.25, 0.5, 0.25], mode="valid")
    offsets += 0.5 * rng.standard_normal(cols)
    drift = 0.3 * np.outer(np.sin(np.linspace(0, np.pi, rows) + rng.uniform(0, np.pi)), rng.standard_normal(cols))
    return _unit_std(offsets[None, :] + drift), {"angle_deg": 0.0}


def angled(rows, cols, rng):
    """Full-length stripes at any angle: a random profile across them (values at every pixel
    step, linearly interpolated), constant along them."""
    angle = float(rng.uniform(-90.0, 90.0))
    u = _across(rows, cols, angle)
    lo = np.floor(u.min()) - 1
    profile = rng.standard_normal(int(np.ceil(u.max() - lo)) + 2)
    return _unit_std(np.interp(u - lo, np.arange(profile.size), profile)), {"angle_deg": angle}


def periodic(rows, cols, rng):
    """A sinusoid at a random angle and period (4..40 px across the stripes)."""
    angle = float(rng.uniform(-90.0, 90.0))
    period = float(np.exp(rng.uniform(np.log(4.0), np.log(40.0))))
    pattern = np.sin(2 * np.pi * _across(rows, cols, angle) / period + rng.uniform(0, 2 * np.pi))
    return _unit_std(pattern), {"angle_deg": angle, "period_px": period}


def deadcols(rows, cols, rng):
    """2-5 % of the columns offset by heavy-tailed amounts (Student t, 2 degrees of freedom),
    half of them over the full height, the others over a random part of it. Returns the pattern
    in units of its typical offset and the columns that are dead (stuck at the image's minimum)."""
    img = np.zeros((rows, cols))
    count = max(2, int(round(rng.uniform(0.02, 0.05) * cols)))
    chosen = rng.choice(cols, size=count, replace=False)
    offsets = np.clip(rng.standard_t(2.0, size=count), -8.0, 8.0)
    full = rng.random(count) < 0.5
    for c, off, whole in zip(chosen, offsets, full):
        if whole:
            img[:, c] = off
        else:
            length = int(rng.uniform(0.2, 0.8) * rows)
            r0 = int(rng.integers(0, rows - length))
            img[r0 : r0 + length, c] = off
    dead = [int(c) for c in rng.choice(chosen, size=int(rng.random() < 0.5), replace=False)]
    return img, {"angle_deg": 0.0, "columns": count, "full_length": int(full.sum()), "dead_columns": dead}


MAKERS = {"streaks": streaks, "columns": columns, "angled": angled, "periodic": periodic, "deadcols": deadcols}


def make_noise(kind, rows, cols, rng, span):
    """The additive pattern, the facts to record, and the dead columns."""
    level = rng.uniform(0.03, 0.08) * span  # pattern std (deadcols: typical offset) over the range
    if kind != "mixture":
        pattern, facts = MAKERS[kind](rows, cols, rng)
        return level * pattern, {"noise": kind, **facts}, WHITE_FRACTION
    first, second = rng.choice(KINDS, size=2, replace=False)
    parts, facts = [], {"noise": "mixture", "components": []}
    for k in (first, second):
        pattern, f = MAKERS[k](rows, cols, rng)
        parts.append(0.7 * level * pattern)
        facts["components"].append({"noise": str(k), **f})
    return parts[0] + parts[1], facts, MIXTURE_WHITE_FRACTION


def build(workdir, seed=20240917):
    """Write the set; returns the manifest's images (paths absolute)."""
    outdir = os.path.join(workdir, "natural")
    os.makedirs(outdir, exist_ok=True)
    sources = {}
    manifest = []
    for i, (source, rows, cols, bits) in enumerate(IMAGES):
        rng = np.random.default_rng([seed, i])
        if source not in sources:
            sources[source] = grey_source(source)
        base, scale = fit(sources[source], rows, cols)
        top = 255.0 if bits == 8 else rng.uniform(0.25, 0.9) * 65535.0  # 16-bit frames rarely fill the type
        dtype = np.uint8 if bits == 8 else np.uint16
        full = float(np.iinfo(dtype).max)
        clean = np.clip(np.round(base / 255.0 * top), 0, full)
        span = float(clean.max() - clean.min())
        kind = SCHEDULE[i % len(SCHEDULE)]
        pattern, facts, white = make_noise(kind, rows, cols, rng, span)
        noisy = clean + pattern + white * span * rng.standard_normal((rows, cols))
        dead = facts.get("dead_columns", []) + [c for comp in facts.get("components", [])
                                                for c in comp.get("dead_columns", [])]
        noisy[:, dead] = clean.min()
        level = float(pattern.std() / span)  # of the offsets alone, as the set's level was drawn
        pattern[:, dead] = clean.min() - clean[:, dead]
        clipped = float(np.mean((noisy < 0) | (noisy > full)))
        noisy = np.clip(np.round(noisy), 0, full)
        name = f"{i:02d}_{source}_{rows}x{cols}_{bits}bit_{kind}"
        cpath, npath, ppath = name + "_clean.tif", name + "_noisy.tif", name + "_pattern.tif"
        tifffile.imwrite(os.path.join(outdir, cpath), clean.astype(dtype))
        tifffile.imwrite(os.path.join(outdir, npath), noisy.astype(dtype))
        tifffile.imwrite(os.path.join(outdir, ppath), pattern.astype(np.float32))
        manifest.append({"name": name, "source": source, "clean": cpath, "noisy": npath, "pattern": ppath,
                         "rows": rows, "cols": cols, "bits": bits, "scale": float(scale), **facts,
                         "pattern_std_over_range": level, "white_over_range": white,
                         "span": span, "clipped_fraction": clipped})
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump({"seed": seed, "images": manifest}, f, indent=1)
    return load(workdir)["images"]


def load(workdir):
    """The manifest, with the image paths made absolute."""
    manifest = testset.load(workdir, "natural")
    for item in manifest["images"]:
        if "pattern" in item:
            item["pattern"] = os.path.join(os.path.dirname(item["clean"]), item["pattern"])
    return manifest


def angles(item):
    """Every stripe angle the image holds (a mixture may hold two)."""
    parts = item.get("components", [item])
    return [p["angle_deg"] for p in parts if "angle_deg" in p]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=os.path.join(os.path.dirname(__file__), "..", "out", "studies"))
    ap.add_argument("--seed", type=int, default=20240917)
    args = ap.parse_args()
    items = build(args.workdir, args.seed)
    print(f"{'image':48s} {'angles':>14s} {'pattern/range':>13s} {'clipped':>8s} {'input PSNR':>11s}")
    for item in items:
        p = testset.psnr(tifffile.imread(item["noisy"]), tifffile.imread(item["clean"]))
        a = ",".join(f"{v:.1f}" for v in angles(item))
        print(f"{item['name']:48s} {a:>14s} {item['pattern_std_over_range']:13.3f} "
              f"{item['clipped_fraction']:8.4f} {p:11.2f}")


if __name__ == "__main__":
    main()

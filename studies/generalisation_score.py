#!/usr/bin/python3
"""Scores of a restored image of the generalisation set against its clean image.

- psnr: dB with the clean image's range (max - min) as the peak, over the whole image;
- psnr_unstriped: the same against the unstriped image (the clean content with the noisy
  image's white, photon and read noise, without its stripes), the peak still the clean image's
  range: what a method that removes the stripes alone, and leaves the noise, is aiming at;
- psnr_vs_input: the same against the noisy input: how little a method changed it (on an image
  without stripes, the higher the better);
- region_rmse: root-mean-square error over the manifest's region (a tissue mask for light-sheet
  planes; the whole image where the manifest names none);
- dead_column_restored: how far each dead column has been brought from its noisy value to its
  neighbours' mean in the clean image (0 = left as it was, 1 = at the neighbours' level, above 1
  overshooting), the neighbours being the nearest columns on each side that are not dead.
"""

import json
import os

import numpy as np
import tifffile


def psnr(restored, clean):
    return psnr_against(restored, clean, clean)


def psnr_against(restored, reference, clean):
    """PSNR of restored against reference, the peak the clean image's range (max - min)."""
    reference = np.asarray(reference, dtype=np.float64)
    mse = np.mean((np.asarray(restored, dtype=np.float64) - reference) ** 2)
    if mse == 0.0:
        return float("inf")
    clean = np.asarray(clean, dtype=np.float64)
    return float(10.0 * np.log10((clean.max() - clean.min()) ** 2 / mse))


def region_rmse(restored, clean, mask=None):
    err = np.asarray(restored, dtype=np.float64) - np.asarray(clean, dtype=np.float64)
    if mask is not None:
        err = err[np.asarray(mask) != 0]
    return float(np.sqrt(np.mean(err**2)))


def _neighbour_columns(column, dead, cols):
    left = next((c for c in range(column - 1, -1, -1) if c not in dead), None)
    right = next((c for c in range(column + 1, cols) if c not in dead), None)
    return [c for c in (left, right) if c is not None]


def dead_column_restored(restored, noisy, clean, columns):
    """Per dead column, (mean restored - mean noisy) / (neighbours' clean mean - mean noisy)."""
    restored, noisy, clean = (np.asarray(a, dtype=np.float64) for a in (restored, noisy, clean))
    dead = set(int(c) for c in columns)
    fractions = []
    for c in sorted(dead):
        target = clean[:, _neighbour_columns(c, dead, clean.shape[1])].mean()
        gap = target - noisy[:, c].mean()
        fractions.append(float((restored[:, c].mean() - noisy[:, c].mean()) / gap) if gap != 0 else float("nan"))
    return fractions


def load(workdir):
    """The manifest of WORKDIR, with its file names made absolute paths."""
    workdir = os.path.abspath(workdir)
    with open(os.path.join(workdir, "manifest.json")) as f:
        manifest = json.load(f)
    for item in manifest["images"]:
        for key in ("clean", "noisy", "unstriped", "pattern"):
            if item.get(key):
                item[key] = os.path.join(workdir, item[key])
        if item["region"].get("mask"):
            item["region"]["mask"] = os.path.join(workdir, item["region"]["mask"])
    return manifest


def references(item):
    """The arrays one manifest entry is scored against: clean, noisy, unstriped (or None) and
    the region's mask (or None)."""
    read = lambda key: tifffile.imread(item[key]) if item.get(key) else None  # noqa: E731
    mask = item["region"].get("mask")
    return {"clean": read("clean"), "noisy": read("noisy"), "unstriped": read("unstriped"),
            "mask": tifffile.imread(mask) if mask else None}


def score(item, restored, refs=None):
    """Every score that applies to one manifest entry, given its restored image (and its
    references(item), read here when not given)."""
    refs = refs or references(item)
    clean, mask = refs["clean"], refs["mask"]
    scores = {"psnr": psnr(restored, clean), "region_rmse": region_rmse(restored, clean, mask)}
    scores["psnr_vs_input"] = psnr_against(restored, refs["noisy"], clean)
    if refs["unstriped"] is not None:
        scores["psnr_unstriped"] = psnr_against(restored, refs["unstriped"], clean)
    if item["region"].get("dead_columns"):
        scores["dead_column_restored"] = dead_column_restored(restored, refs["noisy"], clean, item["region"]["dead_columns"])
    return scores

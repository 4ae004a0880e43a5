#!/usr/bin/python3
"""Study set for whether glim's default (`--filter auto`) generalises: a TUNING part and two
HELD-OUT parts, drawn from separate generators and seeds, each fixed before the tuning it judges.

The split rule (checked by check_split() before anything is written):
  1. Seeds: the tuning part's image i draws from numpy default_rng([SEED, 0, i]), the held-out
     part's from default_rng([SEED, 1, i]), the second held-out part's from
     default_rng([SEED, 2, i]); algotom's global generator is seeded from that stream.
  2. Content: a held-out image's clean content comes from a texture, phantom or sample that no
     image of an earlier part uses, or from the same sample generator with at least one of its
     parameter ranges disjoint from every earlier instance's (light-sheet samples only).
  3. Stripes: within a family, a held-out image's stripes come from a generator that the family's
     images in the earlier parts do not use, or from the same generator with at least one of its
     parameter ranges disjoint from every earlier instance's of that generator.
The parts in drawing order: tuning, held-out, second held-out. The second held-out part was drawn
after the first had been scored (so that one can no longer judge), from content and stripe
parameters neither earlier part uses, and fixed before any further tuning. So no family is judged
on images made only by the instances it was tuned on. Nothing in a held-out part may be looked
at, run or scored while tuning; each is scored once, with the settings fixed.

    /usr/bin/python3 studies/generalisation_set.py [--workdir out/studies/generalisation] [-j N]

writes WORKDIR/<name>_{clean,noisy,unstriped}.tif (unstriped: the clean content with the same
white, photon and read noise as the noisy image but no stripes or shadows; for algotom's
sinograms the clean image, which keeps its noise), <name>_pattern.tif (float32: noisy minus
unstriped before rounding, the stripes alone; not for the images without stripes), light-sheet
planes also <name>_mask.tif (the tissue to score), WORKDIR/manifest.json, and prints the input
PSNR per image and per generator and part. The clean and noisy images are the same, byte for
byte, as before the unstriped and pattern files were added.
Stripe angles are in degrees from vertical, positive towards +column (glim's convention).
"""

import argparse
import json
import multiprocessing
import os
import time

import numpy as np
import scipy.ndimage as ndi
import tifffile

import generalisation_score
import natural_set
import peers
import testset

# The rule as the docstring states it, from its first clause to its last sentence.
SPLIT_RULE = __doc__[__doc__.index("1. Seeds") : __doc__.index("settings fixed.") + len("settings fixed.")]
SEED = 20261231
PARTS = ("tuning", "held_out", "held_out_2")
# how the reports name each part
PART_LABELS = {"tuning": "tuning", "held_out": "held-out", "held_out_2": "second held-out"}

# Each sample type: the clean content's [0, 1] mapped to [low, high], then rounded and clipped to
# [0, full] (float32 neither rounded nor clipped). "uint12" is a 12-bit camera in a uint16 file.
SAMPLES = {
    "uint8": (np.uint8, 16.0, 239.0, 255.0),
    "uint12": (np.uint16, 100.0, 3900.0, 4095.0),
    "uint16": (np.uint16, 1000.0, 52000.0, 65535.0),
    "float32": (np.float32, 0.0, 1.0, None),
}

TUNING_TEXTURES = ("shapes", "natural", "cells", "camera", "brick", "moon", "grating")
HELD_OUT_TEXTURES = ("fine", "fractal", "tissue", "grass", "gravel", "text", "coins", "wood", "weave", "uniform")
HELD_OUT_2_TEXTURES = ("astronaut", "chelsea", "coffee", "rocket", "hubble_deep_field", "retina", "clock", "page",
                       "immunohistochemistry", "cell")


# ---- clean textures, each in [0, 1] ----


def _to01(img):
    img = np.asarray(img, dtype=np.float64) - np.min(img)
    return img / img.max()


def _smooth(a, sigma):
    """A Gaussian blur of sigma px done in the Fourier domain (periodic), quick at any sigma."""
    return np.real(np.fft.ifft2(ndi.fourier_gaussian(np.fft.fft2(a), sigma)))


def _photo(name):
    def make(rows, cols, rng):
        return _to01(natural_set.fit(natural_set.grey_source(name), rows, cols)[0])

    return make


def _power_law(rows, cols, rng, exponent, stretch=1.0, angle_deg=0.0):
    """A Gaussian field with amplitude spectrum 1/f^exponent, stretched along angle_deg."""
    fy, fx = np.fft.fftfreq(rows)[:, None], np.fft.fftfreq(cols)[None, :]
    th = np.deg2rad(angle_deg)
    u, v = fx * np.cos(th) - fy * np.sin(th), fx * np.sin(th) + fy * np.cos(th)
    f = np.hypot(u * stretch, v)
    f[0, 0] = 1.0
    amplitude = f**-exponent
    amplitude[0, 0] = 0.0
    return _to01(np.real(np.fft.ifft2(amplitude * np.exp(2j * np.pi * rng.random((rows, cols))))))


def texture_grating(rows, cols, rng):
    """Two oblique sinusoidal gratings (20-70 degrees, periods 9-20 px) on smooth shading: real
    periodic content a destriper must leave alone."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    img = 0.3 * y / rows + 0.2 * x / cols
    for _ in range(2):
        th = np.deg2rad(rng.choice([-1, 1]) * rng.uniform(20, 70))
        img += 0.25 * np.sin(2 * np.pi * (x * np.cos(th) - y * np.sin(th)) / rng.uniform(9, 20))
    return _to01(img)


def texture_fractal(rows, cols, rng):
    """1/f^1.6 field stretched 3:1 along an oblique direction."""
    return _power_law(rows, cols, rng, 1.6, stretch=3.0, angle_deg=rng.uniform(25, 65))


def texture_tissue(rows, cols, rng):
    """Soft-edged regions of a thresholded smooth field, filled with fibres and fine grain."""
    regions = _smooth(rng.standard_normal((rows, cols)), max(rows, cols) / 24)
    regions = 1 / (1 + np.exp(-regions / regions.std() * 4))
    fibres = ndi.gaussian_filter(rng.standard_normal((rows, cols)), (1.0, 6.0))
    return _to01(regions + 0.6 * _to01(fibres) + 0.15 * _power_law(rows, cols, rng, 0.8))


def texture_wood(rows, cols, rng):
    """Grain running within 5 degrees of vertical, warped by a smooth field: vertical content
    that is not a stripe."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    warp = 240 * _smooth(rng.standard_normal((rows, cols)), 20)
    th = np.deg2rad(rng.uniform(-5, 5))
    u = x * np.cos(th) - y * np.sin(th) + warp
    return _to01(np.sin(2 * np.pi * u / rng.uniform(10, 18)) ** 2 + 0.3 * _power_law(rows, cols, rng, 1.0))


def texture_weave(rows, cols, rng):
    """Plain weave: threads along the rows and columns (period 8-12 px), slightly distorted."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    period = rng.uniform(8, 12)
    wobble = 22.5 * _smooth(rng.standard_normal((rows, cols)), 15)
    warp, weft = np.cos(np.pi * (x + wobble) / period) ** 2, np.cos(np.pi * (y - wobble) / period) ** 2
    over = (np.floor((x + wobble) / period) + np.floor((y - wobble) / period)) % 2
    return _to01(np.where(over == 0, warp, weft) + 0.1 * _power_law(rows, cols, rng, 1.0))


def texture_uniform(rows, cols, rng):
    return rng.random((rows, cols))


TEXTURES = {
    "shapes": lambda r, c, rng: _to01(testset.texture_shapes(r, c, rng)),
    "natural": lambda r, c, rng: _to01(testset.texture_natural(r, c, rng)),
    "cells": lambda r, c, rng: _to01(testset.texture_cells(r, c, rng)),
    "fine": lambda r, c, rng: _to01(testset.texture_fine(r, c, rng)),
    "grating": texture_grating,
    "fractal": texture_fractal,
    "tissue": texture_tissue,
    "wood": texture_wood,
    "weave": texture_weave,
    "uniform": texture_uniform,
    **{name: _photo(name) for name in ("camera", "brick", "moon", "grass", "gravel", "text", "coins", *HELD_OUT_2_TEXTURES)},
}


# ---- stripe generators on a clean image in [0, 1]: (noisy, facts) ----


def _unit_std(a):
    a = a - a.mean()
    return a / a.std()


def _smoothed_profile(n, rng, smooth_px):
    return _unit_std(ndi.gaussian_filter1d(rng.standard_normal(n), smooth_px, mode="wrap"))


def fixed_pattern(clean, rng, col_std, row_ratio, smooth_px, gain_std):
    """Dense fixed-pattern offsets: one per column and one per row, white noise smoothed by a
    Gaussian of smooth_px; rows at row_ratio of the columns' std; a per-column gain of gain_std."""
    rows, cols = clean.shape
    col = col_std * _smoothed_profile(cols, rng, smooth_px)
    row = row_ratio * col_std * _smoothed_profile(rows, rng, smooth_px)
    gain = 1 + gain_std * rng.standard_normal(cols)
    return clean * gain[None, :] + col[None, :] + row[:, None], {"angles_deg": [0.0, 90.0]}


def _across(rows, cols, angle_deg):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    th = np.deg2rad(angle_deg)
    return x * np.cos(th) - y * np.sin(th)


def _full_length(rows, cols, rng, angle_deg):
    """Full-length stripes at angle_deg: a random profile across them, linear between pixels."""
    u = _across(rows, cols, angle_deg)
    lo = np.floor(u.min()) - 1
    profile = rng.standard_normal(int(np.ceil(u.max() - lo)) + 2)
    return _unit_std(np.interp(u - lo, np.arange(profile.size), profile))


def angle_profiles(clean, rng, angle_deg, separation_deg, std, ratio):
    """Two sets of full-length stripes, at angle_deg and angle_deg + separation_deg, the second
    at ratio of the first's std."""
    rows, cols = clean.shape
    second = angle_deg + separation_deg
    pattern = _full_length(rows, cols, rng, angle_deg) + ratio * _full_length(rows, cols, rng, second)
    return clean + std * _unit_std(pattern), {"angles_deg": [angle_deg, second]}


def _segments(rows, cols, rng, angle_deg, length, count):
    """Anti-aliased segments of about `length` px at angle_deg, raised-cosine tapered, random
    amplitudes and positions (wrap-around)."""
    img = np.zeros((rows, cols))
    th = np.deg2rad(angle_deg)
    for _ in range(count):
        seg = max(4, int(rng.uniform(0.6, 1.4) * length))
        t = np.arange(seg)
        taper = 0.5 - 0.5 * np.cos(2 * np.pi * (t + 0.5) / seg)
        rr = rng.uniform(0, rows) + (t - seg / 2) * np.cos(th)
        cc = rng.uniform(0, cols) + (t - seg / 2) * np.sin(th)
        c0, frac = np.floor(cc).astype(int), cc - np.floor(cc)
        ri, amp = np.round(rr).astype(int) % rows, rng.standard_normal() * taper
        np.add.at(img, (ri, c0 % cols), amp * (1 - frac))
        np.add.at(img, (ri, (c0 + 1) % cols), amp * frac)
    return _unit_std(img)


def segments_and_sinusoid(clean, rng, angle_deg, separation_deg, std, length_px, period_px):
    """Tapered streaks of about length_px at angle_deg, and a sinusoid of period_px across
    stripes at angle_deg + separation_deg, of equal std."""
    rows, cols = clean.shape
    second = angle_deg + separation_deg
    streaks = _segments(rows, cols, rng, angle_deg, length_px, int(2 * rows * cols / length_px))
    wave = np.sin(2 * np.pi * _across(rows, cols, second) / period_px + rng.uniform(0, 2 * np.pi))
    facts = {"angles_deg": [angle_deg, second], "length_px": length_px, "period_px": period_px}
    return clean + std * _unit_std(streaks + _unit_std(wave)), facts


def detector_striping(clean, rng, period, gain_std, offset_std, bad_detectors):
    """Remote-sensing striping: row r was scanned by detector (r + phase) mod period, each with its
    own gain and offset; bad_detectors of them with a gain 15-30 % low."""
    rows = clean.shape[0]
    period = int(round(period))
    gain = 1 + gain_std * rng.standard_normal(period)
    offset = offset_std * rng.standard_normal(period)
    bad = rng.choice(period, size=int(round(bad_detectors)), replace=False)
    gain[bad] = 1 - rng.uniform(0.15, 0.3, size=bad.size)
    detector = (np.arange(rows) + rng.integers(period)) % period
    noisy = clean * gain[detector][:, None] + offset[detector][:, None]
    return noisy, {"angles_deg": [90.0], "period_px": period, "bad_detectors": [int(b) for b in bad]}


def curtaining(clean, rng, per_100_cols, amplitude, length, width_px, fade):
    """FIB-SEM curtains: vertical bands (soft edges) from the top edge, each of its own width
    (0.5-1.5 x width_px) fading over its own length (0.5-1.5 x length of the height, linearly
    or exponentially)."""
    rows, cols = clean.shape
    pattern = np.zeros((rows, cols))
    y = np.arange(rows, dtype=np.float64)[:, None]
    x = np.arange(cols, dtype=np.float64)[None, :]
    for _ in range(max(1, int(per_100_cols * cols / 100))):
        c, w = rng.uniform(0, cols), width_px * rng.uniform(0.5, 1.5)
        reach = length * rng.uniform(0.5, 1.5) * rows
        along = np.clip(1 - y / reach, 0, None) if fade == "linear" else np.exp(-y / reach)
        across = 1 / (1 + np.exp((np.abs(x - c) - w / 2) / 0.4))
        pattern += rng.standard_normal() * along * across
    return clean + amplitude * pattern, {"angles_deg": [0.0]}


def interlace(clean, rng, field_offset, gain, line_jitter):
    """Interlaced scan: the odd field offset by field_offset (varying slowly along the line) and
    scaled by 1 + gain, every line with its own small offset of std line_jitter."""
    rows, cols = clean.shape
    odd = (np.arange(rows) % 2 == 1)[:, None]
    along = field_offset * (1 + 0.3 * np.sin(2 * np.pi * np.arange(cols) / cols + rng.uniform(0, 2 * np.pi)))
    noisy = np.where(odd, clean * (1 + gain) + along[None, :], clean)
    return noisy + line_jitter * rng.standard_normal(rows)[:, None], {"angles_deg": [90.0], "period_px": 2}


def row_stripes(clean, rng, std, smooth_px, tail_dof, drift):
    """Horizontal full-length stripes: one offset per row (Student t of tail_dof degrees of
    freedom, 0 for Gaussian, smoothed over smooth_px rows), with a drift along the row of drift
    of their std."""
    rows, cols = clean.shape
    draw = rng.standard_t(tail_dof, rows) if tail_dof > 0 else rng.standard_normal(rows)
    offsets = _unit_std(ndi.gaussian_filter1d(np.clip(draw, -8, 8), smooth_px, mode="wrap"))
    ramp = np.outer(rng.standard_normal(rows), np.linspace(-1, 1, cols))
    return clean + std * (offsets[:, None] + drift * ramp), {"angles_deg": [90.0]}


def gabor_trains(clean, rng, period_px, length_px, per_1000_px, std, envelope_periods):
    """Stripe trains of finite length with a band-limited spectrum: vertical line segments of
    about length_px (tapered), convolved across the columns with cos(2 pi x / period + phase)
    exp(-x^2 / 2 s^2), s = envelope_periods x period, each train its own phase."""
    rows, cols = clean.shape
    in_phase, quadrature = np.zeros((rows, cols)), np.zeros((rows, cols))
    for _ in range(max(1, int(per_1000_px * rows * cols / 1000 / length_px))):
        seg = max(4, int(rng.uniform(0.7, 1.3) * length_px))
        r0, c = rng.integers(rows), rng.integers(cols)
        taper = np.sin(np.pi * (np.arange(seg) + 0.5) / seg) ** 2
        phase, amp = rng.uniform(0, 2 * np.pi), rng.standard_normal()
        rr = (r0 + np.arange(seg)) % rows
        in_phase[rr, c] += amp * np.cos(phase) * taper
        quadrature[rr, c] += amp * np.sin(phase) * taper
    s = envelope_periods * period_px
    x = np.arange(-int(4 * s), int(4 * s) + 1)
    env = np.exp(-0.5 * (x / s) ** 2)
    pattern = ndi.convolve1d(in_phase, env * np.cos(2 * np.pi * x / period_px), axis=1, mode="wrap")
    pattern -= ndi.convolve1d(quadrature, env * np.sin(2 * np.pi * x / period_px), axis=1, mode="wrap")
    return clean + std * _unit_std(pattern), {"angles_deg": [0.0], "period_px": period_px, "length_px": length_px}


def weak_short(clean, rng, std, length_px):
    """Weak short vertical stripes: dense tapered segments of about length_px, std `std`."""
    rows, cols = clean.shape
    pattern = _segments(rows, cols, rng, 0.0, length_px, int(rows * cols / length_px))
    return clean + std * pattern, {"angles_deg": [0.0], "length_px": length_px}


def dead_columns(clean, rng, count):
    """`count` dead columns, none adjacent nor on the border; they read zero in the noisy file."""
    cols = clean.shape[1]
    chosen = []
    while len(chosen) < int(round(count)):
        c = int(rng.integers(2, cols - 2))
        if all(abs(c - d) > 2 for d in chosen):
            chosen.append(c)
    return clean.copy(), {"angles_deg": [0.0], "dead_columns": sorted(chosen)}


def no_stripes(clean, rng):
    return clean.copy(), {"angles_deg": []}


GENERATORS = {
    f.__name__: f
    for f in (fixed_pattern, angle_profiles, segments_and_sinusoid, detector_striping, curtaining, interlace,
              row_stripes, gabor_trains, weak_short, dead_columns, no_stripes)
}

STRIPE_KINDS = {
    "fixed_pattern": "dense column and row offsets, smoothed over a few columns, and column gains",
    "angle_profiles": "two sets of full-length stripes at two angles",
    "segments_and_sinusoid": "finite streaks at one angle and a sinusoid at another",
    "detector_striping": "rows' gain and offset set by their detector, periodic over the rows",
    "curtaining": "vertical curtains from the top edge fading over random lengths",
    "interlace": "interlaced scan lines: odd field offset and scaled, line jitter",
    "row_stripes": "horizontal full-length row offsets",
    "gabor_trains": "vertical stripe trains of finite length, band-limited across",
    "weak_short": "weak short vertical streaks",
    "dead_columns": "dead (zero) columns",
    "no_stripes": "none (false-positive check)",
    "light_sheet": "light-sheet shadows behind absorbers, fine column stripes drifting per plane",
    "algotom_sinogram": "algotom's simulated sinogram stripes",
}


# ---- light-sheet planes: (clean, noisy, mask) per plane, in camera counts ----


def _outline(rows, cols, rng):
    """The sample's extent: an ellipse whose edge is pushed in and out by a smooth field."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    cy, cx = rows * rng.uniform(0.45, 0.55), cols * rng.uniform(0.45, 0.55)
    ay, ax = rows * rng.uniform(0.33, 0.43), cols * rng.uniform(0.33, 0.43)
    bumps = _smooth(rng.standard_normal((rows, cols)), max(rows, cols) / 12)
    d = np.hypot((y - cy) / ay, (x - cx) / ax) + 0.25 * bumps / bumps.std()
    return 1 / (1 + np.exp((d - 1) * 40))


def _blobs_plane(rows, cols, blobs, plane, z_sigma):
    """Sum of Gaussian blobs (y, x, z, radius, weight), each weighted by its distance in planes."""
    img = np.zeros((rows, cols))
    for by, bx, bz, r, w in blobs:
        wz = w * np.exp(-0.5 * ((plane - bz) / z_sigma) ** 2)
        if wz < 1e-3:
            continue
        h = int(3 * r) + 1
        y0, y1, x0, x1 = max(0, int(by) - h), min(rows, int(by) + h + 1), max(0, int(bx) - h), min(cols, int(bx) + h + 1)
        if y0 >= y1 or x0 >= x1:
            continue
        yy, xx = np.mgrid[y0:y1, x0:x1]
        img[y0:y1, x0:x1] += wz * np.exp(-0.5 * ((yy - by) ** 2 + (xx - bx) ** 2) / r**2)
    return img


def _sample_blobs(rows, cols, rng, outline, count, radius, weight, planes):
    ys, xs = np.nonzero(outline > 0.5)
    pick = rng.integers(0, ys.size, count)
    return list(zip(ys[pick] + rng.uniform(-0.5, 0.5, count), xs[pick] + rng.uniform(-0.5, 0.5, count),
                    rng.uniform(-1, planes, count), radius * rng.uniform(0.7, 1.3, count),
                    weight * rng.uniform(0.5, 1.0, count)))


def _fluorescence(sample, rows, cols, rng, outline, planes, content):
    """Per plane in [0, 1]: nuclei (cells) or fibrous tissue, within the outline."""
    if sample == "sheet_cells":
        r = rng.uniform(*content["nucleus_px"])
        count = int(content["density"][0] * outline.sum() / (np.pi * r * r))
        nuclei = _sample_blobs(rows, cols, rng, outline, count, r, 1.0, planes)
        return [np.clip(0.08 * outline + 0.8 * _blobs_plane(rows, cols, nuclei, k, 0.8), 0, 1) for k in range(planes)]
    fibre = rng.uniform(*content["fibre_px"])
    a, b = (ndi.gaussian_filter(rng.standard_normal((rows, cols)), (fibre / 5, fibre)) for _ in range(2))
    grain = ndi.gaussian_filter(rng.standard_normal((rows, cols)), 1.5)
    out = []
    for k in range(planes):
        field = np.cos(0.4 * k) * a + np.sin(0.4 * k) * b
        field = 1 / (1 + np.exp(-3 * field / field.std()))
        out.append(outline * np.clip(0.25 + 0.6 * field + 0.05 * grain / grain.std(), 0, 1))
    return out


def _shadow(mu, fade_px, direction):
    """exp(-S): S the integral of mu along the illumination (from `direction`), each absorber's
    share recovering as exp(-depth / fade_px) behind it (scattered light refilling the shadow),
    softened by a pixel across."""
    turn = {"top": lambda a: a, "bottom": lambda a: a[::-1], "left": lambda a: a.T}[direction]
    m = turn(mu)
    s = np.empty_like(m)
    keep, acc = np.exp(-1.0 / fade_px), np.zeros(m.shape[1])
    for i in range(m.shape[0]):
        acc = acc * keep + m[i]
        s[i] = acc
    s = ndi.gaussian_filter1d(s, 1.0, axis=1)
    return np.exp(-turn(s))


def light_sheet(rng, rows, cols, planes, sample, content, p):
    """Planes of a light-sheet stack in 16-bit counts. Clean: offset + photons x fluorescence.
    Noisy: offset + Poisson(photons x fluorescence x shadow + background) + read noise + fine
    (1 px) column stripes whose positions drift by drift_px and amplitudes change from plane
    to plane. Absorbers (optical depth optical_depth through their centre, radius 4 px, `absorbers` of them
    per 256 x 256) lie in the sample; fade_px is in pixels whatever the size."""
    outline = _outline(rows, cols, rng)
    fluo = _fluorescence(sample, rows, cols, rng, outline, planes, content)
    scale = max(rows, cols) / 256
    count = int(round(rng.uniform(*p["absorbers"]) * scale**2))
    absorbers = _sample_blobs(rows, cols, rng, outline, count, 4.0, 1.0, planes)
    depth = [rng.uniform(*p["optical_depth"]) / (np.sqrt(2 * np.pi) * a[3]) for a in absorbers]
    absorbers = [a[:4] + (d,) for a, d in zip(absorbers, depth)]
    fade, photons = rng.uniform(*p["fade_px"]), rng.uniform(*p["photons"])
    read_noise, direction = rng.uniform(*p["read_noise"]), str(rng.choice(p["direction"]))
    n_stripes = max(2, cols // 12)
    where = rng.uniform(0, cols, n_stripes)
    amps = rng.standard_normal(n_stripes) * rng.uniform(*p["stripe_std"]) * photons
    drift = rng.uniform(*p["drift_px"]) * rng.choice([-1, 1], n_stripes)
    x = np.arange(cols, dtype=np.float64)
    out = []
    for k in range(planes):
        shadow = _shadow(_blobs_plane(rows, cols, absorbers, k, 1.5), fade, direction)
        amps_k = amps * (1 + 0.15 * rng.standard_normal(n_stripes))
        stripes = np.zeros(cols)
        for c, a in zip(where + drift * k, amps_k):
            stripes += a * np.clip(1 - np.abs(x - c), 0, None)
        expected = photons * fluo[k]
        clean = 100.0 + expected + 5.0
        detected = rng.poisson(expected * shadow + 5.0)
        read = read_noise * rng.standard_normal((rows, cols))
        noisy = 100.0 + detected + read
        noisy += stripes[None, :]
        # the same photon and read noise without the shadows and the stripes
        unstriped = clean + (detected - (expected * shadow + 5.0)) + read
        facts = {"plane": k, "direction": direction, "photons": photons, "fade_px": fade, "absorbers": count,
                 "read_noise": read_noise, "angles_deg": [90.0 if direction == "left" else 0.0, 0.0],
                 "min_transmission": float(shadow[outline > 0.5].min())}
        out.append((clean, noisy, unstriped, (outline > 0.5).astype(np.uint8), facts))
    return out


# ---- algotom's simulated sinograms ----


def _phantom(sim, name, size, rng):
    if name == "face":
        return sim.make_face_phantom(size)
    if name == "line_target":
        return sim.make_line_target(size)
    if name == "disks":
        return _disks(sim, size, rng)
    mat = 0.3 * sim.make_elliptic_mask(size, 0.0, (0.85 * size, 0.7 * size), float(rng.uniform(-20, 20)))
    for _ in range(12):
        centre = tuple(float(v) for v in rng.uniform(-0.25, 0.25, 2) * size)
        axes = tuple(float(v) for v in rng.uniform(0.03, 0.2, 2) * size)
        mat += float(rng.uniform(-0.2, 0.6)) * sim.make_elliptic_mask(size, centre, axes, float(rng.uniform(0, 180)))
    return np.clip(mat, 0, None)


def _disks(sim, size, rng):
    """Hard-edged disks of random size and density in a round body, crossed by a few bars."""
    mat = 0.3 * sim.make_elliptic_mask(size, 0.0, 0.85 * size, 0.0)
    for _ in range(int(rng.integers(15, 26))):
        centre = tuple(float(v) for v in rng.uniform(-0.28, 0.28, 2) * size)
        mat += float(rng.uniform(-0.2, 0.6)) * sim.make_elliptic_mask(size, centre, float(rng.uniform(0.03, 0.15) * size), 0.0)
    for _ in range(3):
        centre = tuple(float(v) for v in rng.uniform(-0.2, 0.2, 2) * size)
        length = (float(rng.uniform(0.3, 0.5) * size), float(rng.uniform(0.02, 0.05) * size))
        mat += float(rng.uniform(0.3, 0.8)) * sim.make_rectangular_mask(size, centre, length, float(rng.uniform(0, 180)))
    return np.clip(mat, 0, None)


def algotom_sinogram(rng, size, phantom, stripes, noise_ratio, beam):
    """A phantom's sinogram by algotom's make_sinogram (1.5 x size angles over 180 degrees), its
    add_noise; the noisy image adds add_stripe_artifact for each (type, count, size, strength)
    of `stripes`. With `beam`, both go through convert_to_Xray_image (the clean one's maximum)
    and the same add_background_fluctuation. Clean = the same sinogram without stripes, noise
    kept."""
    sim = peers.algotom_simulation()
    np.random.seed(int(rng.integers(2**31)))  # algotom draws from numpy's global generator
    mat = _phantom(sim, phantom, size, rng)
    sino = sim.make_sinogram(mat, np.linspace(0, np.pi, int(1.5 * size), endpoint=False))
    clean = sim.add_noise(sino, noise_ratio=rng.uniform(*noise_ratio))
    noisy, placed, dead = clean, [], []
    for kind, count, width, strength in stripes:
        for _ in range(count):
            w = int(rng.integers(width[0], width[1] + 1))
            pos = int(rng.integers(size // 10, size - size // 10 - w))
            s = float(rng.uniform(*strength))
            noisy = sim.add_stripe_artifact(noisy, w, pos, strength_ratio=s, stripe_type=kind)
            placed.append({"type": kind, "position": pos, "size": w, "strength": s})
            if kind == "dead":
                dead.extend(range(pos, pos + w))
    if beam:
        top = float(np.max(clean))
        state = int(rng.integers(2**31))
        strength = float(rng.uniform(*beam))
        pair = []
        for img in (clean, noisy):
            np.random.seed(state)
            pair.append(sim.add_background_fluctuation(sim.convert_to_Xray_image(img, top), strength_ratio=strength))
        clean, noisy = pair
    facts = {"phantom": phantom, "stripes": placed, "beam_fluctuation": bool(beam), "angles_deg": [0.0]}
    if dead:
        facts["dead_columns"] = sorted(set(dead))
    return [(clean, noisy, clean, None, facts)]


# ---- the three parts, fixed: (family, generator, content, rows, cols, sample, params, content params) ----


def _spec(family, generator, content, size, sample, params=None, content_params=None, planes=1):
    rows, cols = size
    return {"family": family, "generator": generator, "content": content, "rows": rows, "cols": cols,
            "sample": sample, "params": params or {}, "content_params": content_params or {}, "planes": planes}


FPN_T = {"col_std": (0.02, 0.04), "row_ratio": (0.0, 0.3), "smooth_px": (1.0, 2.0), "gain_std": (0.0, 0.0), "white": (0.005, 0.01)}
FPN_H = {"col_std": (0.045, 0.07), "row_ratio": (0.5, 1.0), "smooth_px": (2.5, 4.0), "gain_std": (0.02, 0.05), "white": (0.01, 0.02)}
SHEET_T = {"direction": ["top"], "fade_px": (20.0, 60.0), "optical_depth": (0.2, 0.8), "photons": (300.0, 800.0),
           "read_noise": (1.5, 2.5), "stripe_std": (0.01, 0.02), "drift_px": (0.2, 0.5), "absorbers": (6.0, 12.0)}
SHEET_H = {"direction": ["bottom", "left"], "fade_px": (70.0, 120.0), "optical_depth": (0.85, 1.3),
           "photons": (900.0, 2000.0), "read_noise": (2.6, 4.0), "stripe_std": (0.025, 0.04), "drift_px": (0.6, 1.2),
           "absorbers": (12.0, 18.0)}
CELLS_T, CELLS_H = {"nucleus_px": (3.0, 5.0), "density": (0.5, 0.5)}, {"nucleus_px": (5.5, 8.0), "density": (0.35, 0.35)}
TISSUE_T, TISSUE_H = {"fibre_px": (4.0, 8.0)}, {"fibre_px": (10.0, 16.0)}
ALL_STRIPES_T = [("partial", 3, (1, 3), (0.1, 0.3)), ("full", 3, (1, 3), (0.05, 0.2)),
                 ("dead", 1, (1, 2), (0.0, 0.1)), ("fluctuating", 2, (1, 3), (0.05, 0.15))]
ALL_STRIPES_H = [("partial", 4, (2, 6), (0.3, 0.5)), ("full", 4, (2, 6), (0.25, 0.4)),
                 ("dead", 2, (1, 3), (0.2, 0.4)), ("fluctuating", 3, (2, 5), (0.2, 0.3))]


def _sino(size, phantom, stripes, noise, beam=None):
    return {"stripes": stripes, "noise_ratio": noise, "beam": beam, "size": (size, size), "phantom": phantom}


MIX_T = {"angle_deg": (-10.0, 10.0), "separation_deg": (20.0, 45.0), "std": (0.03, 0.05), "ratio": (0.5, 1.0), "white": (0.01, 0.015)}
DETECTOR_T = {"period": (8.0, 10.0), "gain_std": (0.01, 0.03), "offset_std": (0.01, 0.02), "bad_detectors": (0.0, 0.0), "white": (0.005, 0.01)}
TRAINS_T = {"period_px": (6.0, 6.9), "length_px": (40.0, 80.0), "per_1000_px": (20.0, 40.0), "std": (0.03, 0.05), "envelope_periods": (0.8, 1.2), "white": (0.01, 0.015)}
WEAK_T = {"std": (0.015, 0.019), "length_px": (16.0, 19.0), "white": (0.005, 0.01)}
MIX_H = {"angle_deg": (-30.0, 30.0), "separation_deg": (60.0, 90.0), "std": (0.03, 0.06), "length_px": (20.0, 120.0), "period_px": (5.0, 30.0), "white": (0.01, 0.02)}
CURTAIN_H = {"per_100_cols": (18.0, 30.0), "amplitude": (0.07, 0.1), "length": (0.45, 0.8), "width_px": (3.5, 7.0), "fade": ["exp"], "white": (0.02, 0.03)}
TRAINS_H = {"period_px": (7.1, 8.0), "length_px": (90.0, 160.0), "per_1000_px": (45.0, 70.0), "std": (0.055, 0.08), "envelope_periods": (1.5, 2.5), "white": (0.02, 0.025)}
WEAK_H = {"std": (0.02, 0.025), "length_px": (20.0, 26.0), "white": (0.012, 0.02)}


TUNING = [
    _spec("fpn", "fixed_pattern", "shapes", (128, 128), "uint12", FPN_T),
    _spec("fpn", "fixed_pattern", "natural", (256, 256), "uint16", FPN_T),
    _spec("fpn", "fixed_pattern", "camera", (512, 512), "uint12", FPN_T),
    _spec("fpn", "fixed_pattern", "camera", (1024, 1024), "uint16", FPN_T),
    _spec("lightsheet", "light_sheet", "sheet_cells", (256, 256), "uint16", SHEET_T, CELLS_T, planes=4),
    _spec("lightsheet", "light_sheet", "sheet_tissue", (512, 512), "uint16", SHEET_T, TISSUE_T, planes=3),
    _spec("lightsheet", "light_sheet", "sheet_tissue", (2048, 2048), "uint16", SHEET_T, TISSUE_T),
    _spec("sinogram", "algotom_sinogram", "face", (384, 256), "float32", _sino(256, "face", [ALL_STRIPES_T[0]], (0.05, 0.1))),
    _spec("sinogram", "algotom_sinogram", "face", (384, 256), "float32", _sino(256, "face", [ALL_STRIPES_T[1]], (0.05, 0.1))),
    _spec("sinogram", "algotom_sinogram", "face", (576, 384), "float32", _sino(384, "face", [ALL_STRIPES_T[2]], (0.05, 0.1))),
    _spec("sinogram", "algotom_sinogram", "face", (576, 384), "float32", _sino(384, "face", [ALL_STRIPES_T[3]], (0.05, 0.1))),
    _spec("sinogram", "algotom_sinogram", "face", (768, 512), "float32", _sino(512, "face", ALL_STRIPES_T, (0.05, 0.1), (0.1, 0.2))),
    _spec("mixture", "angle_profiles", "natural", (256, 256), "uint12", MIX_T),
    _spec("mixture", "angle_profiles", "camera", (384, 512), "uint8", MIX_T),
    _spec("mixture", "angle_profiles", "brick", (512, 512), "uint16", MIX_T),
    _spec("fields", "detector_striping", "moon", (512, 512), "uint12", DETECTOR_T),
    _spec("fields", "detector_striping", "natural", (256, 384), "uint8", DETECTOR_T),
    _spec("fields", "curtaining", "shapes", (512, 512), "uint8",
          {"per_100_cols": (8.0, 15.0), "amplitude": (0.03, 0.06), "length": (0.1, 0.3), "width_px": (1.0, 3.0),
           "fade": ["linear"], "white": (0.01, 0.02)}),
    _spec("fields", "interlace", "camera", (256, 320), "uint8",
          {"field_offset": (0.02, 0.05), "gain": (0.0, 0.0), "line_jitter": (0.0, 0.005), "white": (0.005, 0.01)}),
    _spec("fields", "row_stripes", "natural", (256, 1024), "float32",
          {"std": (0.02, 0.04), "smooth_px": (0.5, 1.0), "tail_dof": (0.0, 0.0), "drift": (0.0, 0.0), "white": (0.01, 0.015)}),
    _spec("trains", "gabor_trains", "cells", (256, 256), "uint16", TRAINS_T),
    _spec("trains", "gabor_trains", "camera", (512, 512), "uint12", TRAINS_T),
    _spec("trains", "weak_short", "natural", (256, 256), "float32", WEAK_T),
    _spec("trains", "weak_short", "shapes", (512, 512), "uint16", WEAK_T),
    _spec("trains", "dead_columns", "natural", (64, 64), "float32", {"count": (2.0, 3.0), "white": (0.01, 0.01)}),
    _spec("trains", "dead_columns", "brick", (512, 512), "uint12", {"count": (2.0, 3.0), "white": (0.01, 0.01)}),
    *[_spec("clean", "no_stripes", t, s, sample, {"white": (0.005, 0.015)})
      for t, s, sample in (("shapes", (256, 256), "uint12"), ("natural", (384, 384), "float32"), ("cells", (256, 256), "uint16"),
                           ("camera", (512, 512), "uint8"), ("brick", (512, 512), "uint8"), ("moon", (256, 384), "uint12"),
                           ("grating", (256, 256), "float32"))],
]

HELD_OUT = [
    _spec("fpn", "fixed_pattern", "fine", (128, 128), "uint12", FPN_H),
    _spec("fpn", "fixed_pattern", "fractal", (384, 256), "float32", FPN_H),
    _spec("fpn", "fixed_pattern", "grass", (768, 768), "uint16", FPN_H),
    _spec("fpn", "fixed_pattern", "tissue", (2048, 2048), "uint12", FPN_H),
    _spec("lightsheet", "light_sheet", "sheet_tissue", (256, 256), "uint16", SHEET_H, TISSUE_H, planes=4),
    _spec("lightsheet", "light_sheet", "sheet_cells", (512, 512), "uint16", SHEET_H, CELLS_H, planes=3),
    _spec("lightsheet", "light_sheet", "sheet_cells", (2048, 2048), "uint16", SHEET_H, CELLS_H),
    _spec("sinogram", "algotom_sinogram", "ellipses", (480, 320), "float32",
          _sino(320, "ellipses", ALL_STRIPES_H[:2], (0.12, 0.2))),
    _spec("sinogram", "algotom_sinogram", "line_target", (384, 256), "float32",
          _sino(256, "line_target", ALL_STRIPES_H[2:], (0.12, 0.2))),
    _spec("sinogram", "algotom_sinogram", "ellipses", (768, 512), "float32",
          _sino(512, "ellipses", ALL_STRIPES_H, (0.12, 0.2), (0.25, 0.4))),
    _spec("sinogram", "algotom_sinogram", "line_target", (672, 448), "float32",
          _sino(448, "line_target", [("full", 3, (5, 10), (0.25, 0.4))], (0.12, 0.2))),
    _spec("mixture", "segments_and_sinusoid", "fine", (256, 256), "uint12", MIX_H),
    _spec("mixture", "segments_and_sinusoid", "gravel", (512, 384), "uint8", MIX_H),
    _spec("mixture", "angle_profiles", "fractal", (512, 512), "uint16",
          {"angle_deg": (15.0, 40.0), "separation_deg": (50.0, 80.0), "std": (0.055, 0.08), "ratio": (1.1, 1.5), "white": (0.02, 0.025)}),
    _spec("fields", "detector_striping", "grass", (512, 512), "uint12",
          {"period": (11.0, 16.0), "gain_std": (0.035, 0.06), "offset_std": (0.025, 0.04), "bad_detectors": (1.0, 2.0), "white": (0.01, 0.02)}),
    _spec("fields", "curtaining", "gravel", (512, 512), "uint8", CURTAIN_H),
    _spec("fields", "curtaining", "fine", (384, 512), "uint8", CURTAIN_H),
    _spec("fields", "interlace", "coins", (304, 384), "uint8",
          {"field_offset": (0.055, 0.08), "gain": (0.02, 0.05), "line_jitter": (0.008, 0.015), "white": (0.01, 0.02)}),
    _spec("fields", "row_stripes", "text", (256, 1024), "float32",
          {"std": (0.045, 0.06), "smooth_px": (1.5, 3.0), "tail_dof": (2.0, 2.0), "drift": (0.2, 0.4), "white": (0.02, 0.025)}),
    _spec("trains", "gabor_trains", "fine", (256, 256), "uint16", TRAINS_H),
    _spec("trains", "gabor_trains", "tissue", (512, 512), "uint12", TRAINS_H),
    _spec("trains", "weak_short", "gravel", (256, 256), "float32", WEAK_H),
    _spec("trains", "weak_short", "wood", (512, 512), "uint16", WEAK_H),
    _spec("trains", "dead_columns", "uniform", (64, 64), "float32", {"count": (1.0, 1.0), "white": (0.0, 0.0)}),
    _spec("trains", "dead_columns", "coins", (1024, 1024), "uint16", {"count": (5.0, 8.0), "white": (0.02, 0.02)}),
    *[_spec("clean", "no_stripes", t, s, sample, {"white": white})
      for t, s, sample, white in (("fine", (256, 256), "uint12", (0.0, 0.0)), ("fractal", (384, 384), "float32", (0.02, 0.03)),
                                  ("tissue", (512, 512), "uint16", (0.0, 0.0)), ("grass", (256, 256), "uint8", (0.02, 0.03)),
                                  ("gravel", (384, 512), "uint8", (0.0, 0.0)), ("text", (256, 640), "uint8", (0.02, 0.03)),
                                  ("coins", (512, 512), "uint16", (0.0, 0.0)), ("wood", (384, 384), "uint12", (0.02, 0.03)),
                                  ("weave", (256, 256), "float32", (0.0, 0.0)))],
]


# The second held-out part: every range below lies between or beyond both earlier parts' ranges
# of its generator (check_split() says where one does not).
FPN_2 = {"col_std": (0.025, 0.06), "row_ratio": (0.32, 0.48), "smooth_px": (4.5, 6.0), "gain_std": (0.006, 0.015), "white": (0.021, 0.03)}
SHEET_2 = {"direction": ["top", "bottom", "left"], "fade_px": (130.0, 220.0), "optical_depth": (1.35, 1.7),
           "photons": (150.0, 280.0), "read_noise": (1.0, 1.4), "stripe_std": (0.045, 0.06), "drift_px": (0.05, 0.15),
           "absorbers": (3.0, 5.0)}
CELLS_2, TISSUE_2 = {"nucleus_px": (8.5, 11.0), "density": (0.25, 0.25)}, {"fibre_px": (18.0, 24.0)}
STRIPES_2 = {"partial": ("partial", 2, (7, 12), (0.15, 0.3)), "full": ("full", 2, (7, 10), (0.1, 0.2)),
             "dead": ("dead", 1, (4, 6), (0.12, 0.18)), "fluctuating": ("fluctuating", 2, (6, 9), (0.1, 0.2)),
             "narrow": ("partial", 6, (1, 1), (0.55, 0.75))}
SINO_NOISE_2, BEAM_2 = (0.02, 0.045), (0.205, 0.245)
MIX_2 = {"angle_deg": (-60.0, -42.0), "separation_deg": (82.0, 90.0), "std": (0.035, 0.07), "ratio": (0.2, 0.45), "white": (0.016, 0.019)}
SEGSIN_2 = {"angle_deg": (35.0, 60.0), "separation_deg": (25.0, 55.0), "std": (0.03, 0.06), "length_px": (130.0, 250.0),
            "period_px": (32.0, 60.0), "white": (0.022, 0.03)}
DETECTOR_2 = {"period": (17.0, 24.0), "gain_std": (0.015, 0.04), "offset_std": (0.005, 0.009), "bad_detectors": (3.0, 4.0), "white": (0.021, 0.03)}
CURTAIN_2 = {"per_100_cols": (4.0, 7.0), "amplitude": (0.04, 0.08), "length": (0.32, 0.43), "width_px": (7.5, 12.0),
             "fade": ["linear", "exp"], "white": (0.005, 0.009)}
INTERLACE_2 = {"field_offset": (0.085, 0.12), "gain": (-0.04, -0.01), "line_jitter": (0.0055, 0.0075), "white": (0.021, 0.028)}
ROWS_2 = {"std": (0.062, 0.08), "smooth_px": (1.1, 1.4), "tail_dof": (4.0, 4.0), "drift": (0.05, 0.15), "white": (0.016, 0.019)}
TRAINS_2_SHORT = {"period_px": (4.0, 5.8), "length_px": (20.0, 38.0), "per_1000_px": (72.0, 100.0), "std": (0.035, 0.065),
                  "envelope_periods": (1.25, 1.45), "white": (0.005, 0.009)}
TRAINS_2_LONG = {"period_px": (8.5, 12.0), "length_px": (170.0, 260.0), "per_1000_px": (10.0, 18.0), "std": (0.035, 0.065),
                 "envelope_periods": (2.6, 3.2), "white": (0.016, 0.019)}
WEAK_2 = {"std": (0.026, 0.034), "length_px": (8.0, 15.0), "white": (0.021, 0.028)}

HELD_OUT_2 = [
    _spec("fpn", "fixed_pattern", "astronaut", (128, 128), "uint12", FPN_2),
    _spec("fpn", "fixed_pattern", "coffee", (256, 384), "float32", FPN_2),
    _spec("fpn", "fixed_pattern", "rocket", (768, 512), "uint8", FPN_2),
    _spec("fpn", "fixed_pattern", "retina", (1024, 1024), "uint16", FPN_2),
    _spec("lightsheet", "light_sheet", "sheet_tissue", (320, 320), "uint16", SHEET_2, TISSUE_2, planes=4),
    _spec("lightsheet", "light_sheet", "sheet_cells", (1024, 1024), "uint16", SHEET_2, CELLS_2),
    _spec("lightsheet", "light_sheet", "sheet_tissue", (2048, 2048), "uint16", SHEET_2, TISSUE_2),
    _spec("sinogram", "algotom_sinogram", "disks", (432, 288), "float32", _sino(288, "disks", [STRIPES_2["partial"]], SINO_NOISE_2)),
    _spec("sinogram", "algotom_sinogram", "disks", (528, 352), "float32",
          _sino(352, "disks", [STRIPES_2["full"], STRIPES_2["fluctuating"]], SINO_NOISE_2)),
    _spec("sinogram", "algotom_sinogram", "disks", (624, 416), "float32", _sino(416, "disks", [STRIPES_2["dead"]], SINO_NOISE_2)),
    _spec("sinogram", "algotom_sinogram", "disks", (384, 256), "float32", _sino(256, "disks", [STRIPES_2["narrow"]], SINO_NOISE_2)),
    _spec("sinogram", "algotom_sinogram", "disks", (864, 576), "float32",
          _sino(576, "disks", [STRIPES_2[k] for k in ("partial", "full", "dead", "fluctuating")], SINO_NOISE_2, BEAM_2)),
    _spec("mixture", "angle_profiles", "chelsea", (256, 384), "uint8", MIX_2),
    _spec("mixture", "angle_profiles", "rocket", (640, 640), "uint16", MIX_2),
    _spec("mixture", "segments_and_sinusoid", "clock", (300, 400), "uint8", SEGSIN_2),
    _spec("mixture", "segments_and_sinusoid", "immunohistochemistry", (512, 512), "float32", SEGSIN_2),
    _spec("fields", "detector_striping", "hubble_deep_field", (512, 640), "uint12", DETECTOR_2),
    _spec("fields", "detector_striping", "retina", (768, 768), "uint16", DETECTOR_2),
    _spec("fields", "curtaining", "cell", (512, 512), "uint8", CURTAIN_2),
    _spec("fields", "curtaining", "astronaut", (384, 384), "uint16", CURTAIN_2),
    _spec("fields", "interlace", "chelsea", (288, 384), "uint8", INTERLACE_2),
    _spec("fields", "row_stripes", "page", (192, 768), "float32", ROWS_2),
    _spec("fields", "row_stripes", "coffee", (640, 640), "uint12", ROWS_2),
    _spec("trains", "gabor_trains", "retina", (256, 256), "uint16", TRAINS_2_SHORT),
    _spec("trains", "gabor_trains", "cell", (512, 512), "uint12", TRAINS_2_LONG),
    _spec("trains", "weak_short", "coffee", (256, 256), "float32", WEAK_2),
    _spec("trains", "weak_short", "hubble_deep_field", (512, 512), "uint16", WEAK_2),
    _spec("trains", "dead_columns", "clock", (64, 64), "float32", {"count": (4.0, 4.0), "white": (0.015, 0.015)}),
    _spec("trains", "dead_columns", "immunohistochemistry", (1024, 1024), "uint12", {"count": (10.0, 14.0), "white": (0.005, 0.005)}),
    # white noise between the earlier parts' (theirs 0.5-1.5 % and 0 or 2-3 %)
    *[_spec("clean", "no_stripes", t, s, sample, {"white": (0.016, 0.019)})
      for t, s, sample in (("astronaut", (256, 256), "uint12"), ("chelsea", (384, 384), "float32"), ("coffee", (512, 512), "uint16"),
                           ("rocket", (256, 384), "uint8"), ("hubble_deep_field", (384, 384), "uint12"), ("retina", (512, 512), "uint8"),
                           ("clock", (256, 320), "float32"), ("page", (192, 768), "uint16"))],
]

PART_IMAGES = dict(zip(PARTS, (TUNING, HELD_OUT, HELD_OUT_2)))
PART_TEXTURES = dict(zip(PARTS, (TUNING_TEXTURES, HELD_OUT_TEXTURES, HELD_OUT_2_TEXTURES)))


# ---- the split rule, checked ----


def _ranges_disjoint(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return not set(a) & set(b)
    if isinstance(a, tuple) and isinstance(b, tuple) and all(isinstance(v, (int, float)) for v in a + b):
        return a[1] < b[0] or b[1] < a[0]
    return False


def _some_range_disjoint(p, q):
    # a sinogram's size is the image's, not a parameter of its stripes or content
    return any(_ranges_disjoint(p[k], q[k]) for k in (p.keys() & q.keys()) - {"size"})


def _check_apart(earlier, later, earlier_part, later_part):
    """Rules 2 and 3 for the images of one part against those of one part drawn before it."""
    before, after = PART_LABELS[earlier_part], PART_LABELS[later_part]
    used = {t["content"] for t in earlier}
    for i, h in enumerate(later):
        for t in earlier:
            if t["content"] == h["content"] and not _some_range_disjoint(h["content_params"], t["content_params"]):
                raise ValueError(f"{after} image {i} ({h['content']}): its content is a {before} image's")
            if (t["family"], t["generator"]) == (h["family"], h["generator"]) and not _some_range_disjoint(h["params"], t["params"]):
                raise ValueError(f"{after} image {i} ({h['generator']}): no parameter range apart from the {before} part's")
        if h["content"] in used and not h["content_params"]:
            raise ValueError(f"{after} image {i}: texture {h['content']} is also in the {before} part")
    common = set(PART_TEXTURES[earlier_part]) & set(PART_TEXTURES[later_part])
    if common:
        raise ValueError(f"texture {', '.join(sorted(common))} is in both the {before} and the {after} part")


def check_split(parts=None):
    """The rule at the top of this file, each part against every part drawn before it; raises
    ValueError naming the first image that breaks it. `parts` maps part names, in drawing order,
    to their images (default PART_IMAGES)."""
    parts = PART_IMAGES if parts is None else parts
    names = list(parts)
    for k, later in enumerate(names):
        for earlier in names[:k]:
            _check_apart(parts[earlier], parts[later], earlier, later)
        for i, entry in enumerate(parts[later]):
            if entry["content"] in TEXTURES and entry["content"] not in PART_TEXTURES[later]:
                raise ValueError(f"{PART_LABELS[later]} image {i}: texture {entry['content']} is not one of its part's")


# ---- building ----


def _draw(rng, value):
    if isinstance(value, tuple):
        return float(rng.uniform(*value)) if value[0] != value[1] else float(value[0])
    if isinstance(value, list):
        return str(rng.choice(value))
    return value


def quantise(img, sample):
    dtype, _, _, full = SAMPLES[sample]
    if full is None:
        return img.astype(np.float32)
    return np.clip(np.round(img), 0, full).astype(dtype)


def _textured(entry, rng):
    rows, cols, sample = entry["rows"], entry["cols"], entry["sample"]
    params = {k: _draw(rng, v) for k, v in entry["params"].items()}
    white = params.pop("white")
    clean01 = TEXTURES[entry["content"]](rows, cols, rng)
    noisy01, facts = GENERATORS[entry["generator"]](clean01, rng, **params)
    noise01 = white * rng.standard_normal((rows, cols))
    noisy01 = noisy01 + noise01
    _, low, high, _ = SAMPLES[sample]
    clean, noisy = low + (high - low) * clean01, low + (high - low) * noisy01
    unstriped = low + (high - low) * (clean01 + noise01)
    if facts.get("dead_columns"):
        noisy[:, facts["dead_columns"]] = 0.0
    return [(clean, noisy, unstriped, None, {**params, "white_over_range": white, **facts})]


def _make(entry, rng):
    if entry["generator"] == "light_sheet":
        return light_sheet(rng, entry["rows"], entry["cols"], entry["planes"], entry["content"], entry["content_params"], entry["params"])
    if entry["generator"] == "algotom_sinogram":
        p = entry["params"]
        return algotom_sinogram(rng, p["size"][0], p["phantom"], p["stripes"], p["noise_ratio"], p["beam"])
    return _textured(entry, rng)


def _build_one(job):
    workdir, part, index, entry = job
    start = time.time()
    seed = [SEED, PARTS.index(part), index]
    entries = []
    for clean, noisy, unstriped, mask, facts in _make(entry, np.random.default_rng(seed)):
        name = f"{part}_{index:02d}_{entry['family']}_{entry['generator']}_{entry['content']}_{entry['rows']}x{entry['cols']}"
        stack = {}
        if entry["planes"] > 1:
            stack = {"stack": name, "planes": entry["planes"]}
            name += f"_plane{facts['plane']}"
        # the stripes alone, as the oracle's filter is made from them (none on clean images)
        pattern = None if entry["generator"] == "no_stripes" else (noisy - unstriped).astype(np.float32)
        clean, noisy, unstriped = (quantise(a, entry["sample"]) for a in (clean, noisy, unstriped))
        if clean.shape != (entry["rows"], entry["cols"]):
            raise ValueError(f"{name}: made {clean.shape}, the table says {(entry['rows'], entry['cols'])}")
        tifffile.imwrite(os.path.join(workdir, name + "_clean.tif"), clean)
        tifffile.imwrite(os.path.join(workdir, name + "_noisy.tif"), noisy)
        tifffile.imwrite(os.path.join(workdir, name + "_unstriped.tif"), unstriped)
        files = {"clean": name + "_clean.tif", "noisy": name + "_noisy.tif", "unstriped": name + "_unstriped.tif",
                 "pattern": None}
        if pattern is not None:
            files["pattern"] = name + "_pattern.tif"
            tifffile.imwrite(os.path.join(workdir, files["pattern"]), pattern)
        region = {"kind": "whole"}
        if mask is not None:
            region = {"kind": "tissue", "mask": name + "_mask.tif"}
            tifffile.imwrite(os.path.join(workdir, region["mask"]), mask)
        if facts.get("dead_columns"):
            region["dead_columns"] = facts["dead_columns"]
        entries.append({
            "name": name, "part": part, "family": entry["family"], "generator": entry["generator"],
            "content": entry["content"], "seed": seed, "rows": entry["rows"], "cols": entry["cols"],
            **stack, "sample": entry["sample"], "stripes": STRIPE_KINDS[entry["generator"]], **files,
            "region": region, "facts": _plain(facts),
            "input_psnr": _finite(generalisation_score.psnr(noisy, clean)),
            "input_region_rmse": generalisation_score.region_rmse(noisy, clean, mask),
        })
    return entries, time.time() - start


def _finite(value):
    """JSON has no infinity: a noisy image equal to its clean one gets null."""
    return value if np.isfinite(value) else None


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def build(workdir, jobs):
    check_split()
    os.makedirs(workdir, exist_ok=True)
    work = [(workdir, part, i, entry) for part, entries in PART_IMAGES.items() for i, entry in enumerate(entries)]
    # the largest first, so the pool is not left waiting on one of them at the end
    work.sort(key=lambda w: -w[3]["rows"] * w[3]["cols"] * w[3]["planes"])
    with multiprocessing.Pool(jobs) as pool:
        results = pool.map(_build_one, work, chunksize=1)
    images, seconds = [], {}
    for (_, part, i, entry), (entries, sec) in zip(work, results):
        images.extend(entries)
        seconds[f"{part}_{i:02d}"] = sec
    # by part, then name: "held_out_2_00" would otherwise fall between "held_out_29" and "held_out_30"
    images.sort(key=lambda e: (e["part"], e["name"]))
    with open(os.path.join(workdir, "manifest.json"), "w") as f:
        json.dump({"seed": SEED, "split_rule": " ".join(SPLIT_RULE.split()),
                   "images": images}, f, indent=1)
    return images, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=os.path.join(os.path.dirname(__file__), "..", "out", "studies", "generalisation"))
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    args = ap.parse_args()
    start = time.time()
    images, seconds = build(args.workdir, args.jobs)
    wall = time.time() - start
    print(f"{'image':70s} {'sample':>7s} {'input PSNR':>10s}")
    for e in images:
        psnr = "inf" if e["input_psnr"] is None else f"{e['input_psnr']:.2f}"
        print(f"{e['name']:70s} {e['sample']:>7s} {psnr:>10s}")
    print(f"\n{'part':10s} {'family':11s} {'generator':22s} {'images':>6s} {'mean input PSNR':>15s} {'min':>7s} {'max':>7s}")
    groups = {}
    for e in images:
        groups.setdefault((e["part"], e["family"], e["generator"]), []).append(e["input_psnr"])
    for (part, family, generator), values in sorted(groups.items()):
        finite = [v for v in values if v is not None]
        same = len(values) - len(finite)
        spread = f"{np.mean(finite):15.2f} {min(finite):7.2f} {max(finite):7.2f}" if finite else f"{'':31s}"
        note = f"  (+{same} noisy = clean)" if same else ""
        print(f"{part:10s} {family:11s} {generator:22s} {len(values):6d} {spread}{note}")
    counts = {p: sum(e["part"] == p for e in images) for p in PARTS}
    slowest = max(seconds, key=seconds.get)
    made = ", ".join(f"{counts[p]} {PART_LABELS[p]} images" for p in PARTS)
    print(f"\n{made}, built in {wall:.1f} s "
          f"with {args.jobs} processes (slowest job {slowest}: {seconds[slowest]:.1f} s)")


if __name__ == "__main__":
    main()

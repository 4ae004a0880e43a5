#!/usr/bin/python3
"""The oracle of the natural study: glim handed the filter that generated each image's noise.

A stationary pattern is psi * lambda with lambda white, so its expected periodogram is
|psi^|^2 times a constant: the filter is psi = real inverse DFT of the square root of the
pattern's periodogram, lightly smoothed (psi is real and even, as the periodogram of a real
image is even). It is written as a float32 TIFF whose centre pixel (rows // 2, cols // 2) holds
displacement (0, 0), which is how glim's `file:path=P` places a pattern (filters.h,
fromPattern): numpy's fftshift.

The weights start from the MAP guess alpha = b / sigma^2 (sigma the component's std in units
of the robust range glim divides by; a unit-norm filter makes the noise's variance 1 / alpha)
and are searched per image on a grid of b, generous on purpose.

    /usr/bin/python3 studies/oracle.py

checks by hand that a pattern made with a known line filter gives that filter back, read as
glim reads a file filter (needs the built Python module under build/python).
"""

import hashlib
import os
import sys

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
SMOOTH = 0.5  # std of the Gaussian the periodogram is averaged with, in frequency bins
# b of alpha = b / sigma^2, for the pattern's filter and for the dirac (white noise)
PATTERN_B = (0.1, 0.3, 1.0, 3.0)
DIRAC_B = (0.003, 0.01, 0.03, 0.1)
# The dead columns' full-length line with the absolute-value penalty, alpha = b / sigma: the
# best b spreads over three decades from image to image, so the grid is wider there.
DEADCOLS_B = (0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0)
# Where the reference keeps the white noise (algotom's sinograms: the clean image is noisy), the
# dirac is weighted as for noise of this fraction of the range: it then takes off next to nothing.
WHITE_FLOOR = 1e-3


def robust_range(img):
    """glim's divisor: nearest-rank 99.9th minus 0.1th percentile (restore/intensity.h)."""
    v = np.sort(np.asarray(img, dtype=np.float64).ravel())
    lo, hi = (v[int(round(p * (v.size - 1)))] for p in (0.001, 0.999))
    return hi - lo if hi > lo else 1.0


def pattern_filter(pattern, smooth=SMOOTH):
    """The unit-norm, zero-phase filter whose power spectrum is the pattern's periodogram
    (the mean left out: glim cannot tell it from the image) smoothed by a circular Gaussian of
    `smooth` frequency bins (a lag window on the autocorrelation), centred (0, 0) at [0, 0]."""
    p = np.asarray(pattern, dtype=np.float64)
    rows, cols = p.shape
    power = np.abs(np.fft.fft2(p - p.mean())) ** 2
    if smooth > 0:
        dy = np.fft.fftfreq(rows)[:, None]  # lags over the size: the window's own bins
        dx = np.fft.fftfreq(cols)[None, :]
        window = np.exp(-2.0 * (np.pi * smooth) ** 2 * (dy**2 + dx**2))
        power = np.maximum(np.real(np.fft.fft2(np.fft.ifft2(power) * window)), 0.0)
    psi = np.real(np.fft.ifft2(np.sqrt(power)))
    return psi / np.sqrt(np.sum(psi**2))


def write_filter(path, psi):
    """As glim's file filter reads it: displacement (0, 0) at the centre pixel."""
    tifffile.imwrite(path, np.fft.fftshift(psi).astype(np.float32))


def settings(item, folder):
    """The oracle's grid on one image of the natural set: [(glim options, (b, b_dirac))]."""
    noisy = tifffile.imread(item["noisy"]).astype(np.float64)
    pattern = tifffile.imread(item["pattern"]).astype(np.float64)
    return grid(item["name"], noisy, pattern, item["white_over_range"] * item["span"], item["noise"] == "deadcols", folder)


def grid(name, noisy, pattern, white, dead_columns, folder, pattern_b=PATTERN_B, dirac_b=DIRAC_B,
         deadcols_b=DEADCOLS_B):
    """The oracle's grid on one image: [(glim options, (b, b_dirac))]. `pattern` is the true
    stripe pattern, `white` the std of the white noise in the image's units; `dead_columns`
    asks for the dead columns' line instead of the pattern's filter; the b values are those of
    the grid. The pattern's filter is written into `folder`, its name carrying a hash of its
    bytes so that a cached run never stands for another filter."""
    scale = robust_range(noisy)
    sigma = pattern.std() / scale
    white = max(white / scale, WHITE_FLOOR)
    if dead_columns:
        stripes = [f"line:angle=0,width=0.5,length={4 * noisy.shape[0]},penalty=abs,alpha={b / sigma:.4g}"
                   for b in deadcols_b]
        bs = deadcols_b
    else:
        data = np.fft.fftshift(pattern_filter(pattern)).astype(np.float32)
        path = os.path.join(folder, f"{name}_{hashlib.sha256(data.tobytes()).hexdigest()[:12]}.tif")
        if not os.path.exists(path):
            os.makedirs(folder, exist_ok=True)
            tifffile.imwrite(path, data)
        stripes = [f"file:path={path},alpha={b / sigma**2:.4g}" for b in pattern_b]
        bs = pattern_b
    return [({"builtin": True, "options": ["--filter", f, "--filter", f"dirac:alpha={d / white**2:.4g}"]}, (b, d))
            for f, b in zip(stripes, bs) for d in dirac_b]


def check_line(rows=256, cols=320, angle=30.0, width=2.0, length=24.0, seed=5):
    """A pattern made with glim's line filter should give back nearly that filter. Returns the
    cosine between the two (1 = the same), the file read back through glim's own placement, and
    the cosine with the line one column off, which a misplaced file would match better."""
    sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))
    import tempfile

    import glim.filters

    h = np.asarray(glim.filters.line(rows, cols, angle=angle, width=width, length=length))
    rng = np.random.default_rng(seed)
    pattern = np.real(np.fft.ifft2(np.fft.fft2(h) * np.fft.fft2(rng.standard_normal((rows, cols)))))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "psi.tif")
        write_filter(path, pattern_filter(pattern))
        read = np.asarray(glim.filters.pattern(tifffile.imread(path).astype(np.float64), rows, cols))
    return float(np.sum(read * h)), float(np.sum(read * np.roll(h, 1, axis=1)))


def main():
    same, off = check_line()
    print(f"line filter given back: cosine {same:.3f} (with the line one column off: {off:.3f})")
    return 0 if same > 0.9 else 1


if __name__ == "__main__":
    sys.exit(main())

"""Helpers of the glim package's tests."""

import numpy as np

import glim


def same_bits(a, b):
    """Whether two arrays hold the same values of the same type and shape, floats bit for bit
    (so +0 and -0 differ, and NaN equals a NaN of the same payload)."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind == "f":
        bits = np.dtype(f"u{a.dtype.itemsize}")
        a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
        return np.array_equal(a.view(bits), b.view(bits))
    return np.array_equal(a, b)


def circular_convolution(image, psi):
    return np.real(np.fft.ifft2(np.fft.fft2(image) * np.fft.fft2(psi)))


def striped_scene(rng, rows, columns):
    """A smooth scene with a disc and a block, in about [0, 1], and that scene plus vertical
    stripes (white noise circularly convolved with the default line: glim's own noise model) and
    a little white noise."""
    y, x = np.mgrid[0:rows, 0:columns] / max(rows, columns)
    clean = 0.3 + 0.3 * np.sin(3 * x + 1) * np.cos(2 * y)
    clean[(y - 0.5) ** 2 + (x - 0.4) ** 2 < 0.05] += 0.3
    clean[int(rows * 0.6):int(rows * 0.8), int(columns * 0.1):int(columns * 0.3)] -= 0.2
    stripes = circular_convolution(rng.standard_normal((rows, columns)),
                                   glim.filters.line(rows, columns))
    noisy = clean + 0.05 * stripes / stripes.std() + 0.005 * rng.standard_normal((rows, columns))
    return clean, noisy

"""glim.filters: the filter library's patterns as NumPy arrays, and the stacks glim.solve takes."""

import numpy as np
import pytest

import glim
from support import same_bits

D = glim.DEFAULTS


@pytest.mark.parametrize("make", [
    lambda M, N: glim.filters.dirac(M, N),
    lambda M, N: glim.filters.line(M, N, angle=15, width=2, length=9),
    lambda M, N: glim.filters.gabor(M, N, angle=90, period=6),
    lambda M, N: glim.filters.pattern(np.arange(6.0).reshape(2, 3), M, N),
])
def test_patterns_are_unit_norm_images_of_the_asked_shape(make):
    f = make(12, 17)
    assert f.shape == (12, 17) and f.dtype == np.float64 and f.flags.f_contiguous
    assert abs(np.sum(f * f) - 1.0) < 1e-14


def test_orientation_and_centre():
    # A line at 90 degrees on an N x M image is the transpose of the line at 0 degrees on M x N,
    # up to the rounding of the normalisation, whose sum runs through the pixels in another order.
    np.testing.assert_allclose(glim.filters.line(12, 17, angle=90).T,
                               glim.filters.line(17, 12, angle=0), rtol=1e-14, atol=0)
    # The vertical line is brightest at [0, 0] and spreads along the rows (with wrap-around).
    v = glim.filters.line(32, 20)
    assert v[0, 0] == v.max() and v[5, 0] > v[0, 5] and v[5, 0] == v[-5, 0]
    # The pattern's centre element [h // 2, w // 2] lands on [0, 0].
    p = glim.filters.pattern(np.array([[0.0, 0.0, 0.0], [0.0, 2.0, 1.0]]), 5, 6)
    assert p[0, 0] == 2.0 / np.sqrt(5.0) and p[0, 1] == 1.0 / np.sqrt(5.0)
    assert np.count_nonzero(p) == 2
    unit = np.zeros((3, 4), order="F")
    unit[0, 0] = 1.0
    assert same_bits(glim.filters.dirac(3, 4), unit)


def test_stack_holds_the_described_filters():
    stack, types, alphas = glim.filters.stack(["line:angle=30,length=9", "gabor:penalty=3,alpha=7",
                                               {"kind": "dirac", "penalty": "abs"}], 20, 24)
    assert stack.shape == (20, 24, 3) and stack.flags.f_contiguous
    assert same_bits(stack[:, :, 0], glim.filters.line(20, 24, angle=30, length=9))
    assert same_bits(stack[:, :, 1], glim.filters.gabor(20, 24))
    assert same_bits(stack[:, :, 2], glim.filters.dirac(20, 24))
    assert types.tolist() == [2.0, 3.0, 1.0] and alphas.tolist() == [D["line_alpha"], 7.0,
                                                                      D["dirac_alpha"]]


def test_file_filter_reads_the_pattern_image(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    pattern = np.array([[0.0, 1.0, 0.0], [0.0, 3.0, 0.0], [0.0, 1.0, 0.0]])
    tifffile.imwrite(tmp_path / "p.tif", pattern)
    stack, _, _ = glim.filters.stack(f"file:path={tmp_path / 'p.tif'}", 8, 9)
    assert same_bits(stack[:, :, 0], glim.filters.pattern(pattern, 8, 9))

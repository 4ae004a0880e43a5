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


ALONG = [1.0 / (1.0 + 40.0 * f) for f in [0.0] + [0.5 * 2.0 ** (-(19 - j) / 2) for j in range(1, 20)]]
ACROSS = [2.0 ** -j for j in range(20)]
ANGLED = {
    "line": dict(width=2, length=9),
    "gabor": dict(period=5, width=6, length=11),
    "profile": dict(along=ALONG, across=ACROSS),
}
# An angle as written, the angle read (fmod(angle, 180), exact) and another angle of the same
# filter: huge ones (6e307 degrees is infinite in radians; a profile there once crashed the
# interpreter), half and full turns, -0.
ANGLES = [
    (6e307, 92.0, 92), (-6e307, -92.0, 88), (1.7976931348623157e308, 128.0, -52),
    (-1.7976931348623157e308, -128.0, 52), (1e300, 0.0, 0), (180, 0.0, 0), (-180, 0.0, 0),
    (-0.0, 0.0, 0), (360, 0.0, 0), (370.25, 10.25, 10.25), (-349.75, -169.75, 10.25),
    (190, 10.0, 10), (-170, -170.0, 10), (225, 45.0, 45), (-135, -135.0, 45),
]


@pytest.mark.parametrize("kind", ANGLED)
@pytest.mark.parametrize("angle, read, same", ANGLES)
def test_every_finite_angle_reads_modulo_a_half_turn(kind, angle, read, same):
    text = glim.filter_spec(kind, angle=angle, **ANGLED[kind])
    parsed = glim.parse_filter(text)["angle"]
    assert parsed == read and np.signbit(parsed) == (read < 0)
    f = glim.filters.stack(text, 18, 23)[0]
    assert same_bits(f, glim.filters.stack(glim.filter_spec(kind, angle=same, **ANGLED[kind]),
                                           18, 23)[0])
    if kind != "profile":  # the pattern functions take the angle as written
        make = getattr(glim.filters, kind)
        assert same_bits(f[:, :, 0], make(18, 23, angle=angle, **ANGLED[kind]))


@pytest.mark.parametrize("kind", ANGLED)
def test_a_huge_angle_restores_as_its_remainder(kind):
    image = np.random.default_rng(5).random((24, 20))
    huge = glim.destripe(image, glim.filter_spec(kind, angle=6e307, **ANGLED[kind]))
    assert same_bits(huge, glim.destripe(image, glim.filter_spec(kind, angle=92,
                                                                 **ANGLED[kind])))


@pytest.mark.parametrize("kind", ANGLED)
@pytest.mark.parametrize("angle", ["nan", "inf", "-inf", "1e309"])
def test_non_finite_angles_are_refused(kind, angle):
    text = f"{glim.filter_spec(kind, **ANGLED[kind])},angle={angle}"
    with pytest.raises(ValueError, match=f"filter '.*': angle={angle} is not a finite number"):
        glim.filters.stack(text, 8, 8)
    with pytest.raises(ValueError, match=f"angle={angle} is not a finite number"):
        glim.destripe(np.ones((8, 8)), text)
    if kind != "profile":
        with pytest.raises(ValueError, match="angle must be finite; it is"):
            getattr(glim.filters, kind)(8, 8, angle=float(angle), **ANGLED[kind])

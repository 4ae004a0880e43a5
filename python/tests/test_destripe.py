"""glim.destripe: the glim tool's restoration of a 2-D image, and of a stack slice by slice."""

import numpy as np
import pytest

import glim
import glim.dask
from support import same_bits, striped_scene

D = glim.DEFAULTS


def rms(a):
    return float(np.sqrt(np.mean(np.square(a))))


def robust_range(image):
    """The 99.9th minus the 0.1th percentile by nearest rank (ranks rounded half up, as
    std::round does for these non-negative ranks), 1 when not positive."""
    v = np.sort(image[np.isfinite(image)], axis=None)
    last = v.size - 1
    r = v[int(np.floor(0.999 * last + 0.5))] - v[int(np.floor(0.001 * last + 0.5))]
    return r if r > 0 else 1.0


def to_sample(values, dtype):
    """Round half away from zero, then clip to the integer type's range."""
    a = np.abs(values)
    whole = np.floor(a)
    rounded = np.copysign(np.where(a - whole >= 0.5, whole + 1, whole), values)
    info = np.iinfo(dtype)
    return np.clip(rounded, info.min, info.max).astype(dtype)


@pytest.mark.parametrize("dtype, peak", [(np.float64, 1.0), (np.uint16, 4000.0), (np.uint8, 200.0)])
def test_reduces_stripes(rng, dtype, peak):
    clean, noisy = striped_scene(rng, 96, 80)
    image = noisy * peak
    if dtype != np.float64:
        image = np.clip(np.round(image), 0, np.iinfo(dtype).max).astype(dtype)
    restored = glim.destripe(image, "default")
    assert restored.dtype == dtype and restored.shape == image.shape
    before = rms(image / peak - clean)
    after = rms(restored / peak - clean)
    # The defaults take out about 40 % of this noise (short streaks and a little white noise).
    assert after < 0.75 * before


def test_is_the_solve_on_the_image_divided_by_its_robust_range(striped):
    _, noisy = striped
    s = robust_range(noisy)
    # glim.solve is the scheme on the fields.
    restored, info = glim.destripe(noisy, "default", return_info=True, method="primal-dual")
    stack, types, alphas = glim.filters.stack(None, *noisy.shape)
    r = glim.solve(noisy / s, D["epsilon"], types, stack, alphas, D["max_iterations"],
                   D["precision"], D["bound"])
    assert info.scale == s == glim.robust_range(noisy)
    assert same_bits(restored, r.restored * s)
    assert info.last_iteration == r.last_iteration
    # The evaluated entries of the full histories, and only those.
    assert np.array_equal(info.iterations, np.arange(0, r.last_iteration + 1, 10))
    for kept, full in ((info.gap_history, r.gap_history), (info.primal_history, r.primal_history),
                       (info.dual_history, r.dual_history)):
        assert same_bits(kept, full[info.iterations])


def test_weights_are_independent_of_the_intensity_scale(striped):
    # Scaling by a power of two scales the robust range exactly, so the solve sees the same image.
    _, noisy = striped
    base = glim.destripe(noisy, "default")
    assert same_bits(glim.destripe(noisy * 1024.0, "default"), base * 1024.0)
    # A fixed scale replaces the robust range.
    stack, types, alphas = glim.filters.stack(None, *noisy.shape)
    r = glim.solve(noisy / 0.25, D["epsilon"], types, stack, alphas, D["max_iterations"],
                   D["precision"], D["bound"])
    assert same_bits(glim.destripe(noisy, "default", scale=0.25, method="primal-dual"),
                     r.restored * 0.25)


@pytest.mark.parametrize("method, filters, bound, ran, fell_back", [
    ("auto", None, D["bound"], "fourier", False),
    ("auto", ["line", "dirac:penalty=1"], D["bound"], "primal-dual", False),
    # An absolute penalty on a full-length line: its vector in the image alone.
    ("auto", ["line:length=inf,alpha=0.05,penalty=1", "dirac"], D["bound"], "fourier", False),
    ("fourier", ["line:angle=90,length=inf,alpha=0.05,penalty=1", "dirac"], D["bound"], "fourier",
     False),
    ("fourier", None, D["bound"], "fourier", False),
    ("primal-dual", None, D["bound"], "primal-dual", False),
    ("auto", None, 1e-6, "primal-dual", True),  # the fields exceed the bound
])
def test_the_info_says_which_method_solved_the_image(striped, method, filters, bound, ran,
                                                     fell_back):
    _, noisy = striped
    restored, info = glim.destripe(noisy, filters, method=method, bound=bound, return_info=True)
    assert (info.method, info.fell_back) == (ran, fell_back)
    assert info.console.startswith("image: the fields exceed the bound (") == fell_back
    if ran == "primal-dual":
        assert same_bits(restored, glim.destripe(noisy, filters, method="primal-dual",
                                                 bound=bound))


def test_the_arithmetic_reaches_the_solve_in_the_image_alone(striped):
    # Single and double are two restorations (two cached plans) of one minimiser; the scheme on
    # the fields is double whatever the arithmetic.
    _, noisy = striped
    noisy = noisy.astype(np.float64)
    single = glim.destripe(noisy, "default", arithmetic="single", precision=1e-6,
                           max_iterations=2000)
    double = glim.destripe(noisy, "default", arithmetic="double", precision=1e-6,
                           max_iterations=2000)
    assert not same_bits(single, double)
    assert rms(single - double) < 1e-3 * rms(double - noisy)
    assert same_bits(glim.destripe(noisy, "default", method="primal-dual", arithmetic="single"),
                     glim.destripe(noisy, "default", method="primal-dual", arithmetic="double"))


@pytest.mark.parametrize("method", ["fourier", "primal-dual"])
def test_keep_white_noise_leaves_the_dirac_component_in(striped, method):
    """Off by default; on, the output keeps the white noise the default one takes out (it gains
    the high frequencies back), the info counts the dirac kept, and filters without a dirac
    restore the same bytes. A stack, a Dask array and a loop over its slices agree."""
    _, noisy = striped
    noisy = noisy.astype(np.float64)
    assert D["keep_white_noise"] is False
    options = dict(method=method, max_iterations=200, return_info=True)
    whole, info = glim.destripe(noisy, "default", **options)
    kept, kept_info = glim.destripe(noisy, "default", keep_white_noise=True, **options)
    assert (info.white_noise_kept, kept_info.white_noise_kept) == (0, 1)

    def roughness(image):
        return rms(np.diff(image, axis=0))

    assert not same_bits(kept, whole)
    assert roughness(kept) > roughness(whole)
    assert rms(kept - whole) < rms(noisy - whole)
    lines, lines_info = glim.destripe(noisy, "line", keep_white_noise=True, **options)
    assert same_bits(lines, glim.destripe(noisy, "line", method=method, max_iterations=200))
    assert lines_info.white_noise_kept == 0

    stack = np.stack([noisy, noisy[::-1]])
    by_stack = glim.destripe(stack, "default", method=method, max_iterations=200,
                             keep_white_noise=True)
    assert same_bits(by_stack[0], kept)
    assert same_bits(glim.dask.destripe(stack, "default", method=method, max_iterations=200,
                                        keep_white_noise=True).compute(scheduler="sync"),
                     by_stack)
    with pytest.raises(TypeError, match="keep_white_noise must be True or False; it is int"):
        glim.destripe(noisy, keep_white_noise=1)


def test_values_near_the_largest_double_restore_as_their_scaled_down_copy(striped):
    # Within +-1.9 * 2^1023 the robust range exceeds the largest double and stands at it; the
    # copy 2^1023 times smaller, divided by that scale over 2^1023, is the same solve.
    _, noisy = striped
    small = (noisy - noisy.mean()) * (1.9 / np.abs(noisy - noisy.mean()).max())
    huge = np.ldexp(small, 1023)
    largest = np.finfo(np.float64).max
    with np.errstate(over="ignore"):
        assert np.isinf(robust_range(huge))
    assert glim.robust_range(huge) == largest
    restored, info = glim.destripe(huge, "default", return_info=True)
    expected = glim.destripe(small, "default", scale=np.ldexp(largest, -1023))
    assert info.scale == largest and np.isfinite(restored).all()
    assert same_bits(restored, np.ldexp(expected, 1023))


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int16", "uint32", "int32",
                                   "float32", "float64"])
def test_returns_the_inputs_type(rng, dtype):
    _, noisy = striped_scene(rng, 40, 36)
    kind = np.dtype(dtype)
    span = 100.0 if kind.kind == "f" else min(np.iinfo(kind).max, 60000) * 0.8
    image = (np.clip(noisy, 0, 1) * span).astype(kind)
    restored = glim.destripe(image, "default")
    # The same solve: the input converts exactly.
    exact = glim.destripe(image.astype(np.float64), "default")
    assert restored.dtype == kind and restored.shape == image.shape
    expected = exact.astype(kind) if kind.kind == "f" else to_sample(exact, kind)
    assert same_bits(restored, expected)


def test_integer_output_is_rounded_and_clipped(striped):
    _, noisy = striped
    image = noisy * 600.0 - 150.0  # well outside 0..255
    exact = glim.destripe(image, "default")
    restored = glim.destripe(image, "default", dtype=np.uint8)
    assert (exact < 0).any() and (exact > 255).any()
    assert same_bits(restored, to_sample(exact, np.uint8))


def test_descriptions_as_strings_dicts_and_keywords_agree(striped):
    _, noisy = striped
    as_text = glim.destripe(noisy, ["line:angle=20,length=40,alpha=10", "dirac:penalty=abs"],
                            max_iterations=50)
    as_dicts = glim.destripe(noisy, [{"kind": "line", "angle": 20, "length": 40.0, "alpha": 10},
                                     {"kind": "dirac", "penalty": 1}], max_iterations=50)
    as_keywords = glim.destripe(
        noisy, [glim.filter_spec("line", angle=20, length=40, alpha=10),
                glim.filter_spec("dirac", penalty="abs")], max_iterations=50)
    assert same_bits(as_text, as_dicts) and same_bits(as_text, as_keywords)
    assert not same_bits(as_text, glim.destripe(noisy, "default", max_iterations=50))


def test_the_default_set_is_the_tools(striped):
    _, noisy = striped
    lines = [glim.parse_filter(f"line:width={w},length={l},alpha={a}") for w, l, a in D["lines"]]
    assert len(lines) >= 1
    assert glim.default_filters() == lines + [glim.parse_filter("dirac")]
    assert glim.parse_filter("line") == {"kind": "line", "angle": 0.0, "width": D["line_width"],
                                         "length": D["line_length"], "alpha": D["line_alpha"],
                                         "penalty": 2}
    texts = [f"line:width={w},length={l},alpha={a}" for w, l, a in D["lines"]] + ["dirac"]
    assert same_bits(glim.destripe(noisy, "default"), glim.destripe(noisy, texts))


@pytest.mark.parametrize("filters", ["auto", "default"])
def test_a_stack_is_a_loop_over_its_slices(rng, filters):
    stack = np.stack([striped_scene(rng, 24, 20)[1] * (1 + k) for k in range(4)]).reshape(
        2, 2, 24, 20)
    restored, infos = glim.destripe(stack, filters, max_iterations=30, return_info=True)
    assert restored.shape == stack.shape and len(infos) == 4
    for info, index in zip(infos, np.ndindex(2, 2)):
        alone, expected = glim.destripe(stack[index], filters, max_iterations=30,
                                        return_info=True)
        assert same_bits(restored[index], alone)
        assert info.scale == expected.scale and info.model == expected.model
    assert len({info.scale for info in infos}) == 4  # each slice scaled on its own

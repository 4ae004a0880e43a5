"""The arrays NumPy users pass: other byte orders, views, read-only, Fortran order, broadcasts,
memory maps and other subclasses. Each is read as the plain native copy of its values (the same
bits out), or refused with a message that says why."""

import numpy as np
import pytest

import glim
from glim import _core
from support import same_bits, striped_scene

ROWS, COLUMNS = 24, 20
FILTERS = ["line:length=12", "dirac"]


def levels():
    _, noisy = striped_scene(np.random.default_rng(5), ROWS, COLUMNS)
    return np.round(noisy * 3000.0).astype(np.uint16)


def unaligned(values):
    """`values` in a Fortran-ordered float64 array one byte off 8-byte alignment."""
    raw = np.zeros(values.size * 8 + 1, np.uint8)
    a = np.frombuffer(raw.data, np.float64, values.size, offset=1).reshape(values.shape, order="F")
    a[...] = values
    assert not a.flags.aligned and a.flags.f_contiguous
    return a


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def memory_map(a, folder):
    m = np.memmap(folder / "image.raw", dtype=a.dtype, mode="w+", shape=a.shape)
    m[...] = a
    return m


# name: the flavour made from a plain C-ordered native array (and a temporary folder).
FLAVOURS = {
    "big-endian": lambda a, _: a.astype(a.dtype.newbyteorder(">")),
    "little-endian": lambda a, _: a.astype(a.dtype.newbyteorder("<")),
    "strided view": lambda a, _: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed view": lambda a, _: a[::-1, ::-1].copy()[::-1, ::-1],
    "read-only": lambda a, _: read_only(a),
    "Fortran order": lambda a, _: np.asfortranarray(a),
    "broadcast row": lambda a, _: np.broadcast_to(a[:1], a.shape),
    "memory map": memory_map,
    "matrix": lambda a, _: np.asmatrix(a),
    "masked, nothing masked": lambda a, _: np.ma.masked_array(a, mask=False),
    "unaligned": lambda a, _: unaligned(a.astype(np.float64)),
}


def plain(a):
    """The values of `a` in a plain C-ordered ndarray of native byte order."""
    a = np.asarray(a)
    return np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("base_type", [np.uint16, np.float64, np.float32])
@pytest.mark.parametrize("flavour", FLAVOURS)
def test_destripe_and_solve_read_each_flavour_as_its_values(tmp_path, flavour, base_type):
    a = FLAVOURS[flavour](levels().astype(base_type), tmp_path)
    expected = glim.destripe(plain(a), FILTERS, max_iterations=30)
    restored = glim.destripe(a, FILTERS, max_iterations=30)
    # The default output type is the input's in native byte order.
    assert restored.dtype == plain(a).dtype and restored.dtype.isnative
    assert same_bits(restored, expected)

    stack, types, alphas = glim.filters.stack(FILTERS, ROWS, COLUMNS)
    problem = (0.004, types, stack, alphas, 30, 1e-3, 1.0)
    assert same_bits(glim.solve(a, *problem).restored, glim.solve(plain(a), *problem).restored)
    assert glim.robust_range(a) == glim.robust_range(plain(a))


@pytest.mark.parametrize("flavour", ["big-endian", "read-only", "memory map", "broadcast row"])
def test_dask_reads_each_flavour_as_its_values(tmp_path, flavour):
    da = pytest.importorskip("dask.array")
    import glim.dask

    stack = np.stack([levels(), levels()[::-1]])
    a = FLAVOURS[flavour](stack, tmp_path)
    lazy = glim.dask.destripe(da.from_array(a, chunks=(1, ROWS, COLUMNS)), FILTERS,
                              max_iterations=30)
    assert lazy.dtype == np.uint16
    expected = [glim.destripe(s, FILTERS, max_iterations=30) for s in plain(a)]
    assert same_bits(lazy.compute(scheduler="sync"), np.stack(expected))


@pytest.mark.parametrize("requested", [">u2", "<u2", ">f4", "=f8"])
def test_an_output_dtype_asked_for_is_given_byte_order_included(requested):
    image = levels()
    restored = glim.destripe(image, FILTERS, max_iterations=30, dtype=requested)
    native = glim.destripe(image, FILTERS, max_iterations=30,
                           dtype=np.dtype(requested).newbyteorder("="))
    assert restored.dtype == np.dtype(requested)
    assert same_bits(plain(restored), native)


def test_masked_elements_are_refused_not_ignored():
    image = levels()
    masked = np.ma.masked_array(image, mask=image > np.median(image))
    stack, types, alphas = glim.filters.stack(FILTERS, ROWS, COLUMNS)
    calls = [
        lambda: glim.destripe(masked, FILTERS),
        lambda: glim.solve(masked, 0.004, types, stack, alphas, 30, 1e-3, 1.0),
        lambda: glim.robust_range(masked),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=r"masked array with masked elements.*filled"):
            call()


@pytest.mark.parametrize("array, message", [
    (unaligned(np.arange(6.0)), "values must be aligned to 8 bytes"),
    (np.arange(6.0).astype(">f8"), "values must be a float64 array in native byte order; it is >f8"),
])
def test_the_compiled_part_refuses_what_it_cannot_read_in_place(array, message):
    with pytest.raises((TypeError, ValueError), match=message):
        _core.robust_range(array)

"""Missing data in glim.destripe and glim.dask.destripe: mask=, nodata= and NaN pixels come back
as they were, take no part in the restoration of the rest, and bad masks or values are refused."""

import numpy as np
import pytest

import glim
from glim import _core
from support import same_bits, striped_scene

HOLE = (slice(10, 22), slice(14, 30))


def scene(dtype, hole_value=None, rows=40, columns=48, seed=3):
    """A striped scene in the range of `dtype` (about 0 .. 3000, offset to negatives for signed
    integers), with `hole_value` written into HOLE when given."""
    _, noisy = striped_scene(np.random.default_rng(seed), rows, columns)
    image = noisy * 3000.0 - (1000.0 if np.dtype(dtype).kind == "i" else 0.0)
    image = np.round(image) if np.dtype(dtype).kind in "iu" else image
    image = image.astype(dtype)
    if hole_value is not None:
        image[HOLE] = hole_value
    return image


def hole_mask(shape, dtype=bool):
    mask = np.ones(shape, dtype=dtype)
    mask[HOLE] = 0
    return mask


# How the hole is marked: the image's dtype, the filters, the value in the hole, and the keyword
# arguments that mark it.
MARKED = [
    ("mask, uint16, fixed filters", np.uint16, "default", 7, dict(mask=hole_mask((40, 48)))),
    ("numeric mask, float32, auto", np.float32, "auto", -1e30,
     dict(mask=hole_mask((40, 48), np.float64) * 0.5)),
    ("nodata, int16, fixed filters", np.int16, "default", -9999, dict(nodata=-9999)),
    ("nodata, float64, auto", np.float64, "auto", -9999.0, dict(nodata=-9999.0)),
    ("nodata a float32 rounds, fixed filters", np.float32, "default", np.float32(0.1),
     dict(nodata=0.1)),
    ("NaN, float32, auto", np.float32, "auto", np.nan, {}),
    ("NaN, float64, fixed filters", np.float64, "default", np.nan, {}),
]


@pytest.mark.parametrize("dtype, filters, value, marked", [c[1:] for c in MARKED],
                         ids=[c[0] for c in MARKED])
def test_missing_pixels_come_back_and_the_rest_is_restored(dtype, filters, value, marked):
    image = scene(dtype, value)
    before = image.copy()
    restored = glim.destripe(image, filters, max_iterations=40, **marked)
    assert same_bits(image, before)
    assert same_bits(restored[HOLE], image[HOLE])
    data = hole_mask(image.shape)
    assert np.all(np.isfinite(restored[data]))
    assert np.any(restored[data] != image[data])
    # What lies under a mask or a NaN does not reach the data pixels.
    if "nodata" not in marked:
        other = scene(dtype, 0 if np.isnan(value) else value // 2 + 1)
        if np.isnan(value):
            other[HOLE] = np.nan
        else:
            other[HOLE] = np.arange(other[HOLE].size).reshape(other[HOLE].shape)
        again = glim.destripe(other, filters, max_iterations=40, **marked)
        assert same_bits(again[data], restored[data])


def test_the_model_leaves_the_missing_pixels_out():
    image, wild = scene(np.float64), scene(np.float64, 1e6)
    mask = hole_mask(image.shape)
    assert glim.estimate_model(wild, mask=mask) == glim.estimate_model(image, mask=mask)
    assert glim.estimate_model(wild, nodata=1e6) == glim.estimate_model(image, mask=mask)
    assert glim.estimate_model(wild) != glim.estimate_model(image, mask=mask)


REFUSED = [
    (dict(mask=np.ones((40, 47), bool)), ValueError,
     r"mask must have the image's shape \(40, 48\); it has shape \(40, 47\)"),
    (dict(mask=np.ones((40, 48), np.complex64)), TypeError, "mask must hold booleans or real"),
    (dict(nodata=1.5), ValueError, "nodata 1.5 is not a value of the image's uint16 samples"),
    (dict(nodata=70000), ValueError, "nodata 70000 is not a value of the image's uint16 samples"),
    (dict(nodata=-1), ValueError, "nodata -1 is not a value of the image's uint16 samples"),
    (dict(nodata=np.inf), ValueError, "nodata inf is not a value of the image's uint16 samples"),
    (dict(nodata="-9999"), TypeError, "nodata must be a real number"),
]


@pytest.mark.parametrize("kwargs, error, says", REFUSED)
def test_bad_masks_and_nodata_values_are_refused(kwargs, error, says):
    with pytest.raises(error, match=says):
        glim.destripe(scene(np.uint16), "default", max_iterations=10, **kwargs)


da = pytest.importorskip("dask.array")
import glim.dask  # noqa: E402


def test_dask_masks_match_destripe():
    stack = np.stack([scene(np.uint16, seed=s) for s in (1, 2, 3)])
    flat = hole_mask(stack.shape[1:])
    each = np.stack([flat, np.roll(flat, 5, axis=1), np.ones_like(flat)])
    source = da.from_array(stack, chunks=(2, 20, 48))
    kwargs = dict(filters="default", max_iterations=30)
    for masks in (np.broadcast_to(flat, stack.shape), each):
        expected = np.stack([glim.destripe(stack[k], mask=masks[k], **kwargs) for k in range(3)])
        for mask in (masks, da.from_array(masks, chunks=(1, 40, 48))):
            assert same_bits(glim.dask.destripe(source, mask=mask, **kwargs).compute(), expected)
    # A slice's mask for every slice is the full-shape mask that repeats it, pooled models too.
    pooled = dict(model_slices=2, max_iterations=30)
    broadcast = glim.dask.destripe(source, mask=flat, **pooled).compute()
    full = glim.dask.destripe(source, mask=np.broadcast_to(flat, stack.shape), **pooled).compute()
    assert same_bits(broadcast, full)
    assert same_bits(broadcast[:, ~flat], stack[:, ~flat])
    wild = stack.copy()
    wild[:, ~flat] = 60000
    assert same_bits(glim.dask.destripe(wild, mask=flat, **pooled).compute()[:, flat],
                     broadcast[:, flat])
    nodata = stack.copy()
    nodata[:, ~flat] = 0
    assert same_bits(glim.dask.destripe(nodata, nodata=0, **kwargs).compute(),
                     np.stack([glim.destripe(s, nodata=0, **kwargs) for s in nodata]))


def test_dask_refuses_a_mask_of_another_shape():
    with pytest.raises(ValueError, match=r"mask must have the slices' shape \(40, 48\) or the "
                                         r"array's shape \(2, 40, 48\); it has shape \(2, 40\)"):
        glim.dask.destripe(np.zeros((2, 40, 48), np.uint16), mask=np.ones((2, 40)))


@pytest.mark.parametrize("filters", ["auto", "default"])
def test_a_stacks_mask_is_one_slices_for_all_or_one_per_slice(filters):
    stack = np.stack([scene(np.float32, seed=s) for s in range(3)])
    one = hole_mask((40, 48))
    each = np.stack([one, np.ones_like(one), one[::-1]])
    for mask, masks in [(one, [one] * 3), (each, list(each))]:
        restored = glim.destripe(stack, filters, max_iterations=30, mask=mask)
        for k in range(3):
            alone = glim.destripe(stack[k], filters, max_iterations=30, mask=masks[k])
            assert same_bits(restored[k], alone)
    with pytest.raises(ValueError, match=r"\(40, 48\) or the stack's \(3, 40, 48\)"):
        glim.destripe(stack, filters, mask=one[:, :47])


def test_a_prepared_slice_restores_as_the_slice_and_keeps_its_mask():
    """Under auto a slice is prepared once (_core.PreparedSlice: its missing data, their fill,
    its scale) for its model and its solve: through a plan it restores to the tuple the plan
    gives for the slice itself, at the same scale; a mask changed after the preparation, which
    prepared again restores otherwise, changes nothing."""
    image = scene(np.uint16, 7)
    valid = np.asfortranarray(hole_mask(image.shape, np.uint8))
    values = np.asfortranarray(image, dtype=np.float64)
    prepared = _core.PreparedSlice(values, 0.0, valid, None)
    model = _core.prepared_model(prepared)
    assert model and model == glim.estimate_model(image, mask=hole_mask(image.shape))
    plan = _core.RestorePlan(*_core.filter_stack(model, *image.shape), "fast", 1)
    settings = (glim.DEFAULTS["epsilon"], 40, glim.DEFAULTS["precision"], glim.DEFAULTS["bound"])
    alone = plan.restore(values, *settings, 0.0, "uint16", valid, None)
    valid[:] = 1
    again = plan.restore_prepared(prepared, *settings, "uint16")
    assert same_bits(again[0], alone[0])
    assert again[1] == alone[1] == prepared.scale
    assert [list(a) for a in again[2:6]] == [list(a) for a in alone[2:6]]
    cleared = plan.restore(values, *settings, 0.0, "uint16", valid, None)
    assert not same_bits(cleared[0], alone[0])

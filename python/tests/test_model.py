"""Filters "auto", the default: each image restored with its own noise model."""

import dask.array as da
import numpy as np
import pytest

import glim
import glim.dask
from glim import _core
from support import same_bits, striped_scene

FEW = dict(max_iterations=30)


def stripes(rng, count=1, dtype=np.uint16):
    return np.stack([np.clip(striped_scene(rng, 40, 36)[1] * 3000.0, 0, None).astype(dtype)
                     for _ in range(count)])


def test_auto_is_the_default_and_restores_as_its_model(rng):
    assert glim.DEFAULTS["filters"] == "auto"
    image = stripes(rng)[0]
    model = glim.estimate_model(image)
    assert all(isinstance(glim.parse_filter(d), dict) for d in model)
    by_default, info = glim.destripe(image, return_info=True, **FEW)
    assert info.model == model
    assert same_bits(by_default, glim.destripe(image, "auto", **FEW))
    assert same_bits(by_default, glim.destripe(image, model, **FEW))
    assert glim.destripe(image, "default", return_info=True, **FEW)[1].model is None
    # The scale divides the image before the estimate, as it does before the solve.
    assert glim.estimate_model(image, 500.0) == _core.estimate_model(
        image.astype(np.float64, order="F"), 500.0)


@pytest.mark.parametrize("call", [
    lambda image: glim.destripe(image, ["auto", "dirac"]),
    lambda image: glim.dask.destripe(image[np.newaxis], ["dirac", "auto"]),
])
def test_auto_stands_alone(rng, call):
    with pytest.raises(ValueError, match="filters 'auto' estimates every filter; it cannot be "
                                         "combined with other filters"):
        call(stripes(rng)[0])


@pytest.mark.parametrize("dtype, requested", [(np.uint16, None), (np.float32, None),
                                              (np.uint16, np.float64)])
def test_an_empty_model_returns_the_image(rng, monkeypatch, dtype, requested):
    image = stripes(rng, dtype=dtype)[0]
    monkeypatch.setattr(_core, "prepared_model", lambda prepared: [])
    restored, info = glim.destripe(image, return_info=True, dtype=requested, **FEW)
    assert restored.tobytes() == image.astype(requested or dtype).tobytes()
    assert (info.model, info.method, info.last_iteration) == ([], "none", 0)


def test_pooled_models_do_not_depend_on_the_chunks(rng):
    stack = stripes(rng, 5)
    models = [_core.estimate_pooled_model([s.astype(np.float64, order="F") for s in stack[b:b + 2]],
                                          0.0) for b in (0, 2, 4)]
    expected = np.stack([glim.destripe(s, models[k // 2], **FEW) for k, s in enumerate(stack)])
    for chunk in (1, 3):
        lazy = glim.dask.destripe(da.from_array(stack, chunks=(1, 40, 36)), model_slices=2,
                                  slices_per_chunk=chunk, **FEW)
        assert lazy.chunks[0][0] % 2 == 0
        assert same_bits(lazy.compute(scheduler="threads"), expected)
    with pytest.raises(ValueError, match="model_slices"):
        glim.dask.destripe(stack, model_slices=0)
    with pytest.raises(ValueError, match=r"\(Z, Y, X\) stack"):
        glim.dask.destripe(stack[np.newaxis], model_slices=2)


def test_a_models_descriptions_read_back_as_dicts_and_as_text(rng):
    texts = glim.estimate_model(striped_scene(rng, 128, 96)[1] * 3000.0)
    assert any(t.startswith("profile:") for t in texts)
    for text in texts:
        described = glim.parse_filter(text)
        assert glim.parse_filter(described) == described
        assert glim.parse_filter(glim.filter_spec(**described)) == described

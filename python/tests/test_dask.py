"""glim.dask.destripe: lazy, slice by slice, the same as a loop of glim.destripe."""

import importlib.util
import os
import pathlib

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import glim  # noqa: E402
import glim.dask  # noqa: E402
from support import same_bits, striped_scene  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "destripe_stack.py"


def stack_of(rng, leading, rows, columns, dtype=np.uint16):
    slices = [striped_scene(rng, rows, columns)[1] for _ in range(int(np.prod(leading)))]
    stack = np.clip(np.stack(slices) * 3000.0, 0, None).astype(dtype)
    return stack.reshape(*leading, rows, columns)


def loop(stack, **kwargs):
    out = np.empty(stack.shape, dtype=kwargs.get("dtype") or stack.dtype)
    for index in np.ndindex(stack.shape[:-2]):
        out[index] = glim.destripe(stack[index], **{"filters": "default", **kwargs})
    return out


def test_matches_a_loop_over_slices_on_threads(rng):
    stack = stack_of(rng, (2, 3), 40, 36)
    # Chunks that cut the slices: the call rechunks to whole slices, two per chunk here.
    source = da.from_array(stack, chunks=(1, 2, 20, 36))
    lazy = glim.dask.destripe(source, ["line:length=20", "dirac"], max_iterations=60,
                              slices_per_chunk=2)
    assert lazy.shape == stack.shape and lazy.dtype == stack.dtype
    assert lazy.chunks[:2] == ((2,), (2, 1)) and lazy.chunks[2:] == ((40,), (36,))
    expected = loop(stack, filters=["line:length=20", "dirac"], max_iterations=60)
    assert same_bits(lazy.compute(scheduler="threads"), expected)
    as_float = glim.dask.destripe(source, "default", max_iterations=30, dtype=np.float32)
    assert same_bits(as_float.compute(scheduler="sync"),
                     loop(stack, max_iterations=30, dtype=np.float32))


def test_is_lazy(rng):
    stack = stack_of(rng, (3,), 24, 20)
    reads = []

    def read(block):
        reads.append(block.shape)
        return block

    source = da.from_array(stack, chunks=(1, 24, 20)).map_blocks(
        read, meta=np.empty((0, 0, 0), stack.dtype))
    lazy = glim.dask.destripe(source, "default", max_iterations=20)
    assert reads == []
    lazy.compute(scheduler="sync")
    assert len(reads) == 3


@pytest.mark.parametrize("array, kwargs, error, fragment", [
    (np.zeros(5), {}, ValueError, "(..., Y, X)"),
    (np.zeros((2, 0, 4)), {}, ValueError, "slices are empty"),
    (np.zeros((2, 4, 4), complex), {}, TypeError, "dtype must be one of"),
    (np.zeros((2, 4, 4)), {"epsilon": np.nan}, ValueError, "epsilon"),
    (np.zeros((2, 4, 4)), {"scale": 0}, ValueError,
     "scale must be a finite number > 0 or auto; it is 0"),
    (np.zeros((2, 4, 4)), {"filters": "stripes"}, ValueError, "unknown kind"),
    (np.zeros((2, 4, 4)), {"slices_per_chunk": 0}, ValueError, "slices_per_chunk"),
    (np.zeros((2, 4, 4)), {"method": "fourier", "filters": "line:penalty=3"}, ValueError,
     "filter 1 has penalty 3"),
])
def test_refuses_at_the_call_not_at_compute(array, kwargs, error, fragment):
    with pytest.raises(error) as caught:
        glim.dask.destripe(array, **kwargs)
    assert fragment in str(caught.value)


def load_example():
    spec = importlib.util.spec_from_file_location("destripe_stack", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_example_reads_tiff_or_zarr_and_writes_zarr(rng, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    zarr = pytest.importorskip("zarr")
    example = load_example()
    stack = stack_of(rng, (3,), 32, 28)
    expected = loop(stack, filters="auto", max_iterations=40)  # the example's default
    tifffile.imwrite(tmp_path / "stack.tif", stack, photometric="minisblack")
    zarr.save_array(str(tmp_path / "stack.zarr"), stack, chunks=(1, 16, 28))
    for source in ("stack.tif", "stack.zarr"):
        target = tmp_path / f"restored-{source}.zarr"
        example.main([str(tmp_path / source), str(target), "--iterations", "40"])
        written = zarr.open_array(str(target), mode="r")
        assert written.chunks == (1, 32, 28)
        assert same_bits(written[...], expected)


def test_the_example_refuses_outputs_that_would_destroy_data(rng, tmp_path):
    zarr = pytest.importorskip("zarr")
    example = load_example()
    stack = stack_of(rng, (2,), 16, 12)
    zarr.save_array(str(tmp_path / "in.zarr"), stack)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "keep.txt").write_text("kept")
    (tmp_path / "file.zarr").write_text("kept")
    for target, says in [("in.zarr", "is the input"), ("in.zarr/sub", "is the input"),
                         (".", "is the input"), ("notes", "not a Zarr array"),
                         ("file.zarr", "not a Zarr array")]:
        with pytest.raises(SystemExit) as caught:
            example.main([str(tmp_path / "in.zarr"), str(tmp_path / target)])
        assert says in str(caught.value)
    assert same_bits(zarr.open_array(str(tmp_path / "in.zarr"), mode="r")[...], stack)
    assert (tmp_path / "notes" / "keep.txt").read_text() == "kept"
    assert (tmp_path / "file.zarr").read_text() == "kept"


@pytest.fixture
def cluster(monkeypatch):
    """A LocalCluster of 2 single-threaded worker processes, with bounded start-up. The workers
    import glim from where this process did."""
    distributed = pytest.importorskip("distributed")
    package_root = str(pathlib.Path(glim.__file__).resolve().parents[1])
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        p for p in (package_root, os.environ.get("PYTHONPATH")) if p))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, timeout="60s") as c:
        with distributed.Client(c, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            yield client


@pytest.mark.cluster
# Raised inside distributed by the Debian tornado it runs on.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_matches_a_loop_over_slices_on_a_local_cluster(rng, cluster):
    stack = stack_of(rng, (4,), 40, 36)
    lazy = glim.dask.destripe(da.from_array(stack, chunks=(2, 40, 36)), "default",
                              max_iterations=60)
    future = cluster.compute(lazy)
    restored = future.result(timeout=120)
    assert same_bits(restored, loop(stack, max_iterations=60))

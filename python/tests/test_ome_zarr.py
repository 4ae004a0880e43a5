"""OME-Zarr (OME-NGFF 0.4) in and out: glim.dask.read_ome_zarr, destripe_ome_zarr and the
command python3 -m glim.dask."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")

import glim  # noqa: E402
import glim.dask  # noqa: E402
from support import same_bits, striped_scene  # noqa: E402

OPTIONS = {"max_iterations": 20}


def mean2(a):
    """2 x 2 block means over (y, x), rounded for integers."""
    rows, columns = a.shape[-2] // 2 * 2, a.shape[-1] // 2 * 2
    a = a[..., :rows, :columns].astype(np.float64)
    m = a.reshape(*a.shape[:-2], rows // 2, 2, columns // 2, 2).mean(axis=(-3, -1))
    return m


def as_type(values, dtype):
    return (np.rint(values) if np.dtype(dtype).kind in "iu" else values).astype(dtype)


DOWNSAMPLINGS = {
    "mean": lambda a: as_type(mean2(a), a.dtype),
    "subsample": lambda a: a[..., ::2, ::2],
    "maximum": lambda a: a[..., :a.shape[-2] // 2 * 2, :a.shape[-1] // 2 * 2].reshape(
        *a.shape[:-2], a.shape[-2] // 2, 2, a.shape[-1] // 2, 2).max(axis=(-3, -1)),
}


def axes_of(names):
    kinds = {"t": ("time", "second"), "c": ("channel", None)}
    axes = []
    for n in names:
        kind, unit = kinds.get(n, ("space", "micrometer"))
        axes.append({"name": n, "type": kind, **({"unit": unit} if unit else {})})
    return axes


def write_image(path, data, names, downsampling, chunks, compressor, version="0.4"):
    """A two-level OME-Zarr image: `data`, and the level `downsampling` makes of it, scale 2x
    over (y, x), a translation on the full level, an omero block."""
    group = zarr.open_group(str(path), mode="w")
    lower = DOWNSAMPLINGS[downsampling](data)
    for name, level in (("0", data), ("1", lower)):
        group.create_dataset(name, data=level, chunks=chunks, compressor=compressor)
    lead = [1.0] * (len(names) - 3) + [2.5]
    group.attrs["multiscales"] = [{
        "version": version, "name": "stack", "axes": axes_of(names),
        "datasets": [
            {"path": "0", "coordinateTransformations": [
                {"type": "scale", "scale": lead + [0.4, 0.4]},
                {"type": "translation", "translation": [0.0] * (len(names) - 2) + [3.0, 5.0]}]},
            {"path": "1", "coordinateTransformations": [
                {"type": "scale", "scale": lead + [0.8, 0.8]}]},
        ]}]
    group.attrs["omero"] = {"channels": [{"label": "GFP", "window": {"start": 0, "end": 900}}]}
    return group


def stack_of(rng, leading, rows, columns, dtype):
    slices = [striped_scene(rng, rows, columns)[1] for _ in range(int(np.prod(leading)))]
    return (np.clip(np.stack(slices), 0, None) * 3000).astype(dtype).reshape(*leading, rows,
                                                                             columns)


def loop(data, **options):
    out = np.empty_like(data)
    for index in np.ndindex(data.shape[:-2]):
        out[index] = glim.destripe(data[index], **options)
    return out


@pytest.mark.parametrize("names, leading, dtype, downsampling, chunks, compressor", [
    ("zyx", (3,), np.uint16, "mean", (2, 16, 24), numcodecs.Zstd(level=3)),
    ("tczyx", (2, 1, 2), np.float32, "subsample", (1, 1, 1, 40, 12),
     numcodecs.Blosc(cname="zstd", clevel=7)),
])
def test_restores_each_slice_and_keeps_the_image(tmp_path, rng, names, leading, dtype,
                                                 downsampling, chunks, compressor):
    data = stack_of(rng, leading, 40, 35, dtype)
    source = write_image(tmp_path / "in.zarr", data, names, downsampling, chunks, compressor)
    array, metadata = glim.dask.read_ome_zarr(tmp_path / "in.zarr")
    assert same_bits(array.compute(), data)
    assert [a["name"] for a in metadata["axes"]] == list(names)
    assert metadata["scale"][-2:] == [0.4, 0.4] and metadata["translation"][-2:] == [3.0, 5.0]

    glim.dask.destripe_ome_zarr(tmp_path / "in.zarr", tmp_path / "out.zarr", **OPTIONS)
    out = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert out.attrs.asdict() == source.attrs.asdict()
    for name in ("0", "1"):
        a, b = source[name], out[name]
        assert (b.shape, b.chunks, b.dtype, b.compressor) == (a.shape, a.chunks, a.dtype,
                                                              a.compressor)
    expected = loop(data, **OPTIONS)
    assert same_bits(out["0"][:], expected)
    assert not same_bits(expected, data)
    assert same_bits(out["1"][:], DOWNSAMPLINGS[downsampling](expected))


@pytest.mark.parametrize("rows, columns, background", [(24, 20, 0), (300, 280, 140)])
def test_keeps_the_full_level_alone_when_the_lower_is_not_made_simply(tmp_path, rng, rows,
                                                                      columns, background):
    # A block maximum is no mean nor subsampling - also where a corner of background, which
    # every downsampling keeps, would say it is.
    data = stack_of(rng, (2,), rows, columns, np.uint16)
    data[:, :background, :background] = 0
    source = write_image(tmp_path / "in.zarr", data, "zyx", "maximum", (1, rows, columns), None)
    with pytest.warns(UserWarning, match="only the restored full resolution is written"):
        glim.dask.destripe_ome_zarr(tmp_path / "in.zarr", tmp_path / "out.zarr", **OPTIONS)
    out = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    [multiscale] = out.attrs["multiscales"]
    assert multiscale["datasets"] == source.attrs["multiscales"][0]["datasets"][:1]
    assert list(out.array_keys()) == ["0"]
    assert same_bits(out["0"][:], loop(data, **OPTIONS))


def refusal_cases(tmp_path, rng):
    data = stack_of(rng, (1,), 16, 16, np.uint8)
    write_image(tmp_path / "in.zarr", data, "zyx", "mean", (1, 16, 16), None)
    write_image(tmp_path / "v03.zarr", data, "zyx", "mean", (1, 16, 16), None, version="0.3")
    write_image(tmp_path / "yxz.zarr", data.reshape(16, 16, 1), "yxz", "subsample", (16, 16, 1),
                None)
    zarr.open_group(str(tmp_path / "plain.zarr"), mode="w").create_dataset("0", data=data)
    (tmp_path / "empty.zarr").mkdir()
    (tmp_path / "taken").write_text("kept")
    return [
        ("missing.zarr", "out.zarr", {}, "cannot be opened as a Zarr group"),
        ("empty.zarr", "out.zarr", {}, "cannot be opened as a Zarr group"),
        ("plain.zarr", "out.zarr", {}, "its attributes hold no \"multiscales\""),
        ("v03.zarr", "out.zarr", {}, "OME-NGFF version '0.3'; glim reads version 0.4"),
        ("yxz.zarr", "out.zarr", {}, "the last two axes must be y and x (space)"),
        ("in.zarr", "in.zarr", {}, "is the input or holds it"),
        ("in.zarr", "in.zarr/sub", {}, "is the input or holds it"),
        ("in.zarr", "v03.zarr", {}, "exists; pass overwrite=True (--overwrite) to replace it"),
        ("in.zarr", "taken", {"overwrite": True}, "exists and is not a Zarr group"),
        ("in.zarr", "out.zarr", {"epsilon": np.nan}, "epsilon"),
    ]


def test_refuses_what_it_cannot_restore(tmp_path, rng):
    for source, target, options, says in refusal_cases(tmp_path, rng):
        with pytest.raises(ValueError) as caught:
            glim.dask.destripe_ome_zarr(tmp_path / source, tmp_path / target, **options)
        assert says in str(caught.value), (source, target)
        assert not (tmp_path / "out.zarr").exists()
    assert (tmp_path / "taken").read_text() == "kept"
    assert zarr.open_group(str(tmp_path / "v03.zarr"), mode="r").attrs["multiscales"]


def unreachable_chunk(tmp_path, how):
    """in.zarr with chunk (1, 0, 0) of its full level made unreachable `how`, and the chunk
    (0, 0, 0) left out, which Zarr reads as the fill value; the path of the first."""
    data = stack_of(np.random.default_rng(3), (2,), 16, 16, np.uint16)
    group = write_image(tmp_path / "in.zarr", data, "zyx", "mean", (1, 16, 16), None)
    level = zarr.open_group(str(tmp_path / "in.zarr"), mode="a").create_dataset(
        "0", data=data, chunks=(1, 8, 16), dimension_separator="/", overwrite=True)
    assert group["0"].chunks == level.chunks
    (tmp_path / "in.zarr/0/0/0/0").unlink()
    chunk = tmp_path / "in.zarr/0/1/0/0"
    if how == "a loop of links":
        chunk.unlink()
        chunk.symlink_to("0")
    else:
        (tmp_path / "in.zarr/0/1").chmod(0)
    return chunk


@pytest.mark.parametrize("how", ["a loop of links", "a folder that cannot be searched"])
def test_a_chunk_that_cannot_be_read_is_an_error_not_fill_values(tmp_path, how):
    if how != "a loop of links" and os.geteuid() == 0:
        pytest.skip("root searches whatever the permissions say")
    chunk = unreachable_chunk(tmp_path, how)
    try:
        array, _ = glim.dask.read_ome_zarr(tmp_path / "in.zarr")
        assert np.all(array[0, :8].compute() == 0)  # left out: the fill value
        with pytest.raises(OSError, match=f"{chunk}: cannot be read"):
            array.compute()
        with pytest.raises(OSError, match=f"{chunk}: cannot be read"):
            glim.dask.destripe_ome_zarr(tmp_path / "in.zarr", tmp_path / "out.zarr", **OPTIONS)
        run = run_module(tmp_path / "in.zarr", tmp_path / "out2.zarr", "--iterations", 20)
        assert run.returncode == 1, run.stderr
        assert f"glim: {chunk}: cannot be read" in run.stderr
        assert "Traceback" not in run.stderr
    finally:
        (tmp_path / "in.zarr/0/1").chmod(0o755)


def run_module(*arguments):
    return subprocess.run([sys.executable, "-m", "glim.dask", *map(str, arguments)],
                          capture_output=True, text=True, timeout=300, env=os.environ)


def test_the_command_runs_as_many_threads_as_the_cores_it_may_use(tmp_path):
    """Under `taskset -c 0-1` the command's threaded scheduler is given two threads, however many
    cores the machine has: the count is the core's, not Dask's."""
    if subprocess.run(["taskset", "-c", "0-1", "true"], capture_output=True).returncode != 0:
        pytest.skip("taskset cannot narrow the affinity to CPUs 0 and 1 here")
    if glim._core.available_cores() < 3:
        pytest.skip("with fewer than three cores two threads is every core")
    probe = ("import sys, dask, glim.ome_zarr as command\n"
             "command.destripe_ome_zarr = lambda *a, **k: print(\n"
             "    dask.config.get('num_workers', None))\n"
             "sys.exit(command.main(['in.zarr', 'out.zarr']))\n")
    environment = {k: v for k, v in os.environ.items() if k != "DASK_NUM_WORKERS"}
    done = subprocess.run(["taskset", "-c", "0-1", sys.executable, "-c", probe], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env=environment)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"


def test_the_command_restores_as_the_function_does(tmp_path, rng):
    data = stack_of(rng, (2,), 24, 20, np.uint16)
    write_image(tmp_path / "in.zarr", data, "zyx", "mean", (1, 12, 20), numcodecs.Zstd())
    options = {"filters": ["line:length=20", "dirac"], "max_iterations": 30, "epsilon": 0.01}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        glim.dask.destripe_ome_zarr(tmp_path / "in.zarr", tmp_path / "direct.zarr", **options)
    done = run_module(tmp_path / "in.zarr", tmp_path / "out.zarr", "-f", "line:length=20",
                      "--filter", "dirac", "--iterations", 30, "--epsilon", 0.01)
    assert done.returncode == 0, done.stderr
    direct = zarr.open_group(str(tmp_path / "direct.zarr"), mode="r")
    out = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert out.attrs.asdict() == direct.attrs.asdict()
    for name in ("0", "1"):
        assert same_bits(out[name][:], direct[name][:])

    holed = data.copy()
    holed[:, 4:10, 6:14] = 0
    write_image(tmp_path / "holed.zarr", holed, "zyx", "mean", (1, 12, 20), numcodecs.Zstd())
    glim.dask.destripe_ome_zarr(tmp_path / "holed.zarr", tmp_path / "direct-holed.zarr",
                                nodata=0, **options)
    assert run_module(tmp_path / "holed.zarr", tmp_path / "out-holed.zarr", "--nodata", 0, "-f",
                      "line:length=20", "-f", "dirac", "--iterations", 30, "--epsilon",
                      0.01).returncode == 0
    out = zarr.open_group(str(tmp_path / "out-holed.zarr"), mode="r")["0"][:]
    assert same_bits(out, zarr.open_group(str(tmp_path / "direct-holed.zarr"), mode="r")["0"][:])
    assert np.all(out[:, 4:10, 6:14] == 0)

    glim.dask.destripe_ome_zarr(tmp_path / "in.zarr", tmp_path / "direct-kept.zarr",
                                keep_white_noise=True, **options)
    assert run_module(tmp_path / "in.zarr", tmp_path / "out-kept.zarr", "--keep-white-noise", "-f",
                      "line:length=20", "-f", "dirac", "--iterations", 30, "--epsilon",
                      0.01).returncode == 0
    kept = zarr.open_group(str(tmp_path / "out-kept.zarr"), mode="r")["0"][:]
    assert same_bits(kept, zarr.open_group(str(tmp_path / "direct-kept.zarr"), mode="r")["0"][:])
    assert not same_bits(kept, direct["0"][:])

    for arguments, status, says in [
        ((tmp_path / "in.zarr", tmp_path / "out.zarr"), 1,
         f"glim: {tmp_path / 'out.zarr'}: exists; pass overwrite=True (--overwrite)"),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--epsilon", "x"), 2,
         "--epsilon: not a number: 'x'"),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--bound", "0"), 1, "glim: "),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--scale", "0"), 1,
         "glim: scale must be a finite number > 0 or auto; it is 0"),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--iterations", "2.5"), 1,
         "glim: max_iterations must be an integer from 1 to 2147483647; it is 2.5"),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--iterations", "1e20"), 1,
         "glim: max_iterations must be an integer from 1 to 2147483647; it is 1e+20"),
        ((tmp_path / "in.zarr", tmp_path / "new.zarr", "--threads", ""), 2,
         "--threads: not a number: ''"),
    ]:
        run = run_module(*arguments)
        assert run.returncode == status, run.stderr
        assert says in run.stderr
    assert not (tmp_path / "new.zarr").exists()
    assert run_module(tmp_path / "in.zarr", tmp_path / "out.zarr", "--overwrite", "--iterations",
                      20).returncode == 0
    # A count as the tool reads it: 2e1 is 20.
    assert run_module(tmp_path / "in.zarr", tmp_path / "counted.zarr", "--iterations",
                      "2e1").returncode == 0
    assert same_bits(zarr.open_group(str(tmp_path / "counted.zarr"), mode="r")["0"][:],
                     zarr.open_group(str(tmp_path / "out.zarr"), mode="r")["0"][:])

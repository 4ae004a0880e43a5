"""OME-Zarr (OME-NGFF 0.4) images in and out: `read_ome_zarr`, `destripe_ome_zarr`, and the
command `python3 -m glim.dask IN.zarr OUT.zarr [options]` (`main`).

An image is a Zarr group whose attributes hold "multiscales": its axes (2 to 5, (t, c, z) before
the last two, y and x) and its levels, full resolution first, each a Zarr array with the scale
(and translation) of its pixels. The full-resolution level is restored slice by slice over (y,
x), whatever the leading axes. The lower levels are rebuilt from the restored level by the
downsampling the input's were made with where it is one of two simple ones, checked on the
data: the mean over blocks of integer factors per axis (a level of shape `shape // factor`), or
every factor-th sample (shape `ceil(shape / factor)`). Otherwise the output holds the restored
full level alone, its "multiscales" listing only it, and a warning says so.
"""

import argparse
import math
import os
import sys
import warnings

import dask
import dask.array as da
import numpy as np
import zarr

from . import _core
from ._solve import DEFAULTS

__all__ = ["destripe_ome_zarr", "read_ome_zarr"]

# The regions of each level compared with the one above it to tell the downsampling: this many
# samples along y and x, and along the leading axes.
_CHECK_PLANE, _CHECK_LEADING = 64, 2


class _FolderStore(zarr.storage.DirectoryStore):
    """A store in a folder that tells a chunk that is not there, which Zarr reads as the fill
    value, from one that cannot be reached: a folder on the way that cannot be searched, a link
    that leads nowhere or into a loop. Reading that one raises OSError naming it, rather than
    restoring fill values in its place."""

    def __getitem__(self, key):
        try:
            return super().__getitem__(key)
        except KeyError:
            path = os.path.join(self.path, self._normalize_key(key))
            try:
                os.stat(path)
            except (FileNotFoundError, NotADirectoryError):
                if os.path.lexists(path):
                    raise OSError(f"{path}: cannot be read: a link that leads nowhere") from None
            except OSError as e:
                raise OSError(f"{path}: cannot be read: {e.strerror}") from None
            raise


def _open(path):
    try:
        # A folder through the checked store; anything else (a URL, a zip file) as Zarr opens it.
        store = _FolderStore(os.fspath(path)) if os.path.isdir(path) else os.fspath(path)
        group = zarr.open_group(store, mode="r")
    except Exception as e:  # zarr raises its own errors, ValueError, KeyError or OSError
        raise ValueError(f"{path}: cannot be opened as a Zarr group ({e})") from None
    return group


def _multiscale(group, path):
    """The first "multiscales" entry of `group`, checked: version 0.4, axes ending in y, x
    (space), one Zarr array per dataset with as many dimensions as axes."""
    entries = group.attrs.asdict().get("multiscales")
    if not isinstance(entries, list) or not entries or not isinstance(entries[0], dict):
        raise ValueError(f"{path}: not an OME-Zarr image: its attributes hold no \"multiscales\"")
    entry = entries[0]
    version = entry.get("version", group.attrs.asdict().get("version"))
    if version != "0.4":
        raise ValueError(f"{path}: OME-NGFF version {version!r}; glim reads version 0.4")
    axes = entry.get("axes")
    if not isinstance(axes, list) or not all(isinstance(a, dict) and "name" in a for a in axes):
        raise ValueError(f"{path}: the multiscales' axes must be a list of objects with a name")
    names = [a["name"] for a in axes]
    if len(names) < 2 or names[-2:] != ["y", "x"] or any(
            a.get("type", "space") != "space" for a in axes[-2:]):
        raise ValueError(f"{path}: the last two axes must be y and x (space) to restore slices "
                         f"over them; the axes are {names}")
    datasets = entry.get("datasets")
    if not isinstance(datasets, list) or not datasets:
        raise ValueError(f"{path}: the multiscales list no dataset")
    for d in datasets:
        array = group.get(d.get("path", "")) if isinstance(d, dict) else None
        if not isinstance(array, zarr.Array) or array.ndim != len(axes):
            raise ValueError(f"{path}: dataset {d.get('path') if isinstance(d, dict) else d!r} is "
                             f"not a Zarr array with one dimension per axis ({len(axes)})")
    return entry


def _transform(dataset, kind):
    for t in dataset.get("coordinateTransformations", []):
        if t.get("type") == kind:
            return t.get(kind)
    return None


def read_ome_zarr(path):
    """The full-resolution level of the OME-NGFF 0.4 image at `path` as a Dask array, and its
    metadata: a dict with "axes" (the multiscales' axes, names, types and units as stored),
    "scale" and "translation" of that level (None where not given), "multiscales" (the entry
    read, all levels) and "attributes" (the group's, "omero" and others as they are).

    Raises ValueError for a store that cannot be opened as a Zarr group, a group without
    "multiscales", another version than 0.4, or axes that do not end in y, x. In a folder, a
    chunk that is not there is the fill value, as Zarr has it; computing one that is there but
    cannot be read (its file, or a folder on the way) raises OSError naming it."""
    group = _open(path)
    entry = _multiscale(group, path)
    full = entry["datasets"][0]
    metadata = {
        "axes": entry["axes"],
        "scale": _transform(full, "scale"),
        "translation": _transform(full, "translation"),
        "multiscales": entry,
        "attributes": group.attrs.asdict(),
    }
    return da.from_zarr(group[full["path"]]), metadata


def _factors(upper, lower, upper_set, lower_set):
    """The integer factor per axis from one level to the next: from the ratio of their scales,
    else of their shapes; None where they are not whole numbers."""
    scales = (_transform(upper_set, "scale"), _transform(lower_set, "scale"))
    factors = []
    for axis, (a, b) in enumerate(zip(upper.shape, lower.shape)):
        if all(s is not None and len(s) == upper.ndim and s[axis] > 0 for s in scales):
            ratio = scales[1][axis] / scales[0][axis]
        else:
            ratio = a / b if b else 0.0
        if ratio < 1 or abs(ratio - round(ratio)) > 1e-6:
            return None
        factors.append(int(round(ratio)))
    return factors


def _mean(array, factors, dtype):
    """Block means over `factors`, the excess at the ends left out; integers rounded."""
    trimmed = array[tuple(slice(0, (n // f) * f) for n, f in zip(array.shape, factors))]
    trimmed = trimmed.rechunk(
        tuple(max(f, c[0] // f * f) if f > 1 else c[0] for c, f in zip(trimmed.chunks, factors)))
    means = da.coarsen(np.mean, trimmed.astype(np.float64),
                       {a: f for a, f in enumerate(factors) if f > 1})
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        means = da.clip(da.rint(means), info.min, info.max)
    return means.astype(dtype)


def _subsample(array, factors, dtype):
    return array[tuple(slice(None, None, f) for f in factors)].astype(dtype)


_DOWNSAMPLINGS = {"mean": _mean, "subsample": _subsample}


def _downsampling(upper, lower, upper_set, lower_set):
    """(function, factors) that makes `lower` from `upper`, checked on two regions of both - the
    corner and the middle - or None, also when the regions hold one value only (a background
    that any downsampling keeps tells none of them)."""
    factors = _factors(upper, lower, upper_set, lower_set)
    if factors is None:
        return None
    ndim = upper.ndim
    extent = [min(n, _CHECK_PLANE if axis >= ndim - 2 else _CHECK_LEADING)
              for axis, n in enumerate(lower.shape)]
    if any(e == 0 for e in extent):
        return None
    regions = []
    for origin in ([0] * ndim, [(n - e) // 2 for n, e in zip(lower.shape, extent)]):
        got = lower[tuple(slice(o, o + e) for o, e in zip(origin, extent))].astype(np.float64)
        above = da.from_array(upper[tuple(slice(o * f, (o + e) * f)
                                          for o, e, f in zip(origin, extent, factors))])
        regions.append((got, above))
    if all(np.ptp(got) == 0 for got, _ in regions):
        return None
    for name in ("mean", "subsample"):
        make = _DOWNSAMPLINGS[name]
        expected_shape = tuple(
            n // f if name == "mean" else -(-n // f) for n, f in zip(upper.shape, factors))
        if expected_shape != lower.shape:
            continue
        matches = True
        for got, above in regions:
            made = make(above, factors, np.float64).compute(scheduler="sync")
            # Integers: whatever rounding the writer used; floats: its arithmetic's rounding.
            tolerance = (1.0 if lower.dtype.kind in "iu"
                         else 1e-5 * max(1.0, float(np.abs(got).max())))
            matches = matches and made.shape == got.shape and bool(
                np.all(np.abs(made - got) <= tolerance))
        if matches:
            return make, factors
    return None


def _check_output(source, target, overwrite):
    src, dst = os.path.realpath(source), os.path.realpath(target)
    if dst == src or dst.startswith(src + os.sep) or src.startswith(dst + os.sep):
        raise ValueError(f"{target}: is the input or holds it; choose another output")
    if os.path.lexists(target):
        if not overwrite:
            raise ValueError(f"{target}: exists; pass overwrite=True (--overwrite) to replace it")
        if not (os.path.isdir(target) and os.path.exists(os.path.join(target, ".zgroup"))):
            raise ValueError(f"{target}: exists and is not a Zarr group; it would be replaced "
                             f"whole")


def _like(group, name, source):
    """An empty Zarr array `name` in `group` stored as `source` is: shape, chunks, dtype,
    compressor, filters, fill value, order, chunk key separator and attributes."""
    target = group.create_dataset(
        name, shape=source.shape, chunks=source.chunks, dtype=source.dtype,
        compressor=source.compressor, filters=source.filters, fill_value=source.fill_value,
        order=source.order, dimension_separator=getattr(source, "_dimension_separator", None))
    target.attrs.put(source.attrs.asdict())
    return target


def destripe_ome_zarr(input, output, filters=DEFAULTS["filters"], *, overwrite=False, **options):
    """Restores the OME-NGFF 0.4 image at `input` into a new one at `output`, and returns the
    output's path.

    The full-resolution level goes through glim.dask.destripe(level, filters, **options): every
    (y, x) slice restored on its own, as glim.destripe would, for any leading axes (t, c, z).
    The output has the same axes, units, scales, translations, chunks, dtype, compressor and
    group attributes ("omero" included); its lower levels are rebuilt from the restored one
    (see the module's description), or left out with a warning. Only the first multiscales
    entry is kept. The work runs on the current Dask scheduler.

    Raises ValueError as read_ome_zarr does, and for an output that is the input or holds it,
    or that exists (unless `overwrite`, and then only a Zarr group is replaced); OSError for a
    chunk of the input that cannot be read (see read_ome_zarr)."""
    from .dask import destripe

    source = _open(input)
    entry = _multiscale(source, input)
    _check_output(input, output, overwrite)
    datasets = entry["datasets"]
    arrays = [source[d["path"]] for d in datasets]
    steps = []
    for k in range(1, len(arrays)):
        step = _downsampling(arrays[k - 1], arrays[k], datasets[k - 1], datasets[k])
        if step is None:
            warnings.warn(f"{input}: level {datasets[k]['path']!r} is not a block mean or a "
                          f"subsampling of the level above it; only the restored full "
                          f"resolution is written", stacklevel=2)
            break
        steps.append(step)

    full = arrays[0]
    restored = destripe(da.from_zarr(full), filters, **options)
    levels = [restored]
    for (make, factors), array in zip(steps, arrays[1:]):
        levels.append(make(levels[-1], factors, array.dtype))

    target = zarr.open_group(os.fspath(output), mode="w")
    attributes = source.attrs.asdict()
    attributes["multiscales"] = [dict(entry, datasets=datasets[:len(levels)])]
    targets = [_like(target, d["path"], a) for d, a in zip(datasets, arrays[:len(levels)])]
    # Whole Zarr chunks per task, so no two tasks write one chunk.
    stored = [level.rechunk(array.chunks) if k else level.rechunk(
        tuple(array.chunks[:-2]) + level.shape[-2:]) for k, (level, array) in
        enumerate(zip(levels, targets))]
    da.store(stored, targets, lock=False)
    target.attrs.put(attributes)
    return output


def _option_value(python, text):
    default = DEFAULTS[python]
    if python == "scale":
        return None if text == "auto" else float(text)
    if isinstance(default, int):
        # As the tool reads a count: 1e3 is 1000, and 2.5 is left for the check to refuse.
        value = float(text)
        return int(value) if value.is_integer() else value
    if isinstance(default, float):
        return float(text)
    return text


def main(argv=None):
    """`python3 -m glim.dask IN.zarr OUT.zarr [options]`: destripe_ome_zarr with the glim
    tool's options, on Dask's threaded scheduler. Exit status 0 done, 1 refused or failed, 2 bad
    command line."""
    parser = argparse.ArgumentParser(
        prog="python3 -m glim.dask",
        description="Restore an OME-Zarr (OME-NGFF 0.4) image into a new one, slice by slice "
                    "over y and x.")
    parser.add_argument("input", help="OME-Zarr image (a folder ending in .zarr)")
    parser.add_argument("output", help="OME-Zarr image to write")
    parser.add_argument("-f", "--filter", action="append",
                        help="noise pattern as for `glim denoise --filter`, repeatable; "
                             "default auto")
    for tool, python, text in _core.options:
        if isinstance(DEFAULTS[python], bool):
            # A flag, as the tool takes it: given means on.
            parser.add_argument(f"--{tool}", dest=python, action="store_true", default=None,
                                help=text)
        else:
            parser.add_argument(f"--{tool}", dest=python, metavar="VALUE",
                                help=f"{text} (default {DEFAULTS[python]})")
    parser.add_argument("--slices-per-chunk", type=int, default=1, metavar="N",
                        help="slices per Dask task (default 1)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an output that exists (a Zarr group only)")
    parser.add_argument("--nodata", type=float, metavar="VALUE",
                        help="samples of this value hold no data: left out of the restoration "
                             "and written back as they were (NaN in float images always is)")
    parser.add_argument("--no-progress", dest="progress", action="store_false", default=None,
                        help="no progress bar (by default one on a terminal)")
    args = parser.parse_args(argv)

    options = {}
    for tool, python, _ in _core.options:
        text = getattr(args, python)
        if isinstance(text, bool):
            options[python] = text
        elif text is not None:
            try:
                options[python] = _option_value(python, text)
            except ValueError:
                parser.error(f"--{tool}: not a number: {text!r}")
    # Dask's own count of the cores may leave out the process's control groups' CPU quotas (and
    # its affinity, without psutil); its threaded scheduler runs this many threads instead, unless
    # Dask's configuration names a number.
    workers = dask.config.get("num_workers", None) or _core.available_cores()
    try:
        with warnings.catch_warnings(), dask.config.set(num_workers=workers):
            warnings.simplefilter("always")
            warnings.showwarning = lambda message, *_: print(f"glim: {message}", file=sys.stderr)
            destripe_ome_zarr(args.input, args.output, args.filter or DEFAULTS["filters"],
                              overwrite=args.overwrite, slices_per_chunk=args.slices_per_chunk,
                              progress=args.progress, nodata=args.nodata, **options)
    except (ValueError, TypeError, MemoryError, RuntimeError, OSError) as e:
        print(f"glim: {e}", file=sys.stderr)
        return 1
    return 0

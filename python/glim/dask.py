"""Stacks that outgrow one machine: `destripe` over a Dask array, slice by slice.

The result is lazy: nothing is read or solved until it is computed or stored, on whatever
scheduler is active (the local threaded one, or a dask.distributed cluster). Each task restores
the slices of one chunk, so a worker holds about a few slices per thread: its chunk in and out,
and one solve's working storage.

Example: a TIFF stack (or a Zarr array) restored into a Zarr array::

    import dask.array as da, tifffile, glim.dask
    stack = da.from_zarr(tifffile.imread("stack.tif", aszarr=True))   # or da.from_zarr("in.zarr")
    glim.dask.destripe(stack, ["line:angle=0,length=31", "dirac"]).to_zarr("restored.zarr")
"""

import numbers

import dask.array as da
import numpy as np

from . import _core, _progress

from ._solve import (DEFAULTS, _destripe_slice, _fortran, _image, _model_slice, _native,
                     _nodata, _parameters, _plan, _sample_type, _valid)
from ._specs import filter_texts
from .ome_zarr import destripe_ome_zarr, read_ome_zarr

__all__ = ["destripe", "destripe_ome_zarr", "read_ome_zarr"]


def _restore_block(block, masks=None, *, texts, params, output_type, model_slices, valid=None,
                   nodata=None, progress):
    """Every (Y, X) slice of one chunk, counted on `progress` (a _progress.Shared), as
    _slices_of_block restores them."""
    with progress.block() as done:
        return _slices_of_block(block, masks, texts, params, output_type, model_slices, valid,
                                nodata, done)


def _slices_of_block(block, masks, texts, params, output_type, model_slices, valid, nodata, done):
    """Every (Y, X) slice of one chunk, restored on its own through the plan of its shape, which
    the worker keeps for the blocks after it. Under filters "auto" (`texts` None) each run of
    `model_slices` slices of the chunk - a chunk holds whole runs - shares the model pooled from
    them. The missing data: `masks`, the chunk of a mask of the array's shape, or `valid`, one
    slice's for every slice (_valid), and `nodata`."""
    block = _image(block, "array")
    out = np.empty(block.shape, dtype=output_type)
    if block.size == 0:
        return out
    indices = list(np.ndindex(block.shape[:-2]))
    slice_valid = (lambda index: valid) if masks is None else (
        lambda index: _valid(masks[index], block.shape[-2:]))
    if texts is None:
        for first in range(0, len(indices), model_slices):
            run = indices[first:first + model_slices]
            model = None
            if model_slices > 1:
                model = _core.estimate_pooled_model([_fortran(block[i]) for i in run],
                                                    params["scale"],
                                                    [slice_valid(i) for i in run], nodata)
            for index in run:
                out[index] = _model_slice(block[index], params, output_type, False, None, model,
                                          slice_valid(index), nodata)
                done()
        return out
    plan = _plan(texts, block.shape[-2:], params)
    for index in indices:
        out[index] = _destripe_slice(block[index], plan, params, output_type, False, None,
                                     None, slice_valid(index), nodata)
        done()
    return out


def destripe(array, filters=DEFAULTS["filters"], *, epsilon=DEFAULTS["epsilon"],
             max_iterations=DEFAULTS["max_iterations"], precision=DEFAULTS["precision"],
             bound=DEFAULTS["bound"], scale=None, dtype=None, engine="fast", threads=1,
             method=DEFAULTS["method"], arithmetic=DEFAULTS["arithmetic"],
             keep_white_noise=DEFAULTS["keep_white_noise"], slices_per_chunk=1,
             model_slices=DEFAULTS["model_slices"], mask=None, nodata=None, progress=None):
    """`glim.destripe` on every (Y, X) slice of `array`, shape (..., Y, X), lazily.

    `array` is a Dask array, or anything dask.array.asarray takes (a NumPy or Zarr array). It is
    rechunked to `slices_per_chunk` slices along each leading axis and whole slices along the
    last two, then mapped with map_blocks; the result has the same shape and chunks, and the
    input's dtype in native byte order unless `dtype` says otherwise (as for glim.destripe). Every slice is scaled by its own robust range
    (or by `scale`), so the result equals a loop of glim.destripe over the slices, bit for bit.
    The parameters and filter descriptions are checked now; a file filter is read by each task,
    so its path must be reachable from the workers. Console lines go to each worker's logger
    "glim".

    Under filters "auto" (the default), `model_slices` K pools the models of a stack of shape
    (Z, Y, X): slices bK .. bK + K - 1 share the model estimated from them together, whatever
    the chunks and the scheduler (each chunk is rounded up to whole blocks of K). K = 1 is each
    slice's own model; K > 1 needs a single leading axis.

    `progress` as for glim.destripe: a tqdm bar over the slices computed, on the threaded and
    synchronous schedulers (and a distributed Client(processes=False)); where the blocks run in
    other processes (the processes scheduler, a dask.distributed cluster) there is none - see the
    cluster's dashboard or distributed.progress instead.

    `keep_white_noise` as for glim.destripe: True leaves the white noise (the dirac filters'
    components) in the output and removes the stripes only.

    `mask` and `nodata` mark missing data as for glim.destripe: `mask` a NumPy or Dask array of
    the slices' (Y, X) shape, used for every slice, or of the array's shape, one per slice
    (rechunked as the array is); `nodata` compared with the array's samples.
    """
    arr = array if isinstance(array, da.Array) else da.asarray(array)
    if arr.ndim < 2:
        raise ValueError(f"array must have shape (..., Y, X); it has shape {arr.shape}")
    if any(s == 0 for s in arr.shape[-2:]):
        raise ValueError(f"the slices are empty; the array has shape {arr.shape}")
    _sample_type(arr.dtype, "the array's dtype")
    output_type = _native(arr.dtype) if dtype is None else _sample_type(dtype, "dtype")
    texts = filter_texts(filters)
    params = _parameters(epsilon, max_iterations, precision, bound, scale, engine, threads, method,
                         texts, arithmetic, keep_white_noise)
    progress = _progress.Shared(int(np.prod(arr.shape[:-2])), _progress.check(progress))
    if (isinstance(slices_per_chunk, bool) or not isinstance(slices_per_chunk, int)
            or slices_per_chunk < 1):
        raise ValueError(f"slices_per_chunk must be an integer >= 1; it is {slices_per_chunk!r}")

    if isinstance(model_slices, bool) or not isinstance(model_slices, numbers.Integral):
        raise TypeError(f"model_slices must be an integer; it is {type(model_slices).__name__}")
    model_slices = int(_core.check_option("model_slices", float(model_slices)))
    lead = arr.ndim - 2
    if texts is None and model_slices > 1:
        if lead != 1:
            raise ValueError(f"model_slices > 1 pools the slices of a (Z, Y, X) stack; the array "
                             f"has shape {arr.shape}")
        slices_per_chunk = -(-slices_per_chunk // model_slices) * model_slices
    nodata = _nodata(nodata, arr.dtype)
    arr = arr.rechunk({**{axis: slices_per_chunk for axis in range(lead)}, lead: -1, lead + 1: -1})
    arrays, valid = [arr], None
    if mask is not None:
        if tuple(np.shape(mask)) == arr.shape and lead > 0:
            masks = mask if isinstance(mask, da.Array) else da.asarray(mask)
            if masks.dtype.kind not in "biuf":
                raise TypeError(f"mask must hold booleans or real numbers; it is {masks.dtype}")
            arrays.append(masks.rechunk(arr.chunks))
        else:
            valid = _valid(np.asarray(mask), arr.shape[-2:],
                           f"the slices' shape {arr.shape[-2:]} or the array's shape {arr.shape}")
    return da.map_blocks(
        _restore_block, *arrays, texts=texts, params=params, output_type=output_type,
        model_slices=model_slices, valid=valid, nodata=nodata, progress=progress,
        meta=np.empty((0,) * arr.ndim, dtype=output_type), name="glim-destripe",
    )


if __name__ == "__main__":
    # python3 -m glim.dask IN.zarr OUT.zarr: the OME-Zarr command (glim.ome_zarr.main).
    from .ome_zarr import main

    raise SystemExit(main())

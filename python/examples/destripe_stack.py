"""Destripes a TIFF stack or a Zarr array into a Zarr array, slice by slice, with Dask.

    python3 python/examples/destripe_stack.py stack.tif restored.zarr
    python3 python/examples/destripe_stack.py in.zarr out.zarr --filter line:angle=0 --filter dirac
    python3 python/examples/destripe_stack.py stack.tif restored.zarr --scheduler local:4
    python3 python/examples/destripe_stack.py stack.tif restored.zarr --scheduler tcp://host:8786

The input is read one page per task and the output written one slice per chunk, so a worker
holds a few slices at a time whatever the size of the stack. On a cluster, the input and output
paths must be reachable from every worker (a shared file system).
"""

import argparse
import contextlib
import os

import dask
import dask.array as da
import tifffile

import glim.dask


def read_tiff_stack(path):
    """A grey TIFF stack as a lazy (pages, Y, X) Dask array, one chunk per page."""
    with tifffile.TiffFile(path) as tif:
        series = tif.series[0]
        shape, dtype = series.shape, series.dtype
    if len(shape) not in (2, 3):
        raise ValueError(f"{path}: expected grey pages, (pages, Y, X); the series is {shape}")
    pages = shape[0] if len(shape) == 3 else 1
    read = dask.delayed(tifffile.imread, pure=True)
    return da.stack([da.from_delayed(read(path, key=k), shape[-2:], dtype) for k in range(pages)])


def open_stack(path):
    if path.lower().endswith((".tif", ".tiff")):
        return read_tiff_stack(path)
    return da.from_zarr(path)


@contextlib.contextmanager
def scheduler(name):
    """'threads': this process's threads; 'local:N': a LocalCluster of N worker processes;
    anything else: the address of a running dask.distributed scheduler."""
    if name == "threads":
        with dask.config.set(scheduler="threads"):
            yield
        return
    import distributed

    if name.startswith("local:"):
        with distributed.LocalCluster(n_workers=int(name[6:]), threads_per_worker=1,
                                      dashboard_address=None) as cluster:
            with distributed.Client(cluster):
                yield
    else:
        with distributed.Client(name):
            yield


def check_output(source, target):
    """Refuses an output that would destroy data: the input itself, a folder inside it or holding
    it (the input is read lazily while the output is written), and an existing file or folder that
    is not a Zarr array (writing replaces the whole of it)."""
    src, dst = os.path.realpath(source), os.path.realpath(target)
    if dst == src or dst.startswith(src + os.sep) or src.startswith(dst + os.sep):
        raise SystemExit(f"{target}: is the input or holds it; choose another output")
    if os.path.lexists(target) and not (
            os.path.isdir(target) and os.path.exists(os.path.join(target, ".zarray"))):
        raise SystemExit(f"{target}: exists and is not a Zarr array; it would be replaced whole")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="TIFF stack (.tif, .tiff) or Zarr array")
    parser.add_argument("output", help="Zarr array to write (an existing Zarr array is replaced)")
    parser.add_argument("--filter", action="append",
                        help="filter description as for `glim denoise` (repeatable)")
    parser.add_argument("--iterations", type=int, default=glim.DEFAULTS["max_iterations"])
    parser.add_argument("--scheduler", default="threads",
                        help="threads (default), local:N, or a scheduler address")
    args = parser.parse_args(argv)
    check_output(args.input, args.output)

    stack = open_stack(args.input)
    restored = glim.dask.destripe(stack, args.filter, max_iterations=args.iterations)
    with scheduler(args.scheduler):
        restored.to_zarr(args.output, overwrite=True)


if __name__ == "__main__":
    main()

"""The solve as GLIM_c computes it (`solve`) and the restoration as the glim tool does it
(`destripe`)."""

import collections
import dataclasses
import logging
import numbers
import threading

import numpy as np

from . import _core, _progress
from ._specs import filter_texts

DEFAULTS = dict(_core.defaults)

# The sample types the glim tool reads and writes.
SAMPLE_TYPES = tuple(np.dtype(t) for t in ("uint8", "int8", "uint16", "int16", "uint32", "int32",
                                           "float32", "float64"))

_ENGINES = ("fast", "reference")


@dataclasses.dataclass(frozen=True)
class SolveResult:
    """GLIM_c's six outputs and what the solve reported.

    restored        (M, N) restored image
    gap_history, primal_history, dual_history
                    (nit,) values at entries 0, 1, 10, 20, ... (entry 1 of the gap is a
                    placeholder, 100000); the others stay 0
    lambdas         (M, N, m) coefficient fields, or None when fields=False
    dual_field      (M, N, 2) dual field q1, q2, or None when fields=False
    last_iteration  the last iteration run (0 when max_iterations is 1)
    converged       whether the gap test passed at last_iteration
    console         the solve's console text
    """

    restored: np.ndarray
    gap_history: np.ndarray
    primal_history: np.ndarray
    dual_history: np.ndarray
    lambdas: object
    dual_field: object
    last_iteration: int
    converged: bool
    console: str


@dataclasses.dataclass(frozen=True)
class DestripeInfo:
    """What `destripe` did: the intensity scale it divided by, and the solve's report. As the
    glim tool's record, the histories hold only the evaluated iterations - `iterations`, 0, 10,
    20, ... up to the last evaluation - in units of that scale. `method` is what solved the
    image, "fourier" (in the image alone) or "primal-dual" (on the fields), and `fell_back` says
    that the fields the first recovered exceeded the bound, so it was solved on the fields.
    Under filters "auto", `model` is the list of the descriptions of the image's noise model
    (what glim.estimate_model gives); [] when no noise was found, the image then returned as it
    is, its method "none" and its histories empty. None under fixed filters.
    `white_noise_kept` counts the white-noise (dirac) components keep_white_noise left in the
    image: 0 without it, or where no filter is a dirac."""

    scale: float
    last_iteration: int
    converged: bool
    iterations: np.ndarray
    gap_history: np.ndarray
    primal_history: np.ndarray
    dual_history: np.ndarray
    console: str
    method: str
    fell_back: bool
    model: object = None
    white_noise_kept: int = 0


def _emit(console_text, console):
    """The solve's console lines, to the callback `console` or to the logger "glim" at INFO."""
    lines = console_text.splitlines()
    if console is None:
        log = logging.getLogger("glim")
        for line in lines:
            log.info("%s", line)
    else:
        for line in lines:
            console(line)


def _unmasked(value, name):
    """`value` as a NumPy array (views, read-only, broadcast and memory-mapped arrays as they
    are); a masked array with masked elements is refused, as the solve would use what lies
    under the mask."""
    if isinstance(value, np.ma.MaskedArray) and np.ma.is_masked(value):
        raise TypeError(f"{name} is a masked array with masked elements, and glim uses every "
                        f"value: fill them first ({name}.filled(value))")
    return np.asarray(value)


def _cancellable(compiled, *args, **kwargs):
    """A call of the compiled solve; a cancelled one is logged to the logger "glim" (with the
    iteration it reached) before glim.Cancelled goes on to the caller."""
    try:
        return compiled(*args, **kwargs)
    except _core.Cancelled as e:
        logging.getLogger("glim").info("solve cancelled after iteration %d", e.iteration)
        raise


def _real_array(value, name):
    """`value` as an array of real numbers that float64 carries exactly, in either byte order;
    booleans, complex and extended precision are refused."""
    a = _unmasked(value, name)
    if a.dtype.kind not in "iuf" or (a.dtype.kind == "f" and a.dtype.itemsize > 8):
        raise TypeError(f"{name} must hold real numbers (integer or float64); it is {a.dtype}")
    return a


def _fortran(a):
    """`a` as the compiled part reads arrays: float64 in native byte order, Fortran-contiguous
    and aligned; copied only when it is not already so. float32 goes through the compiled
    part's conversion, which keeps a NaN's bits where NumPy's cast would quiet it."""
    if isinstance(a, np.ndarray) and a.dtype.kind == "f" and a.dtype.itemsize == 4:
        return _core.float_values(np.require(a, dtype=np.float32, requirements=["F", "A"]))
    return np.require(a, dtype=np.float64, requirements=["F", "A"])


def _first(value, name):
    """GLIM_c's reading of a scalar input: the first element, whatever the shape."""
    a = _real_array(value, name)
    if a.size == 0:
        raise ValueError(f"'{name}' must hold a value; it is empty")
    return float(a.flat[0])


def _vector(value, name):
    a = _real_array(value, name)
    if a.ndim > 1:
        raise ValueError(f"{name} must be 1-D (one value per filter); it has shape {a.shape}")
    return _fortran(a.reshape(-1))


def _engine(engine):
    if engine not in _ENGINES:
        raise ValueError(f"engine must be 'fast' or 'reference'; it is {engine!r}")
    return engine


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an integer; it is {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be an integer >= 1; it is {threads!r}")
    return int(threads)


def solve(image, epsilon, penalty_types, filters, alphas, max_iterations, precision, bound, *,
          engine="fast", threads=1, fields=True, console=None):
    """GLIM_c on NumPy arrays: its eight inputs in its order, its six outputs in a SolveResult.

    image          (M, N) real array, either memory order (converted to float64)
    epsilon        Huber parameter; 0 gives plain total variation
    penalty_types  (m,) penalty of each filter: 1 absolute, 2 quadratic, 3 bound
    filters        (M, N, m) stack, filter i = filters[:, :, i], centred at [0, 0] with
                   wrap-around ((M, N) when m is 1)
    alphas         (m,) weights
    max_iterations iteration budget, truncated toward zero; at most max_iterations - 1 iterations
    precision      stop when the gap falls below precision times its initial value (tested every
                   10 iterations)
    bound          bound on every coefficient
    engine         "fast" (the engine GLIM_c runs) or "reference"
    threads        threads of the fast engine's transforms and passes (1: the calling thread)
    fields         False skips the lambdas and the dual field (less memory)
    console        None logs the console lines to the logger "glim" at INFO; a callable gets
                   each line instead

    Scalars are the first element of what is passed. The refusals are GLIM_c's, as InputError
    (a ValueError with the identifier in `id`), and MemoryError, saying how much is needed and how
    much is available, when the outputs (three histories of max_iterations values among them) and
    the working storage cannot fit, before any output is created. NaN or infinite values in the
    arrays, epsilon, precision or bound are not refused and flow into the results. Values are used
    as float64, so the results equal GLIM_c's on double(image) etc. The GIL is released during the
    solve; Ctrl-C or glim.cancel() stops it after the current iteration, on any thread
    (glim.Cancelled). Arrays in either byte order, views, read-only, broadcast and memory-mapped
    arrays are read as they are; a masked array only without masked elements.
    """
    img = _real_array(image, "image")
    if img.ndim != 2:
        raise ValueError(f"image must be 2-D (M, N); it has shape {img.shape}")
    types = _vector(penalty_types, "penalty_types")
    weights = _vector(alphas, "alphas")
    stack = _real_array(filters, "filters")
    M, N = img.shape
    m = types.size
    if stack.ndim == 2 and m == 1:
        stack = stack[:, :, np.newaxis]
    if stack.shape != (M, N, m):
        raise ValueError(
            f"filters must have shape (M, N, m) = {(M, N, m)}, m the length of penalty_types; "
            f"it has shape {np.shape(filters)}"
        )
    scalars = [_first(v, n) for v, n in ((epsilon, "epsilon"), (max_iterations, "max_iterations"),
                                         (precision, "precision"), (bound, "bound"))]
    out = _cancellable(
        _core.solve, _fortran(img), scalars[0], types,
        _fortran(stack), weights, scalars[1], scalars[2], scalars[3],
        engine=_engine(engine), threads=_threads(threads), fields=bool(fields),
    )
    result = SolveResult(*out)
    _emit(result.console, console)
    return result


def _sample_type(dtype, what):
    """One of SAMPLE_TYPES in either byte order (">u2" from FITS or np.fromfile is uint16), kept
    as given."""
    t = np.dtype(dtype)
    if t.newbyteorder("=") not in SAMPLE_TYPES:
        names = ", ".join(s.name for s in SAMPLE_TYPES)
        raise TypeError(f"{what} must be one of {names} (either byte order); it is {t}")
    return t


def _native(dtype):
    return dtype.newbyteorder("=")


def _real(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number; it is {type(value).__name__}")
    return float(value)


def _method(method):
    if not isinstance(method, str):
        raise TypeError(f"method must be a string; it is {type(method).__name__}")
    _core.check_option("method", method)
    return method


def _arithmetic(arithmetic):
    if not isinstance(arithmetic, str):
        raise TypeError(f"arithmetic must be a string; it is {type(arithmetic).__name__}")
    _core.check_option("arithmetic", arithmetic)
    return arithmetic


def _flag(value, name):
    """An on-or-off option: True or False (a NumPy bool too)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False; it is {type(value).__name__}")
    return bool(value)


def _parameters(epsilon, max_iterations, precision, bound, scale, engine, threads, method, texts,
                arithmetic=DEFAULTS["arithmetic"], keep_white_noise=DEFAULTS["keep_white_noise"]):
    """The keyword parameters of destripe, checked against the limits every front end shares,
    and the method against the filters of `texts` (the tool's descriptions; [] the defaults;
    None each slice's model, whose filters are not known yet: the engine alone)."""
    if isinstance(max_iterations, bool) or not isinstance(max_iterations, numbers.Real):
        raise TypeError(f"max_iterations must be an integer; it is "
                        f"{type(max_iterations).__name__}")
    if scale is None or (isinstance(scale, str) and scale == "auto"):
        scale = "auto"
    else:
        scale = _real(scale, "scale")
    values = dict(epsilon=_real(epsilon, "epsilon"), max_iterations=float(max_iterations),
                  precision=_real(precision, "precision"), bound=_real(bound, "bound"),
                  scale=scale, threads=float(_threads(threads)))
    params = {name: _core.check_option(name, value) for name, value in values.items()}
    params["engine"] = _engine(engine)
    params["method"] = _method(method)
    params["arithmetic"] = _arithmetic(arithmetic)
    params["keep_white_noise"] = _flag(keep_white_noise, "keep_white_noise")
    specs = ([] if texts is None else [_core.parse_filter(t) for t in texts] if texts
             else _core.default_filters())
    _core.check_method(params["method"], params["engine"], [float(f["penalty"]) for f in specs],
                       [float(f["alpha"]) for f in specs], list(texts) if texts else [])
    return params


def _image(image, what="image"):
    a = _unmasked(image, what)
    _sample_type(a.dtype, f"the {what}'s dtype")
    return a


def _valid(mask, shape, expected=None):
    """`mask` (None, or an array of `shape`: non-zero is data) as the compiled part reads it, a
    new uint8 Fortran array; the caller's is left as it is. `expected` names the shapes a
    refusal asks for (default: the image's)."""
    if mask is None:
        return None
    m = _unmasked(mask, "mask")
    if m.dtype.kind not in "biuf":
        raise TypeError(f"mask must hold booleans or real numbers; it is {m.dtype}")
    if m.shape != tuple(shape):
        expected = expected or f"the image's shape {tuple(shape)}"
        raise ValueError(f"mask must have {expected}; it has shape {m.shape}")
    return np.asfortranarray(m != 0, dtype=np.uint8)


def _nodata(nodata, dtype):
    """`nodata` as the samples of `dtype` hold it: a float32 sample's nearest value; for an
    integer dtype it must be one of its values, as the glim tool asks."""
    if nodata is None:
        return None
    v = _real(nodata, "nodata")
    t = _native(np.dtype(dtype))
    if t.kind == "f":
        return float(np.array(v).astype(t))
    info = np.iinfo(t)
    if not (np.isfinite(v) and v == np.floor(v) and info.min <= v <= info.max):
        raise ValueError(f"nodata {v:.17g} is not a value of the image's {t.name} samples")
    return v


# Plans kept across calls, the most recent last, keyed by (shape, filter descriptions, engine,
# threads, method, arithmetic): the slices of a stack, or the Dask blocks of one shape, share one. Each keeps the
# restorers its calls left idle - a solve's working storage each - so only a few are kept.
_PLANS_KEPT = 4
_plans = collections.OrderedDict()
_plans_lock = threading.Lock()


def _plan(texts, shape, params):
    """The cached plan of `texts` (the tool's filter descriptions) for slices of `shape`. A
    "file:" filter is read when its plan is made; one whose file changes later needs
    release_plans()."""
    key = (tuple(shape), tuple(texts), params["engine"], params["threads"], params["method"],
           params["arithmetic"])
    with _plans_lock:
        plan = _plans.get(key)
        if plan is not None:
            _plans.move_to_end(key)
            return plan
    # Made outside the lock: two threads may both make one, and the first kept wins.
    plan = _core.RestorePlan(*_core.filter_stack(list(texts), *shape), params["engine"],
                             params["threads"], params["method"], params["arithmetic"])
    with _plans_lock:
        plan = _plans.setdefault(key, plan)
        _plans.move_to_end(key)
        while len(_plans) > _PLANS_KEPT:
            _plans.popitem(last=False)
    return plan


def release_plans():
    """Drops the restoration plans kept for later calls of destripe and glim.dask.destripe, and
    the working storage of their idle solves (a plan in use goes when its call ends)."""
    with _plans_lock:
        _plans.clear()


def _model_slice(image, params, output_type, return_info, console, model=None, valid=None,
                 nodata=None):
    """One checked 2-D slice under filters "auto": the plan of its model (`model`, the
    descriptions, or estimated from the slice at the restoration's scale), or the slice as it
    is for an empty model. `valid` and `nodata` as _valid and _nodata make them."""
    img = _fortran(image)
    # Its missing data, their fill and its scale, made once for the model and the solve.
    prepared = _core.PreparedSlice(img, params["scale"], valid, nodata)
    if model is None:
        model = _core.prepared_model(prepared)
    if model:
        plan = _plan(model, img.shape, params)
        return _restored(_cancellable(
            plan.restore_prepared, prepared, params["epsilon"], params["max_iterations"],
            params["precision"], params["bound"], _native(output_type).name,
            params["keep_white_noise"],
        ), output_type, return_info, console, model)
    restored, scale = prepared.unsolved(_native(output_type).name)
    restored = restored.astype(output_type, copy=False)
    if return_info:
        empty = np.empty(0)
        return restored, DestripeInfo(scale, 0, False, np.empty(0, dtype=np.int32), empty, empty,
                                      empty, "", "none", False, [])
    return restored


def estimate_model(image, scale=None, *, mask=None, nodata=None):
    """The noise model of a 2-D image as filters "auto" estimates it: a list of filter
    descriptions, each passable back in `filters` (together they restore the same bytes as
    "auto"); [] when no noise is found. The image is divided by `scale` first, None (or
    "auto") for its robust range, as destripe divides it; `mask` and `nodata` leave missing data
    out, as for destripe. InputError for an image too small to estimate from."""
    img = _image(image)
    if img.ndim != 2:
        raise ValueError(f"image must be 2-D (Y, X); it has shape {img.shape}")
    if img.size == 0:
        raise ValueError(f"image is empty; it has shape {img.shape}")
    if scale is None or (isinstance(scale, str) and scale == "auto"):
        scale = "auto"
    else:
        scale = _real(scale, "scale")
    return list(_core.estimate_model(_fortran(img), _core.check_option("scale", scale),
                                     _valid(mask, img.shape), _nodata(nodata, img.dtype)))


def _destripe_slice(image, plan, params, output_type, return_info, console, model=None,
                    valid=None, nodata=None):
    """One checked 2-D slice through the tool's restoration, with a plan of its shape (_plan).
    The compiled part writes the native byte order; another one asked for is a conversion
    after."""
    return _restored(_cancellable(
        plan.restore, _fortran(image), params["epsilon"], params["max_iterations"],
        params["precision"], params["bound"], params["scale"], _native(output_type).name,
        valid, nodata, params["keep_white_noise"],
    ), output_type, return_info, console, model)


def _restored(result, output_type, return_info, console, model):
    """A restoration's tuple (RestorePlan.restore) as destripe returns it: the samples in
    `output_type`, and with `return_info` its DestripeInfo; its console lines to `console`."""
    (restored, scale, iterations, gap, primal, dual, last, converged, text, method, fell_back,
     kept) = result
    restored = restored.astype(output_type, copy=False)
    _emit(text, console)
    if return_info:
        return restored, DestripeInfo(scale, last, converged, iterations, gap, primal, dual, text,
                                      method, fell_back, None if model is None else list(model),
                                      kept)
    return restored


def destripe(image, filters=DEFAULTS["filters"], *, epsilon=DEFAULTS["epsilon"],
             max_iterations=DEFAULTS["max_iterations"], precision=DEFAULTS["precision"],
             bound=DEFAULTS["bound"], scale=None, dtype=None, engine=DEFAULTS["engine"],
             threads=DEFAULTS["threads"], method=DEFAULTS["method"],
             arithmetic=DEFAULTS["arithmetic"], keep_white_noise=DEFAULTS["keep_white_noise"],
             mask=None, nodata=None, return_info=False, console=None, progress=None):
    """Removes stripes and other stationary noise from a 2-D image, or from each (Y, X) slice of
    a stack, as ``glim denoise`` does.

    image      (Y, X) array, or a stack (..., Y, X) restored slice by slice (each with its own
               scale and, under "auto", its own model: a loop over the slices, bit for bit), of
               uint8, int8, uint16, int16, uint32, int32, float32 or float64,
               in either byte order, finite values only (NaN is missing data); views, read-only,
               broadcast and
               memory-mapped arrays are read as they are, a masked array only without masked
               elements
    filters    "auto" (or None): the filters of the image's own noise model (estimate_model),
               which stand alone; "default" for the tool's fixed set (vertical lines of three
               lengths and a dirac); or one
               description or a list of them: the tool's strings ("line:angle=20,length=60",
               "dirac", "gabor:angle=90,period=8", "file:path=p.tif", each with alpha= and
               penalty=) or dicts of the same keys ({"kind": "line", "angle": 20})
    epsilon, precision, bound, max_iterations
               as for the tool, in units of the scale
    scale      None (or "auto"): the image's robust range, its 99.9th minus its 0.1th percentile,
               so that alpha, epsilon and bound mean the same at any bit depth; or a positive
               number to divide by instead
    method     "auto" (the solve in the image alone where every penalty is quadratic, or
               absolute on a full-length line - a filter constant down its columns or along its
               rows - and the engine fast, else on the fields), "fourier" (ValueError where it does not apply)
               or "primal-dual" (on the fields)
    arithmetic "single" or "double": the arithmetic of the solve in the image alone (the scheme
               on the fields is always double)
    keep_white_noise
               False (default): the output is the image without every component of the model.
               True removes the stripes only: the white noise - the components of the dirac
               filters - stays in the output as it was (the solve is the same; filters without
               a dirac restore as without it). For measurements whose noise must stay as
               recorded
    mask       None, or an array of one slice's (Y, X) shape, used for every slice of a stack, or
               of a stack's whole shape, one per slice: non-zero pixels are data, zero ones
               missing (ValueError naming the shapes otherwise)
    nodata     None, or the sample value that marks missing pixels, compared with the image's
               samples (a float32 image's nearest value; for an integer image it must be one of
               its values, else ValueError). NaN in a float image is missing data always.
               Missing pixels do not count in the image term, are filled smoothly from the data
               around them for the scale, the noise model and the solve, and come back exactly
               as they were; an image without data comes back as it is
    dtype      the output's type, byte order included; default the input's in native byte
               order (">u2" gives uint16, as NumPy's arithmetic does). Integer types are rounded
               half away from zero and clipped to the type's range, float32 rounded to nearest
    return_info  also return a DestripeInfo (of a stack: a list of them, the slices in C order)
    console    as for `solve`
    progress   a tqdm bar over the slices on stderr: None shows it for a stack of more than one
               slice when stderr is a terminal, True always, False never; none without tqdm

    ValueError also when the restoration cannot be represented: a scale so small that the scaled
    image overflows, a solve that overflows, or a restored value beyond the range of `dtype`.
    The plan of the image's shape and filters is kept for the next calls (the 4 most recent;
    release_plans() drops them). The GIL is released during the solve, so threads restore
    several images at once; Ctrl-C
    or glim.cancel() stops it after the current iteration, on any thread (glim.Cancelled).
    """
    img = _image(image)
    if img.ndim < 2:
        raise ValueError(f"image must be 2-D (Y, X) or a stack (..., Y, X); it has shape "
                         f"{img.shape}")
    if img.size == 0:
        raise ValueError(f"image is empty; it has shape {img.shape}")
    output_type = _native(img.dtype) if dtype is None else _sample_type(dtype, "dtype")
    texts = filter_texts(filters)
    params = _parameters(epsilon, max_iterations, precision, bound, scale, engine, threads, method,
                         texts, arithmetic, keep_white_noise)
    nodata = _nodata(nodata, img.dtype)
    if img.ndim == 2 or mask is None or np.ndim(mask) == 2:
        valid = _valid(mask, img.shape[-2:],
                       None if img.ndim == 2 else
                       f"one slice's shape {img.shape[-2:]} or the stack's {img.shape}")
        masks = None
    else:
        valid = None
        masks = _valid(mask, img.shape,
                       f"one slice's shape {img.shape[-2:]} or the stack's {img.shape}")
    progress = _progress.check(progress)
    if img.ndim == 2:
        with _progress.over_slices(1, progress) as done:
            restored = _restore_one(img, texts, params, output_type, return_info, console, valid,
                                    nodata)
            done()
        return restored
    out = np.empty(img.shape, dtype=output_type)
    infos = []
    with _progress.over_slices(int(np.prod(img.shape[:-2])), progress) as done:
        for index in np.ndindex(img.shape[:-2]):
            restored = _restore_one(img[index], texts, params, output_type, return_info, console,
                                    valid if masks is None else np.asfortranarray(masks[index]),
                                    nodata)
            if return_info:
                restored, info = restored
                infos.append(info)
            out[index] = restored
            done()
    return (out, infos) if return_info else out


def _restore_one(img, texts, params, output_type, return_info, console, valid, nodata):
    if texts is None:
        return _model_slice(img, params, output_type, return_info, console, valid=valid,
                            nodata=nodata)
    return _destripe_slice(img, _plan(texts, img.shape, params), params, output_type, return_info,
                           console, valid=valid, nodata=nodata)


def robust_range(values):
    """The 99.9th minus the 0.1th percentile of the finite values of `values` (nearest rank on
    the sorted values: 0-based ranks round(0.001 (k-1)) and round(0.999 (k-1)) of k values), or 1
    when that is not positive or no value is finite, or the largest double when the difference
    exceeds it: the scale `destripe` divides by."""
    a = _real_array(values, "values")
    return _core.robust_range(_fortran(a.reshape(-1)))

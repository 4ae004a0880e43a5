"""glim: removal of stripes and other stationary noise from 2-D images.

    restored = glim.destripe(image)                  # the glim tool's defaults: filters "auto"
    model = glim.estimate_model(image)               # the descriptions "auto" restores with
    restored = glim.destripe(image, ["line:angle=20,length=60", "dirac"])
    result = glim.solve(image, eps, types, filters, alphas, nit, precision, bound)   # GLIM_c
    psi = glim.filters.line(512, 512, angle=0, width=1, length=31)
    lazy = glim.dask.destripe(stack)                               # (..., Y, X) Dask arrays
    restored = glim.destripe(stack, progress=False)   # (..., Y, X) slice by slice; no tqdm bar

The solve's console lines go to the logger "glim" at INFO (or to a `console` callback).
Ctrl-C, or `glim.cancel()`, stops the solves running on every thread (glim.Cancelled off the
main thread, KeyboardInterrupt on it).
"""

import importlib

from . import _interrupt, filters
from ._core import Cancelled, InputError, SolverError, __version__
from ._interrupt import cancel
from ._solve import (DEFAULTS, DestripeInfo, SolveResult, destripe, estimate_model, release_plans,
                     robust_range, solve)
from ._specs import default_filters, filter_spec, parse_filter

__all__ = [
    "Cancelled", "DEFAULTS", "DestripeInfo", "InputError", "SolveResult", "SolverError", "cancel",
    "default_filters", "destripe", "estimate_model", "filter_spec", "filters", "parse_filter",
    "release_plans", "robust_range", "solve",
]

_interrupt.install()


def __getattr__(name):
    # glim.dask needs Dask; it is imported on first use only.
    if name == "dask":
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'glim' has no attribute {name!r}")

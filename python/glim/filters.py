"""Noise patterns of the filter library, as (rows, columns) float64 arrays in Fortran order.

Every pattern is centred at [0, 0] with wrap-around (the value for a displacement of dy rows
down and dx columns right sits at [dy mod rows, dx mod columns]) and has unit Euclidean norm.
``angle`` is in degrees, 0 = along the columns (vertical stripes), 90 = along the rows; ``width``
and ``length`` are full widths at half maximum in pixels. Refused parameters (sizes below 1,
non-positive or non-finite widths, lengths and periods, non-finite angles) raise ValueError.
"""

import operator

import numpy as np

from . import _core
from ._solve import DEFAULTS, _fortran, _real_array
from ._specs import filter_texts

__all__ = ["dirac", "line", "gabor", "pattern", "stack"]


def _size(value, name):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer; it is {type(value).__name__}") from None


def dirac(rows, columns):
    """1 at [0, 0]: white noise."""
    return _core.dirac(_size(rows, "rows"), _size(columns, "columns"))


def line(rows, columns, angle=0.0, width=DEFAULTS["line_width"], length=DEFAULTS["line_length"]):
    """An elongated Gaussian, `length` along `angle` and `width` across (full widths at half
    maximum): straight stripes."""
    return _core.line(_size(rows, "rows"), _size(columns, "columns"), angle, width, length)


def gabor(rows, columns, angle=0.0, period=DEFAULTS["gabor_period"],
          width=DEFAULTS["gabor_width"], length=DEFAULTS["gabor_length"]):
    """The Gaussian envelope of `line` times a cosine of `period` pixels across `angle`:
    periodic stripes."""
    return _core.gabor(_size(rows, "rows"), _size(columns, "columns"), angle, period, width,
                       length)


def pattern(image, rows, columns):
    """A pattern given as an (h, w) image, its centre pixel [h // 2, w // 2] moved to [0, 0] in
    a (rows, columns) image; h <= rows, w <= columns, finite values, not all zero."""
    a = _real_array(image, "pattern")
    if a.ndim != 2:
        raise ValueError(f"pattern must be 2-D; it has shape {a.shape}")
    return _core.from_pattern(_fortran(a), _size(rows, "rows"),
                              _size(columns, "columns"))


def stack(filters, rows, columns):
    """The inputs `glim.solve` takes for filter descriptions (as for `glim.destripe`; None or
    "default" is the tool's fixed default set, and "auto", each image's own, is refused):
    ``filters, penalty_types, alphas``, the first of shape (rows, columns, m)."""
    texts = filter_texts(filters)
    if texts is None:
        if filters is not None:
            raise ValueError("filters 'auto' are each image's own (glim.estimate_model gives "
                             "them); a stack needs descriptions")
        texts = []
    return _core.filter_stack(texts, _size(rows, "rows"), _size(columns, "columns"))

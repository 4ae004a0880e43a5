"""Filter descriptions: the glim tool's strings, or dicts of the same keys.

A description is either the tool's text, ``"KIND[:key=value,...]"`` (``"dirac"``,
``"line:angle=20,length=60"``, ``"gabor:angle=90,period=8"``, ``"file:path=p.tif"``, the noise
model's ``"profile:angle=3,along=A1/.../A20,across=B1/.../B20"``), or a dict
``{"kind": "line", "angle": 20, "length": 60}`` (a profile's ``along`` and ``across`` as
sequences of numbers). Both are read by the tool's own parser, so the
kinds, keys, defaults and messages are the tool's; a dict is first written as that text.
"""

import numbers

from . import _core

_KINDS = ("dirac", "line", "gabor", "file", "profile")


def _value_text(key, value):
    if isinstance(value, (list, tuple)):
        return "/".join(_value_text(key, v) for v in value)
    if isinstance(value, str):
        if "," in value:
            raise ValueError(f"filter parameter {key}={value!r}: a value cannot hold a comma")
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(
            f"filter parameter {key} must be a number (or a name for penalty, a path for path); "
            f"it is {type(value).__name__}"
        )
    if isinstance(value, numbers.Integral):
        return str(int(value))
    # repr gives the shortest text that reads back as the same double.
    return repr(float(value))


def filter_spec(kind, **params):
    """The tool's description text of a filter, checked: ``filter_spec("line", angle=20)`` is
    ``"line:angle=20"``. Keys: ``angle``, ``width``, ``length`` (line, gabor), ``period``
    (gabor), ``path`` (file), and ``alpha``, ``penalty`` (1/"abs", 2/"quadratic", 3/"bound") for
    every kind; the others keep the tool's defaults."""
    if not isinstance(kind, str):
        raise TypeError(f"the filter kind must be a string; it is {type(kind).__name__}")
    text = kind
    if params:
        text += ":" + ",".join(f"{k}={_value_text(k, v)}" for k, v in params.items())
    _core.parse_filter(text)
    return text


def _text_of(description):
    if isinstance(description, str):
        return description
    if isinstance(description, dict):
        params = dict(description)
        if "kind" not in params:
            raise ValueError(f"a filter dict needs a 'kind' ({', '.join(_KINDS)}): {description!r}")
        return filter_spec(params.pop("kind"), **params)
    raise TypeError(
        "a filter description is a string such as 'line:angle=0,length=31' or a dict such as "
        f"{{'kind': 'line', 'angle': 0}}; it is {type(description).__name__}"
    )


AUTO = "auto"
DEFAULT = "default"


def filter_texts(filters):
    """The checked description texts of `filters`: None for "auto" (the filters of each slice's
    noise model, which stands alone), [] for "default" (the tool's fixed default set), else the
    texts of one description or a sequence of them."""
    if filters is None or (isinstance(filters, str) and filters == AUTO):
        return None
    if isinstance(filters, str) and filters == DEFAULT:
        return []
    if isinstance(filters, (str, dict)):
        filters = [filters]
    try:
        items = list(filters)
    except TypeError:
        raise TypeError(
            "filters must be None, a description or a sequence of descriptions; it is "
            f"{type(filters).__name__}"
        ) from None
    if not items:
        raise ValueError("filters is empty: give at least one description, or None (\"auto\") "
                         "for each image's own noise model")
    texts = [_text_of(d) for d in items]
    if AUTO in texts:
        raise ValueError("filters 'auto' estimates every filter; it cannot be combined with other "
                         "filters")
    for t in texts:
        _core.parse_filter(t)
    return texts


def parse_filter(description):
    """Every parameter of a description, as the tool reads it, defaults filled in:
    ``parse_filter("line")`` is ``{'kind': 'line', 'angle': 0.0, 'width': 1.0, 'length': 32.0,
    'alpha': 300.0, 'penalty': 2}`` (the values of ``glim.DEFAULTS``); an angle is read as its
    remainder modulo 180 degrees, the same filter (``angle=200`` gives ``20.0``)."""
    return _core.parse_filter(_text_of(description))


def default_filters():
    """The filter set used when none is given (the tool's): vertical lines of three lengths
    (``glim.DEFAULTS["lines"]``: width, length, alpha) and a dirac."""
    return _core.default_filters()

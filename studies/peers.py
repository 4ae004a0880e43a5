#!/usr/bin/python3
"""The destripers a user would pick instead of glim, run as their authors wrote them.

pystripe (the light-sheet community's wavelet-FFT filter of the log image) and algotom's stripe
removers for sinograms are imported from shared/peers beside the repository (never copied); the
Münch et al. wavelet-FFT filter (munch.py) and the FFT notch (notch.py) are this project's own
versions of two textbook filters. Each method has its documented defaults and a small grid of its
main parameters.

Conventions, as the peers' README measures them:
- pystripe removes stripes that run along the rows and works on 16-bit counts (log(1 + I)),
  returning uint16: 16-bit data go in as they are, 8- and 12-bit data multiplied up to the
  16-bit range, float data mapped from their minimum and maximum onto 1024..64512 (a margin
  kept so that the filter's overshoot is not clipped), and the result mapped back.
- algotom's stripes run along the columns (rows = angles). Its methods are linear or work on
  ratios, so they get the sample values as they are.
- Münch and the notch take vertical stripes.
Each gets the image turned so that the stripes run its way (`horizontal`: the stripes run along
the rows), and its result turned back and rounded and clipped to the sample type, as glim
writes its output.

    /usr/bin/python3 studies/peers.py IMAGE.tif [--horizontal] [--sample uint16]

times every method at its defaults on one image (a check that the peers import and run).
"""

import argparse
import functools
import hashlib
import os
import sys
import time
import types

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# A float image is mapped onto this part of pystripe's 16-bit range.
PYSTRIPE_RANGE = (1024.0, 64512.0)


def folder():
    """shared/peers: $GLIM_PEERS, else the first ancestor of this folder that holds
    shared/peers/algotom (the repository and its worktrees sit at different depths)."""
    if os.environ.get("GLIM_PEERS"):
        return os.path.abspath(os.environ["GLIM_PEERS"])
    d = HERE
    while True:
        candidate = os.path.join(d, "shared", "peers")
        if os.path.isdir(os.path.join(candidate, "algotom")):
            return candidate
        parent = os.path.dirname(d)
        if parent == d:
            raise FileNotFoundError(f"no shared/peers/algotom above {HERE}; set GLIM_PEERS")
        d = parent


def _on_path(package):
    path = os.path.join(folder(), package)
    if path not in sys.path:
        sys.path.insert(0, path)


@functools.lru_cache(maxsize=None)
def pystripe_core():
    _on_path("pystripe")
    sys.modules.setdefault("dcimg", types.SimpleNamespace(DCIMGFile=object))  # not on Debian; unused here
    np.float, np.int = float, int  # pystripe still uses the aliases numpy removed
    import pystripe.core

    return pystripe.core


@functools.lru_cache(maxsize=None)
def algotom_removal():
    _on_path("algotom")
    import algotom.prep.removal

    return algotom.prep.removal


@functools.lru_cache(maxsize=None)
def algotom_simulation():
    _on_path("algotom")
    import algotom.util.simulation

    return algotom.util.simulation


@functools.lru_cache(maxsize=None)
def sources_hash():
    """sha256 of the peers' Python sources and of the wrappers here: a cached score stands for
    exactly this code."""
    h = hashlib.sha256()
    files = [os.path.join(HERE, f) for f in ("peers.py", "munch.py", "notch.py")]
    for package in ("pystripe/pystripe", "algotom/algotom"):
        root = os.path.join(folder(), package)
        for d, _, names in sorted(os.walk(root)):
            files += [os.path.join(d, n) for n in sorted(names) if n.endswith(".py")]
    for path in files:
        h.update(os.path.relpath(path, folder() if path.startswith(folder()) else HERE).encode())
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


# ---- the methods: each takes an image whose stripes run its way ----


def _pystripe(img, sample_full, sigma, level, wavelet):
    core = pystripe_core()
    if sample_full is None:
        lo, hi = float(img.min()), float(img.max())
        span = hi - lo if hi > lo else 1.0
        a, b = PYSTRIPE_RANGE
        scaled = a + (img - lo) * ((b - a) / span)
        back = lambda out: lo + (out - a) * (span / (b - a))  # noqa: E731
    else:
        gain = 65535.0 / sample_full
        scaled, back = img * gain, lambda out: out / gain  # noqa: E731
    out = core.filter_streaks(scaled, sigma=list(sigma), level=level, wavelet=wavelet)
    return back(np.asarray(out, dtype=np.float64))


def _algotom(name):
    def run(img, sample_full, **setting):
        return getattr(algotom_removal(), name)(img, **setting)

    return run


def _munch(img, sample_full, **setting):
    import munch

    return munch.destripe(img, **setting)


def _notch(img, sample_full, **setting):
    import notch

    return notch.destripe(img, **setting)


class Method:
    """A destriper: its peer, its direction ("rows" or "columns": the way its stripes run), its
    documented defaults (None: it documents none) and a grid of settings."""

    def __init__(self, name, peer, direction, run, defaults, grid):
        self.name, self.peer, self.direction, self.run = name, peer, direction, run
        self.defaults, self.grid = defaults, grid

    def settings(self):
        """[(label, setting)]: "defaults" first where there are documented ones, then the grid."""
        out = [("defaults", self.defaults)] if self.defaults is not None else []
        return out + [(setting_text(s), s) for s in self.grid]


def setting_text(setting):
    return ",".join(f"{k}={'/'.join(map(str, v)) if isinstance(v, (list, tuple)) else v}" for k, v in setting.items())


def _grid(keys, rows):
    return [dict(zip(keys, r)) for r in rows]


def _remover(name, keys, rows):
    return Method(name, "algotom", "columns", _algotom(name), {}, _grid(keys, rows))


METHODS = [
    # pystripe documents no default bandwidth (its CLI's sigma 0 filters nothing); its README's
    # example, sigma=[128, 256], level=7, wavelet='db2', stands for the defaults.
    Method("filter_streaks", "pystripe", "rows", _pystripe, {"sigma": (128, 256), "level": 7, "wavelet": "db2"},
           _grid(("sigma", "level", "wavelet"),
                 [(s, lev, "db2") for s in ((8, 16), (32, 64), (128, 256)) for lev in (2, 4)]
                 + [((32, 64), 4, w) for w in ("db3", "db5")])),
    _remover("remove_stripe_based_sorting", ("size",), [(3,), (5,), (11,), (31,), (51,)]),
    _remover("remove_stripe_based_filtering", ("sigma", "size"), [(1, 11), (1, 21), (5, 21), (10, 21), (3, 11), (3, 41)]),
    _remover("remove_stripe_based_fitting", ("order", "sigma"), [(1, 10), (3, 10), (2, 5), (2, 20), (3, 5)]),
    _remover("remove_large_stripe", ("snr", "size"), [(1.5, 51), (2.0, 51), (3.0, 31), (3.0, 81), (2.0, 81)]),
    _remover("remove_dead_stripe", ("snr", "size"), [(2.0, 51), (4.0, 51), (3.0, 31), (3.0, 81)]),
    _remover("remove_all_stripe", ("snr", "la_size", "sm_size"),
             [(2.0, 51, 21), (4.0, 51, 21), (3.0, 51, 11), (3.0, 81, 31), (2.0, 81, 31)]),
    _remover("remove_stripe_based_wavelet_fft", ("level", "size"), [(3, 1), (7, 1), (5, 2), (5, 3), (4, 2)]),
    _remover("remove_stripe_based_fft", ("u", "v"), [(10, 1), (40, 1), (80, 1), (20, 2), (20, 3)]),
    _remover("remove_stripe_based_interpolation", ("snr", "size"), [(2.0, 51), (4.0, 51), (3.0, 31), (3.0, 81)]),
    # Münch and the notch: this project's versions, no documented defaults; the grids span the
    # ranges their searches in munch.py and notch.py found useful.
    Method("munch", "Münch", "columns", _munch, None,
           _grid(("wavelet", "levels", "sigma"),
                 [(w, lev, s) for w in ("db4", "db8") for lev in (1, 2, 4, 6) for s in (1.0, 2.0, 4.0)])),
    Method("notch", "notch", "columns", _notch, None,
           _grid(("width", "radius"), [(w, r) for w in (0.001, 0.004, 0.016, 0.032) for r in (0.005, 0.02, 0.1)])),
]
BY_NAME = {m.name: m for m in METHODS}
PEERS = ("pystripe", "algotom")  # the published peers; Münch and the notch are ours


def apply(method, setting, noisy, sample_full, horizontal, quantise):
    """method's result on `noisy` (stripes along the rows when `horizontal`), turned to the
    method's direction and back, then quantise(result)."""
    turn = horizontal != (method.direction == "rows")
    img = np.asarray(noisy, dtype=np.float64)
    img = img.T.copy() if turn else img
    out = np.asarray(method.run(img, sample_full, **setting), dtype=np.float64)
    out = out[: img.shape[0], : img.shape[1]]
    if out.shape != img.shape:
        raise ValueError(f"{method.name} returned {out.shape} for {img.shape}")
    return quantise(out.T if turn else out)


def main():
    import tifffile

    import generalisation_set

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--horizontal", action="store_true", help="the stripes run along the rows")
    ap.add_argument("--sample", default="float32", choices=sorted(generalisation_set.SAMPLES))
    args = ap.parse_args()
    noisy = tifffile.imread(args.image)
    full = generalisation_set.SAMPLES[args.sample][3]
    for m in METHODS:
        label, setting = m.settings()[0]
        t0 = time.perf_counter()
        try:
            out = apply(m, setting, noisy, full, args.horizontal, lambda a: generalisation_set.quantise(a, args.sample))
            note = f"changed rms {np.sqrt(np.mean((out - noisy.astype(np.float64)) ** 2)):.4g}"
        except Exception as e:  # a peer may refuse an image; say so and go on
            note = f"raised {type(e).__name__}: {e}"
        print(f"{m.name:36s} {label:28s} {time.perf_counter() - t0:6.2f} s  {note}")


if __name__ == "__main__":
    main()

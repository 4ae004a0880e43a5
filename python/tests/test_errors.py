"""Refusals: TypeError or ValueError with a message naming the fault, never a crash."""

import os
import re
import resource
import subprocess
import sys

import numpy as np
import pytest

import glim
from glim import _core

M, N = 12, 10
IMAGE = np.random.default_rng(3).random((M, N))
STACK, TYPES, ALPHAS = glim.filters.stack(["line", "dirac"], M, N)
GOOD = dict(image=IMAGE, epsilon=0.01, penalty_types=TYPES, filters=STACK, alphas=ALPHAS,
            max_iterations=20, precision=1e-3, bound=1.0)


def solve(**changes):
    return glim.solve(**{**GOOD, **changes})


SOLVE_CASES = [
    # (changes, exception, fragment of the message, GLIM_c's identifier or None)
    (dict(image=IMAGE.astype(complex)), TypeError, "image must hold real numbers", None),
    (dict(image=IMAGE > 0.5), TypeError, "image must hold real numbers", None),
    (dict(image=IMAGE.astype(object)), TypeError, "it is object", None),
    (dict(image=IMAGE.ravel()), ValueError, "image must be 2-D", None),
    (dict(image=np.zeros((0, N)), filters=np.zeros((0, N, 2))), ValueError, "at least one row",
     "GLIM_c:emptyImage"),
    (dict(filters=STACK[:, :-1]), ValueError, "filters must have shape (M, N, m) = (12, 10, 2)",
     None),
    (dict(filters=STACK[:, :, :1]), ValueError, "filters must have shape", None),
    (dict(alphas=ALPHAS[:1]), ValueError, "alphas must hold m = 2 values", None),
    (dict(penalty_types=[], filters=STACK[:, :, :0], alphas=[]), ValueError,
     "at least one filter", "GLIM_c:noFilters"),
    (dict(penalty_types=[[2, 2]]), ValueError, "penalty_types must be 1-D", None),
    (dict(epsilon=[]), ValueError, "'epsilon' must hold a value", None),
    (dict(bound="1"), TypeError, "bound must hold real numbers", None),
    (dict(max_iterations=np.nan), ValueError, "'maxIterations' must be a finite number",
     "GLIM_c:badMaxIterations"),
    (dict(max_iterations=2.0**31), ValueError, "32-bit integer range", "GLIM_c:badMaxIterations"),
    (dict(max_iterations=0.9), ValueError, "at least 1", "GLIM_c:badMaxIterations"),
    (dict(filters=np.zeros_like(STACK)), ValueError, "the gradient cannot see them",
     "GLIM_c:degenerateFilters"),
    (dict(filters=np.ones_like(STACK)), ValueError, "constant", "GLIM_c:degenerateFilters"),
]


@pytest.mark.parametrize("changes, error, fragment, identifier", SOLVE_CASES)
def test_solve_refuses(changes, error, fragment, identifier):
    with pytest.raises(error) as caught:
        solve(**changes)
    assert fragment in str(caught.value)
    if identifier is not None:
        assert isinstance(caught.value, glim.InputError) and caught.value.id == identifier


def test_solve_options_are_checked():
    with pytest.raises(ValueError, match="engine must be 'fast' or 'reference'"):
        glim.solve(**GOOD, engine="quick")
    with pytest.raises(ValueError, match="threads must be an integer >= 1"):
        glim.solve(**GOOD, threads=0)


def test_non_finite_values_flow_through_the_low_level_call():
    # GLIM_c refuses none of them; the high-level call does.
    image = IMAGE.copy()
    image[3, 4] = np.nan
    r = glim.solve(**{**GOOD, "image": image, "precision": np.nan, "max_iterations": 11})
    assert np.isnan(r.primal_history[0]) and r.last_iteration == 10


DESTRIPE_CASES = [
    (dict(image=IMAGE.astype(np.complex128)), TypeError, "dtype must be one of uint8"),
    (dict(image=IMAGE.astype(np.float16)), TypeError, "it is float16"),
    (dict(image=IMAGE.astype(np.int64)), TypeError, "it is int64"),
    (dict(image=IMAGE[0]), ValueError, "image must be 2-D (Y, X) or a stack (..., Y, X)"),
    (dict(image=np.zeros((2, 0, 4))), ValueError, "image is empty"),
    (dict(progress="yes"), TypeError, "progress must be True, False or None; it is str"),
    (dict(image=np.zeros((0, 4))), ValueError, "image is empty"),
    (dict(image=np.where(IMAGE > 0.9, np.inf, IMAGE)), ValueError, "not finite"),
    (dict(dtype=np.complex64), TypeError, "dtype must be one of"),
    (dict(epsilon=np.nan), ValueError, "epsilon must be a finite number >= 0"),
    (dict(epsilon=-1e-3), ValueError, "epsilon must be a finite number >= 0"),
    (dict(precision=np.inf), ValueError, "precision must be a finite number >= 0"),
    (dict(bound=0.0), ValueError, "bound must be a finite number > 0"),
    (dict(bound=np.inf), ValueError, "bound must be a finite number > 0"),
    (dict(scale=np.nan), ValueError, "scale must be a finite number > 0"),
    # auto is the name alone: 0, the tool's "--scale 0", is a scale outside its limits.
    (dict(scale=0), ValueError, "scale must be a finite number > 0 or auto; it is 0"),
    (dict(scale=0.0, filters="default"), ValueError,
     "scale must be a finite number > 0 or auto; it is 0"),
    (dict(scale=-0.0), ValueError, "scale must be a finite number > 0 or auto; it is -0"),
    (dict(scale=""), TypeError, "scale must be a real number; it is str"),
    (dict(threads=2**64), ValueError, "threads must be an integer from 1 to 4096"),
    (dict(max_iterations=2**64), ValueError, "max_iterations must be an integer from 1"),
    (dict(scale="big"), TypeError, "scale must be a real number"),
    (dict(max_iterations=2.5), ValueError, "max_iterations must be an integer from 1"),
    (dict(max_iterations=0), ValueError, "max_iterations must be an integer from 1"),
    (dict(max_iterations=True), TypeError, "max_iterations must be an integer"),
    (dict(filters="curve"), ValueError, "filter 'curve': unknown kind 'curve'"),
    (dict(filters="line:angle=nan"), ValueError, "angle=nan is not a finite number"),
    (dict(filters="line:width=0"), ValueError, "width must be positive"),
    (dict(filters="dirac:angle=3"), ValueError, "'angle' is not a parameter of dirac"),
    (dict(filters=[{"angle": 3}]), ValueError, "a filter dict needs a 'kind'"),
    (dict(filters=[{"kind": "line", "width": None}]), TypeError, "width must be a number"),
    (dict(filters=[3]), TypeError, "a filter description is a string"),
    (dict(filters=[]), ValueError, "filters is empty"),
    (dict(filters="file:path=/nonexistent/p.tif"), OSError, "/nonexistent/p.tif"),
    (dict(filters="line,gabor"), ValueError, "unknown kind"),
    (dict(method="fast"), ValueError,
     "method must be one of auto, fourier, primal-dual; it is 'fast'"),
    (dict(method=1), TypeError, "method must be a string"),
    (dict(arithmetic="half"), ValueError,
     "arithmetic must be one of double, single; it is 'half'"),
    (dict(arithmetic=32), TypeError, "arithmetic must be a string"),
    (dict(method="fourier", filters=["line", "dirac:penalty=1"]), ValueError,
     "method fourier needs the fast engine and every penalty quadratic or absolute on a full-length "
     "line; filter 2 has penalty 1"),
    (dict(method="fourier", engine="reference"), ValueError,
     "method fourier needs the fast engine and every penalty quadratic or absolute on a full-length "
     "line; engine is reference"),
    # Results that cannot be represented: the scaled image, the solve, the output's type.
    (dict(scale=5e-324), ValueError, "divided by the scale 4.94066e-324 overflows"),
    (dict(scale=5e-324, filters="default"), ValueError,
     "divided by the scale 4.94066e-324 overflows"),
    (dict(scale=1e-200, filters="default"), ValueError, "the solve overflowed"),
    (dict(scale=1e-200), ValueError, "the noise model's weight of 'dirac:"),
    (dict(image=IMAGE[:5, :6]), ValueError,
     "image: the noise model needs at least 8 x 8 pixels; the slice is 5 x 6"),
    # The scheme on the fields overflows with so large an eps; the solve in the image alone not.
    (dict(epsilon=1e308, method="primal-dual"), ValueError, "the solve overflowed"),
    (dict(image=IMAGE * 1e39, dtype=np.float32), ValueError, "is beyond the range of float32"),
]


@pytest.mark.parametrize("changes, error, fragment", DESTRIPE_CASES)
def test_destripe_refuses(changes, error, fragment):
    args = {"image": IMAGE, **changes}
    with pytest.raises(error) as caught:
        glim.destripe(args.pop("image"), **args)
    assert fragment in str(caught.value)


@pytest.mark.parametrize("scale, error, fragment", [
    (0, ValueError, "scale must be a finite number > 0 or auto; it is 0"),
    (0.0, ValueError, "scale must be a finite number > 0 or auto; it is 0"),
    (-1.0, ValueError, "scale must be a finite number > 0 or auto; it is -1"),
    (np.inf, ValueError, "scale must be a finite number > 0 or auto; it is inf"),
    ("", TypeError, "scale must be a real number; it is str"),
])
def test_estimate_model_refuses_a_scale_beyond_its_limits(scale, error, fragment):
    image = np.random.default_rng(5).random((16, 16))
    with pytest.raises(error) as caught:
        glim.estimate_model(image, scale)
    assert fragment in str(caught.value)


@pytest.mark.parametrize("call, error, fragment", [
    (lambda: glim.filters.line(0, 5), ValueError, "rows must be between 1 and 2147483647"),
    (lambda: glim.filters.line(5, 2**31), ValueError, "columns must be between 1"),
    (lambda: glim.filters.line(5.0, 5), TypeError, "rows must be an integer"),
    (lambda: glim.filters.line(8, 8, width=-1), ValueError, "width"),
    (lambda: glim.filters.gabor(8, 8, period=np.inf), ValueError, "period"),
    (lambda: glim.filters.line(8, 8, angle=np.nan), ValueError, "angle"),
    (lambda: glim.filters.pattern(np.ones((9, 2)), 8, 8), ValueError, "larger"),
    (lambda: glim.filters.pattern(np.zeros((2, 2)), 8, 8), ValueError, "non-zero"),
    (lambda: glim.filters.pattern(np.ones(3), 8, 8), ValueError, "pattern must be 2-D"),
    (lambda: glim.filter_spec("line", angle=float("inf")), ValueError, "not a finite number"),
    (lambda: glim.filter_spec("file", path="a,b"), ValueError, "cannot hold a comma"),
])
def test_filters_refuse(call, error, fragment):
    with pytest.raises(error) as caught:
        call()
    assert fragment.lower() in str(caught.value).lower()


@pytest.mark.parametrize("call, error", [
    # The compiled functions check what the Python layer would have converted.
    (lambda: _core.solve(np.ascontiguousarray(IMAGE), 0.0, TYPES, STACK, ALPHAS, 5, 0, 1),
     ValueError),
    (lambda: _core.solve(np.asfortranarray(IMAGE, dtype=np.float32), 0.0, TYPES, STACK, ALPHAS,
                         5, 0, 1), TypeError),
    (lambda: _core.solve(np.asfortranarray(IMAGE), 0.0, TYPES, STACK[:, :, :1], ALPHAS, 5, 0, 1),
     ValueError),
    (lambda: _core.destripe_slice(np.asfortranarray(IMAGE), STACK, TYPES, ALPHAS, 0.0, 5, 0.0,
                                  1.0, 0.0, "fast", 1, "complex128"), TypeError),
    (lambda: _core.robust_range(np.ones((3, 3))[::2]), ValueError),
])
def test_compiled_functions_refuse_unchecked_input(call, error):
    with pytest.raises(error):
        call()


# Run in a child interpreter with 1 GB of data left to take, so that what a fault would allocate
# fails there instead of taking the machine's memory.
BUDGET_BEYOND_MEMORY = """
import numpy as np, glim
image = np.random.default_rng(3).random((12, 10))
stack, types, alphas = glim.filters.stack(["line", "dirac"], 12, 10)
try:
    glim.solve(image, 0.01, types, stack, alphas, 2**31 - 1, 0.9, 1.0, console=lambda line: None)
    print("solve accepted")
except MemoryError as e:
    print("solve MemoryError:", e)
try:
    glim.filters.stack(["line", "dirac"], 30000, 30000)
    print("filter stack made")
except MemoryError as e:
    print("filter stack MemoryError:", e)
restored, info = glim.destripe(image, "default", max_iterations=2**31 - 1, precision=0.9,
                               return_info=True,
                               console=lambda line: None)
print("destripe stopped at", info.last_iteration, "keeping", list(info.iterations),
      len(info.gap_history), len(info.primal_history), len(info.dual_history))
"""


def test_memory_is_checked_before_the_outputs_and_a_budget_costs_destripe_nothing():
    def limit():
        resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", BUDGET_BEYOND_MEMORY], capture_output=True,
                         text=True, env=env, preexec_fn=limit, timeout=120)
    assert run.returncode == 0, run.stderr
    # glim.solve's three histories of 2^31 - 1 doubles: 51.5 GB, refused before they exist.
    refusal = (r"^solve MemoryError: this solve \(its outputs and working storage\) needs "
               r"51\.[0-9] GB of memory; [0-9.]+ [MG]B are available$")
    assert re.search(refusal, run.stdout, re.M), run.stdout
    assert "destripe stopped at 10 keeping [0, 10] 2 2 2" in run.stdout, run.stdout
    # Two 30000 x 30000 filters and room to build them: 28.8 GB, refused before the stack exists.
    stack = (r"^filter stack MemoryError: the filter stack \(M\*N\*m = 1800000000 doubles\) needs "
             r"28\.8 GB of memory; [0-9.]+ [MG]B are available$")
    assert re.search(stack, run.stdout, re.M), run.stdout

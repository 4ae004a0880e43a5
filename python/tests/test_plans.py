"""Plans kept across calls: destripe and glim.dask.destripe restore every slice through the plan of
its shape and filters, with the results of a slice restored alone, from any number of threads."""

import threading
from concurrent.futures import ThreadPoolExecutor

import dask
import numpy as np
import pytest

import glim
import glim.dask
from glim import _core, _solve
from support import same_bits, striped_scene

FILTERS = ["line:length=15", "dirac"]
FEW = dict(max_iterations=21)


def alone(image, filters=FILTERS, dtype=None, **options):
    """`image` restored by destripe_slice, through a plan made for it alone."""
    p = _solve._parameters(glim.DEFAULTS["epsilon"], options.get("max_iterations", 21),
                           glim.DEFAULTS["precision"], glim.DEFAULTS["bound"],
                           options.get("scale"), "fast", options.get("threads", 1), "auto",
                           filters)
    stack = _core.filter_stack(filters, *image.shape)
    out_type = np.dtype(dtype or image.dtype).name
    return _core.destripe_slice(np.asfortranarray(image, dtype=np.float64), *stack,
                                p["epsilon"], p["max_iterations"], p["precision"], p["bound"],
                                p["scale"], "fast", p["threads"], out_type)


@pytest.fixture
def stack(rng):
    """Four slices of one shape, of different contents and ranges."""
    slices = []
    for k in range(4):
        _, noisy = striped_scene(rng, 40, 36)
        slices.append(np.round(noisy * (500 + 3000 * k) + 100 * k).astype(np.uint16))
    return slices


@pytest.fixture(autouse=True)
def no_plans():
    glim.release_plans()
    yield
    glim.release_plans()


def test_one_plan_restores_a_stack_as_each_slice_alone(stack):
    for dtype in (None, "float32"):
        got = [glim.destripe(s, FILTERS, dtype=dtype, return_info=True, **FEW) for s in stack]
        for s, (restored, info) in zip(stack, got):
            want = alone(s, dtype=dtype)
            assert same_bits(restored, want[0])
            assert info.scale == want[1]
            assert same_bits(info.gap_history, want[3])
            assert info.console == want[8]
    assert len(_solve._plans) == 1
    (plan,) = _solve._plans.values()
    assert plan.shape == stack[0].shape
    assert plan.idle_restorers == 1


def test_plans_are_kept_per_shape_filters_engine_and_threads_the_most_recent_few(rng):
    calls = [((24, 20), FILTERS, 1), ((24, 20), ["dirac"], 1), ((20, 24), FILTERS, 1),
             ((24, 20), FILTERS, 2), ((24, 20), FILTERS, 1), ((30, 30), FILTERS, 1)]
    for shape, filters, threads in calls:
        image = rng.random(shape)
        assert same_bits(glim.destripe(image, filters, threads=threads, **FEW),
                         alone(image, filters, threads=threads)[0])
    # Five different keys, the fifth call reusing the first's plan: the first two made are gone.
    kept = [(key[0], list(key[1]), key[3]) for key in _solve._plans]
    assert kept == [((20, 24), FILTERS, 1.0), ((24, 20), FILTERS, 2.0), ((24, 20), FILTERS, 1.0),
                    ((30, 30), FILTERS, 1.0)]


def test_threads_restore_at_once_each_with_a_restorer_of_its_own(rng):
    slices = [rng.random((96, 80)) for _ in range(12)]
    want = [alone(s, max_iterations=201)[0] for s in slices]
    barrier = threading.Barrier(4)

    def run(image):
        barrier.wait(timeout=60)  # four calls start together, three times over
        return glim.destripe(image, FILTERS, max_iterations=201)

    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(run, slices))
    assert all(same_bits(g, w) for g, w in zip(got, want))
    (plan,) = _solve._plans.values()
    # Every restorer went back to the plan, and none was made beyond the threads.
    assert 1 <= plan.idle_restorers <= 4


def test_a_plan_refuses_a_slice_of_another_shape_and_stays_usable(rng):
    image = rng.random((24, 20))
    plan = _core.RestorePlan(*_core.filter_stack(FILTERS, 24, 20), "fast", 1)
    p = _solve._parameters(glim.DEFAULTS["epsilon"], 21, glim.DEFAULTS["precision"],
                           glim.DEFAULTS["bound"], None, "fast", 1, "auto", FILTERS)
    args = (p["epsilon"], p["max_iterations"], p["precision"], p["bound"], p["scale"], "float64")
    with pytest.raises(ValueError, match=r"image must have shape \(24, 20\), the plan's; it has "
                                         r"shape \(20, 24\)"):
        plan.restore(np.asfortranarray(image.T.copy()), *args)
    bad = image.copy()
    bad[3, 4] = np.inf
    with pytest.raises(ValueError, match="not finite"):
        plan.restore(np.asfortranarray(bad), *args)
    assert same_bits(plan.restore(np.asfortranarray(image), *args)[0], alone(image)[0])
    assert plan.idle_restorers == 1


def test_dask_blocks_of_one_shape_share_a_plan(stack):
    array = np.stack(stack)
    with dask.config.set(scheduler="threads", num_workers=3):
        got = glim.dask.destripe(array, FILTERS, **FEW).compute()
    for s, g in zip(stack, got):
        assert same_bits(g, alone(s)[0])
    assert len(_solve._plans) == 1
    (plan,) = _solve._plans.values()
    assert 1 <= plan.idle_restorers <= 3

"""glim.solve: GLIM_c's inputs and outputs on NumPy arrays."""

import logging
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import glim
from support import same_bits, striped_scene


# A precision whose gap test never passes: the gap does not fall to minus its start (it can dip
# just below 0 by rounding, so precision 0 may stop).
NEVER = -1.0


def problem(image, filters=None, **overrides):
    """GLIM_c's eight inputs for `image` with a line and a dirac (or `filters`), as keywords."""
    stack, types, alphas = glim.filters.stack(filters or ["line", "dirac"], *np.shape(image))
    p = dict(image=image, epsilon=0.004, penalty_types=types, filters=stack, alphas=alphas,
             max_iterations=40, precision=1e-3, bound=1.0)
    p.update(overrides)
    return p


def outputs(r):
    return [r.restored, r.gap_history, r.primal_history, r.dual_history, r.lambdas, r.dual_field]


def test_memory_order_and_integer_inputs_give_the_same_bits(rng):
    levels = rng.integers(0, 200, size=(20, 13))
    base = problem(np.asfortranarray(levels, dtype=np.float64))
    reference = glim.solve(**base)
    assert np.all(np.asarray(base["alphas"]) == np.round(base["alphas"]))  # exact as int16
    variants = [
        problem(np.ascontiguousarray(levels, dtype=np.float64)),  # C order
        problem(levels.astype(np.int32)),                          # converted exactly
        problem(np.asfortranarray(levels, dtype=np.float64), penalty_types=[2, 2],
                alphas=np.asarray(base["alphas"]).astype(np.int16),
                max_iterations=np.array([40.7])),
    ]
    for p in variants:
        r = glim.solve(**p)
        assert all(same_bits(a, b) for a, b in zip(outputs(r), outputs(reference)))
        assert r.last_iteration == reference.last_iteration


def test_outputs_have_the_gateway_shapes(striped):
    _, noisy = striped
    p = problem(noisy, ["line", "dirac", "gabor"], max_iterations=25, precision=NEVER)
    r = glim.solve(**p)
    M, N = noisy.shape
    assert r.restored.shape == (M, N) and r.lambdas.shape == (M, N, 3)
    assert r.dual_field.shape == (M, N, 2)
    assert all(h.shape == (25,) for h in (r.gap_history, r.primal_history, r.dual_history))
    # Entries 0, 1 (the gap's placeholder), 10 and 20 are written; the others stay 0.
    written = np.zeros(25, bool)
    written[[0, 10, 20]] = True
    assert np.all(r.primal_history[~written] == 0) and np.all(r.primal_history[written] != 0)
    assert r.gap_history[1] == 100000.0
    assert r.last_iteration == 24 and not r.converged


@pytest.mark.parametrize("budget, length, last",
                         [(1, 1, 0), (1.9, 1, 0), (2.9, 2, 1), (12, 12, 11)])
def test_budget_is_truncated_toward_zero(striped, budget, length, last):
    _, noisy = striped
    r = glim.solve(**problem(noisy, max_iterations=budget, precision=NEVER))
    assert r.gap_history.shape == (length,) and r.last_iteration == last
    if length == 1:
        # No iteration: the image comes back unchanged and the fields are zero.
        assert same_bits(r.restored, noisy)
        assert not r.lambdas.any() and not r.dual_field.any()


def test_early_stop_on_the_gap_test(striped):
    _, noisy = striped
    r = glim.solve(**problem(noisy, max_iterations=1000, precision=1e-2))
    k = r.last_iteration
    assert r.converged and k % 10 == 0 and 0 < k < 999
    assert r.gap_history[k] < 1e-2 * r.gap_history[0]
    assert all(r.gap_history[j] >= 1e-2 * r.gap_history[0] for j in range(10, k, 10))
    assert not r.gap_history[k + 1:].any()
    assert f"Stopping criterion satisfied after {k} iterations -- Successful" in r.console


def test_without_fields_the_rest_is_unchanged(striped):
    _, noisy = striped
    full = glim.solve(**problem(noisy))
    bare = glim.solve(**problem(noisy), fields=False)
    assert bare.lambdas is None and bare.dual_field is None
    assert all(same_bits(a, b) for a, b in zip(outputs(bare)[:4], outputs(full)[:4]))


def test_reference_engine_agrees_to_rounding(striped):
    _, noisy = striped
    fast = glim.solve(**problem(noisy, max_iterations=200))
    reference = glim.solve(**problem(noisy, max_iterations=200), engine="reference")
    assert reference.last_iteration == fast.last_iteration
    for a, b in zip(outputs(reference), outputs(fast)):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-9 * np.abs(b).max())


class TestConsole:
    def test_lines_go_to_the_glim_logger_not_to_stdout(self, striped, caplog, capfd):
        _, noisy = striped
        with caplog.at_level(logging.INFO, logger="glim"):
            r = glim.solve(**problem(noisy))
        lines = [rec.getMessage() for rec in caplog.records if rec.name == "glim"]
        assert lines == r.console.splitlines() and lines[0].startswith("Primal0 : ")
        assert capfd.readouterr().out == ""

    def test_a_callback_takes_the_lines_instead(self, striped, caplog):
        _, noisy = striped
        got = []
        with caplog.at_level(logging.INFO, logger="glim"):
            r = glim.solve(**problem(noisy), console=got.append)
        assert got == r.console.splitlines() and len(got) >= 1
        assert not [rec for rec in caplog.records if rec.name == "glim"]


class TestThreads:
    def test_concurrent_solves_match_sequential_ones(self):
        # The console sink is per thread and the planner is shared: each solve must keep its own.
        images = [striped_scene(np.random.default_rng(seed), 48, 40)[1] for seed in range(6)]
        alone = [glim.solve(**problem(im, max_iterations=60)) for im in images]
        with ThreadPoolExecutor(max_workers=6) as pool:
            together = list(pool.map(lambda im: glim.solve(**problem(im, max_iterations=60)),
                                     images))
        for a, b in zip(alone, together):
            assert a.console == b.console
            assert all(same_bits(x, y) for x, y in zip(outputs(a), outputs(b)))

    def test_the_gil_is_released_during_the_solve(self, rng):
        # While one thread runs a long solve, this thread completes many short ones. Were the GIL
        # held for the whole call, this thread could run only in the few switch intervals before
        # the long solve starts and after it ends: a handful of short solves at most.
        _, big = striped_scene(rng, 192, 192)
        _, small = striped_scene(rng, 32, 32)
        long_done = threading.Event()

        def long_solve():
            glim.solve(**problem(big, max_iterations=400, precision=NEVER), fields=False)
            long_done.set()

        worker = threading.Thread(target=long_solve)
        worker.start()
        short = 0
        while short < 40 and not long_done.is_set():
            glim.solve(**problem(small, max_iterations=100, precision=NEVER), fields=False)
            short += 1
        overlapped = not long_done.is_set()
        worker.join()
        assert short == 40 and overlapped


def test_ctrl_c_stops_a_running_solve_and_the_next_one_is_unaffected(rng):
    # Ctrl-C is SIGINT to the process; Python's handler raises KeyboardInterrupt on the main
    # thread. The budget would take minutes (about 0.6 ms an iteration here); the interrupt must
    # end the solve long before, with nothing of it left to disturb the next call.
    _, image = striped_scene(rng, 128, 128)
    short = problem(image, max_iterations=30, precision=NEVER)
    before = glim.solve(**short)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            glim.solve(**problem(image, max_iterations=1_000_000, precision=NEVER))
    finally:
        timer.cancel()
    assert time.monotonic() - start < 60.0
    after = glim.solve(**short)
    for a, b in zip(outputs(before), outputs(after)):
        assert same_bits(a, b)

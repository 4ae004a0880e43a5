"""Stopping solves: glim.cancel() and Ctrl-C end the solves running on every thread, after the
current iteration, and leave nothing behind that changes a later call."""

import json
import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor, wait

import numpy as np
import pytest

import glim
from support import same_bits

# Far more iterations than the tests wait for (each takes well under a millisecond at these
# sizes): a solve that ends with an iteration below BUDGET // 100 was stopped, not finished.
# On the fields, plain total variation (epsilon 0) converges slowly enough that precision 0 never
# stops it within that time; the solve in the image alone, and epsilon > 0, reach the gap's
# rounding floor (a gap below 0 passes the test) within a few thousand. The C++ tests stop the
# solve in the image alone by the same callback (tests/test_restore.cpp).
BUDGET = 1_000_000
LONG = dict(max_iterations=BUDGET, epsilon=0.0, precision=0.0, method="primal-dual")


def images(count, size=64):
    rng = np.random.default_rng(11)
    return [rng.random((size, size)) for _ in range(count)]


def long_destripe(image, threads=1):
    return glim.destripe(image, "default", **LONG, threads=threads)


def cancel_when_running(started, count):
    """glim.cancel() once `count` solves have begun (their first console line is logged only at
    the end, so a short wait after the submissions stands in for it)."""
    for _ in range(count):
        assert started.acquire(timeout=60)
    time.sleep(0.2)
    glim.cancel()


# The solve's own threads (threads=3) stop with the thread that drives it.
@pytest.mark.parametrize("where, threads", [("main thread", 1), ("main thread", 3),
                                            ("thread pool", 1), ("thread pool", 3)])
def test_cancel_stops_running_solves_and_later_ones_run_normally(where, threads):
    slices = images(3)
    before = [glim.destripe(s, "default", max_iterations=25) for s in slices]
    started = threading.Semaphore(0)

    def run(image):
        started.release()
        try:
            long_destripe(image, threads)
        except glim.Cancelled as e:
            return e.iteration
        return None

    if where == "main thread":
        canceller = threading.Thread(target=cancel_when_running, args=(started, 1))
        canceller.start()
        iterations = [run(slices[0])]
        canceller.join()
    else:
        with ThreadPoolExecutor(len(slices)) as pool:
            futures = [pool.submit(run, s) for s in slices]
            cancel_when_running(started, len(slices))
            done, _ = wait(futures, timeout=60)
            assert len(done) == len(futures), "a solve went on after glim.cancel()"
            iterations = [f.result() for f in futures]
    assert all(k is not None and 1 <= k < BUDGET // 100 for k in iterations), iterations
    after = [glim.destripe(s, "default", max_iterations=25) for s in slices]
    assert all(same_bits(a, b) for a, b in zip(before, after))


def python(tmp_path, script, *args, timeout):
    """`script` run by this interpreter in a fresh process, with this glim package."""
    path = tmp_path / "script.py"
    path.write_text(script)
    package = os.path.dirname(os.path.dirname(os.path.abspath(glim.__file__)))
    env = {**os.environ, "PYTHONPATH": package}
    return subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True,
                          timeout=timeout, cwd=tmp_path, env=env)


# Run in a fresh interpreter, as a user's script: glim imported on the main thread installs its
# SIGINT handler; SIGINT arrives while the main thread waits for solves on worker threads.
CTRL_C_SCRIPT = r"""
import json, logging, os, signal, sys, threading, time
from concurrent.futures import ThreadPoolExecutor, wait
import numpy as np
import glim

mode, long = sys.argv[1], json.loads(sys.argv[2])
if mode == "dask":
    import dask.array as da, glim.dask  # before the timer: the import alone takes about 0.4 s
rng = np.random.default_rng(11)
slices = [rng.random((64, 64)) for _ in range(4)]
before = [glim.destripe(s, "default", max_iterations=25) for s in slices]

stopped = []  # the iteration each cancelled solve reached, from the logger "glim"
class Collect(logging.Handler):
    def emit(self, record):
        if record.msg.startswith("solve cancelled"):
            stopped.append(record.args[0])
log = logging.getLogger("glim")
log.setLevel(logging.INFO)
log.addHandler(Collect())

interrupted = False
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    if mode == "pool":
        with ThreadPoolExecutor(len(slices)) as pool:
            futures = [pool.submit(glim.destripe, s, **long) for s in slices]
            try:
                wait(futures)
            except KeyboardInterrupt:
                interrupted = True
                wait(futures, timeout=60)
        after = [glim.destripe(s, "default", max_iterations=25) for s in slices]
    else:
        stack = da.from_array(np.stack(slices), chunks=(1, 64, 64))
        try:
            # With the bar drawn: the interrupt reaches the solves all the same, and closes it.
            glim.dask.destripe(stack, "default", progress=True, **long).compute(
                scheduler="threads", num_workers=len(slices))
        except KeyboardInterrupt:
            interrupted = True
        deadline = time.monotonic() + 60
        while len(stopped) < len(slices) and time.monotonic() < deadline:
            time.sleep(0.05)
        after = list(glim.dask.destripe(stack, "default", max_iterations=25)
                     .compute(scheduler="threads"))
except KeyboardInterrupt:
    interrupted = None  # the interrupt reached the main thread where it was not expected
same = all(np.array_equal(a.view(np.uint64), b.view(np.uint64)) for a, b in zip(before, after))
print(json.dumps(dict(interrupted=interrupted, stopped=stopped, same_after=same,
                      handler=signal.getsignal(signal.SIGINT).__module__)))
"""


@pytest.mark.parametrize("mode", ["pool", "dask"])
def test_ctrl_c_stops_solves_on_worker_threads(tmp_path, mode):
    if mode == "dask":
        pytest.importorskip("dask.array")
    # Without the cancellation the four solves run their whole budget: minutes, past the timeout.
    run = python(tmp_path, CTRL_C_SCRIPT, mode, json.dumps(LONG), timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["interrupted"] is True and report["handler"] == "glim._interrupt"
    assert len(report["stopped"]) == 4, report
    assert all(1 <= k < BUDGET // 100 for k in report["stopped"]), report
    assert report["same_after"]
    if mode == "dask":
        assert re.search(r"glim: +0%\|[^|]*\| 0/4 [^\r]*\n$", run.stderr), run.stderr


KEEP_HANDLER_SCRIPT = r"""
import signal
def own(signum, frame):
    pass
signal.signal(signal.SIGINT, own)
import glim
print(signal.getsignal(signal.SIGINT) is own)
"""


def test_a_handler_of_the_program_is_kept(tmp_path):
    run = python(tmp_path, KEEP_HANDLER_SCRIPT, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "True"

"""The tqdm bar over the slices of glim.destripe's stacks and of glim.dask.destripe: on stderr
when asked (or on a terminal), never with progress=False, silently none without tqdm, and closed
when a slice fails."""

import io
import re
import sys

import numpy as np
import pytest

import glim
from support import same_bits, striped_scene

OPTIONS = dict(filters="default", max_iterations=20)


def slices(rng, count):
    return np.stack([striped_scene(rng, 24, 20)[1] for _ in range(count)])


def through_destripe(images, progress):
    return glim.destripe(images, **OPTIONS, progress=progress)


def through_dask(images, progress):
    da = pytest.importorskip("dask.array")
    import glim.dask
    lazy = glim.dask.destripe(da.from_array(images, chunks=(1, 24, 20)), **OPTIONS,
                              progress=progress)
    return lazy.compute(scheduler="threads", num_workers=2)


RUNS = {"stack": (through_destripe, 3), "image": (through_destripe, 1), "dask": (through_dask, 3)}


def last_line(err):
    """The bar as tqdm last drew it (it redraws after a carriage return)."""
    return err.rsplit("\r", 1)[-1]


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("progress, terminal, has_tqdm", [
    (True, False, True),
    (None, False, True),
    (None, True, True),
    (False, True, True),
    (True, True, False),
])
def test_a_bar_over_the_slices_when_asked_or_on_a_terminal(rng, capfd, monkeypatch, run,
                                                           progress, terminal, has_tqdm):
    call, count = RUNS[run]
    shown = has_tqdm and (progress is True or (progress is None and terminal and count > 1))
    images = slices(rng, count)
    expected = np.stack([glim.destripe(s, **OPTIONS) for s in images])
    if run == "image":
        images, expected = images[0], expected[0]
    capfd.readouterr()
    if terminal:
        monkeypatch.setattr(sys, "stderr", Terminal())
    if not has_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    restored = call(images, progress)
    out, err = capfd.readouterr()
    if terminal:
        err += sys.stderr.getvalue()
    assert same_bits(restored, expected) and out == ""
    if shown:
        assert re.fullmatch(rf"glim: 100%\|[^|]*\| {count}/{count} \[[^]]*slice/s\]\n",
                            last_line(err)), err
    else:
        assert err == ""


@pytest.mark.parametrize("run", ["stack", "dask"])
def test_a_failed_slice_closes_the_bar(rng, capfd, run):
    call, count = RUNS[run]
    images = slices(rng, count)
    images[1, 3, 4] = np.inf
    # The traceback kept, as an interactive session keeps the last one: it holds the bar.
    with pytest.raises(ValueError, match="not finite") as caught:
        call(images, True)
    err = capfd.readouterr().err
    assert caught.traceback
    # Closed short of the total, the line ended; the slices after the failure are not solved
    # in a loop, and on Dask's threads the others may be done or not.
    done = "1" if run == "stack" else "[0-2]"
    assert re.fullmatch(rf"glim: +\d+%\|[^|]*\| {done}/3 \[[^]]*\]\n", last_line(err)), err
    # The blocks handed out before the failure draw nothing more; a later call draws one bar of
    # its own, from the start to the end.
    call(slices(rng, count), True)
    later = capfd.readouterr().err
    assert later.count("glim:   0%") == 1
    assert re.fullmatch(r"glim: 100%\|[^|]*\| 3/3 \[[^]]*\]\n", last_line(later)), later


def test_blocks_in_other_processes_draw_no_bar(rng, capfd):
    # Their stderr is the caller's terminal too, where each would draw a bar of its own.
    da = pytest.importorskip("dask.array")
    import glim.dask
    images = slices(rng, 2)
    lazy = glim.dask.destripe(da.from_array(images, chunks=(1, 24, 20)), **OPTIONS, progress=True)
    restored = lazy.compute(scheduler="processes", num_workers=2)
    assert same_bits(restored, np.stack([glim.destripe(s, **OPTIONS) for s in images]))
    assert capfd.readouterr().err == ""


def test_blocks_handed_out_before_a_failure_draw_nothing_more(capfd):
    # The threaded scheduler may start a block it handed out before another block failed; as
    # Dask's blocks would run, in order, on one bar.
    from glim._progress import Shared
    shared = Shared(3, True)
    with pytest.raises(ValueError) as caught:
        with shared.block() as done:
            done()
            raise ValueError("a slice failed")
    with shared.block() as done:
        done()
        done()
    err = capfd.readouterr().err
    assert caught.traceback  # kept until the bar is read, as above
    assert err.count("glim:   0%") == 1
    assert re.fullmatch(r"glim: +33%\|[^|]*\| 1/3 \[[^]]*\]\n", last_line(err)), err


def test_the_bar_leaves_the_results_name_to_its_input_and_options(rng):
    da = pytest.importorskip("dask.array")
    import dask
    import glim.dask
    images = slices(rng, 2)
    with dask.config.set({"tokenize.ensure-deterministic": True}):
        names = {glim.dask.destripe(i, **OPTIONS).name for i in (images, images.copy())}
        assert len(names) == 1
        assert glim.dask.destripe(images[::-1], **OPTIONS).name not in names

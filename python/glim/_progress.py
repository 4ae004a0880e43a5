"""A tqdm bar over the slices restored ("glim", in slices), for stacks and glim.dask.

`progress` None shows it where there is more than one slice and stderr is a terminal (tqdm's
disable=None), True always, False never. Where tqdm cannot be imported there is no bar, and
nothing is said: the restoration is the same.
"""

import contextlib
import itertools
import os
import threading


def check(progress):
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None; it is {type(progress).__name__}")
    return progress


def _bar(total, progress):
    if progress is False or (progress is None and total <= 1):
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc="glim", unit="slice", disable=None if progress is None else False)


@contextlib.contextmanager
def over_slices(total, progress):
    """Yields the call that counts one slice restored; the bar is closed on the way out, errors
    and interrupts included, so no half-drawn line is left on the terminal."""
    bar = _bar(total, progress)
    if bar is None:
        yield lambda: None
        return
    with bar:
        yield bar.update


class Shared:
    """One bar over the `total` slices of a Dask result, advanced by its blocks on any thread of
    the process that made it (the threaded and synchronous schedulers, a distributed
    Client(processes=False)). Pickled into another process - the processes scheduler, a
    dask.distributed worker - it is silent there, as those processes' stderr is not the
    caller's. The bar opens with the first block of a compute and closes when every slice is
    counted (a later compute opens a new one) or when a block fails: the blocks the scheduler had
    already handed out still run after that, and no compute can be told from the next, so that
    result shows no bar again (a new call of glim.dask.destripe does)."""

    _tokens = itertools.count()
    # In the process that made the Shared: token -> [bar, blocks running], and the failed tokens.
    _open = {}
    _failed = set()
    _lock = threading.Lock()

    def __init__(self, total, progress):
        self.total, self.progress = total, progress
        self.pid, self.token = os.getpid(), next(Shared._tokens)

    def __dask_tokenize__(self):
        # The result's name stays what the slices and options make it, the same for the same call.
        return ("glim-progress", self.total, self.progress)

    def _entry(self):
        if os.getpid() != self.pid or self.token in Shared._failed:
            return None
        entry = Shared._open.get(self.token)
        if entry is None:
            bar = _bar(self.total, self.progress)
            if bar is None:
                return None
            entry = Shared._open[self.token] = [bar, 0]
        return entry

    def _count(self):
        with Shared._lock:
            entry = Shared._open.get(self.token)
            if entry is not None:
                entry[0].update()
                if entry[0].n >= self.total:
                    entry[0].close()

    @contextlib.contextmanager
    def block(self):
        """One block's slices: yields the call that counts one slice restored."""
        with Shared._lock:
            entry = self._entry()
            if entry is not None:
                entry[1] += 1
        if entry is None:
            yield lambda: None
            return
        ok = False
        try:
            yield self._count
            ok = True
        finally:
            with Shared._lock:
                entry[1] -= 1
                if not ok:
                    Shared._failed.add(self.token)
                    Shared._open.pop(self.token, None)
                    entry[0].close()
                elif entry[1] == 0 and entry[0].n >= self.total:
                    Shared._open.pop(self.token, None)

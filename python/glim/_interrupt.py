"""Ctrl-C for solves on every thread.

Python runs signal handlers on its main thread only, so Ctrl-C's KeyboardInterrupt reaches the
main thread while solves on worker threads (a Dask scheduler's, a thread pool's) would run on to
their budget. glim's SIGINT handler first cancels every running solve (`glim.cancel`), then
hands over to Python's own handler, which raises KeyboardInterrupt as before.

It is installed when glim is imported on the main thread and SIGINT still has Python's default
handler; a program with a handler of its own keeps it, and can call `glim.cancel()` from it.
"""

import signal
import threading

from . import _core


def cancel():
    """Stops every solve running now, on any thread, after its current iteration: each raises
    glim.Cancelled (a solve on the main thread interrupted by Ctrl-C raises KeyboardInterrupt).
    Solves that start afterwards run normally."""
    _core.cancel()


def _on_sigint(signum, frame):
    _core.cancel()
    signal.default_int_handler(signum, frame)


def install():
    """glim's SIGINT handler in place of Python's default; True when it is the handler now."""
    if threading.current_thread() is not threading.main_thread():
        return False
    current = signal.getsignal(signal.SIGINT)
    if current is signal.default_int_handler:
        signal.signal(signal.SIGINT, _on_sigint)
        return True
    return current is _on_sigint

"""Ctrl-C: the first one stops the work, with its clean-up; a second one is ignored so that
the clean-up finishes and no traceback shows."""

from __future__ import annotations

import os
import signal
import sys
import threading

EXIT_INTERRUPTED = 128 + signal.SIGINT


_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _ignore(signum, frame):
    pass


def _first_interrupt(signum, frame):
    # Not SIG_IGN yet: a signal that came together with this one (SIGTERM from the parent
    # beside the Ctrl-C, say) has its handler run later, and finding SIG_IGN then Python
    # raises an OSError ("ignored due to race condition") in the middle of the clean-up.
    for number in _STOPPING_SIGNALS:
        signal.signal(number, _ignore)
    raise KeyboardInterrupt


def ignore_from_now() -> None:
    """After the clean-up of an interrupt, before the process ends: further signals are
    ignored by the system (a Python handler is undone while the interpreter shuts down,
    when a second Ctrl-C would kill the process). Setting a handler first runs those of
    the signals still waiting."""
    for number in _STOPPING_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


def install_handler() -> None:
    """Ctrl-C (SIGINT) and SIGTERM both stop the work, once."""
    for number in _STOPPING_SIGNALS:
        signal.signal(number, _first_interrupt)


def leave(code: int) -> int:
    """`code`, once the work has stopped and cleaned up. When a thread of a library is still
    blocked (in a read from a pipe or a hung file system, say), the process ends here at
    once: the interpreter's exit would wait for that thread for ever."""
    stuck = [t for t in threading.enumerate()
             if t is not threading.current_thread() and not t.daemon and t.is_alive()]
    if stuck:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)
    return code

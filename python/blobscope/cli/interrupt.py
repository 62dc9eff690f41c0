"""Ctrl-C: the first one stops the work, with its clean-up; a second one is ignored so that
the clean-up finishes and no traceback shows."""

from __future__ import annotations

import signal

EXIT_INTERRUPTED = 128 + signal.SIGINT


_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _first_interrupt(signum, frame):
    for number in _STOPPING_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    raise KeyboardInterrupt


def install_handler() -> None:
    """Ctrl-C (SIGINT) and SIGTERM both stop the work, once."""
    for number in _STOPPING_SIGNALS:
        signal.signal(number, _first_interrupt)

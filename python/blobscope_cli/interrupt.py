"""Ctrl-C: the first one stops the work, with its clean-up; a second one is ignored so that
the clean-up finishes and no traceback shows."""

from __future__ import annotations

import signal

EXIT_INTERRUPTED = 128 + signal.SIGINT


def _first_interrupt(signum, frame):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def install_handler() -> None:
    signal.signal(signal.SIGINT, _first_interrupt)

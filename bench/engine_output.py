"""The engine writes progress lines straight to file descriptor 1, past sys.stdout; these
helpers point fd 1 elsewhere for a while so timings and tables are not drowned in them."""
import ctypes
import os
import sys
import tempfile
from contextlib import contextmanager

_libc = ctypes.CDLL(None)


def _flush_all():
    sys.stdout.flush()
    _libc.fflush(None)  # the engine's C-level buffer


@contextmanager
def redirected_fd1(target_fd: int):
    _flush_all()
    saved = os.dup(1)
    os.dup2(target_fd, 1)
    try:
        yield
    finally:
        _flush_all()
        os.dup2(saved, 1)
        os.close(saved)


@contextmanager
def silenced():
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        with redirected_fd1(devnull):
            yield
    finally:
        os.close(devnull)


def captured(call) -> str:
    """Runs `call()` and returns what it wrote to fd 1."""
    with tempfile.TemporaryFile() as sink:
        with redirected_fd1(sink.fileno()):
            call()
        sink.seek(0)
        return sink.read().decode()

"""Standard output and error that never stop the work.

The command's lines name files, whose names need not be valid in the terminal's encoding;
standard output may be closed (`>&-`) or a pipe whose reader has gone (`| head -c 1`).
`prepare_streams` makes sure descriptors 1 and 2 are open (the engine writes its lines
to descriptor 1) and that undecodable names are shown escaped; `say` writes a line and
turns a vanished reader into `OutputClosed`, after which the caller stops quietly.
"""

from __future__ import annotations

import io
import os
import re
import sys

# The exit status of a command stopped by SIGPIPE, as the shell shows it.
EXIT_PIPE_CLOSED = 128 + 13


# Characters that would break a printed line or drive the terminal: C0 and C1 controls,
# DEL and the Unicode line and paragraph separators.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match) -> str:
    char = match.group()
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    return f"\\x{code:02x}" if code <= 0xff else f"\\u{code:04x}"


def escaped(text: str) -> str:
    """`text` (a file name, say) with its control characters shown as escapes (`\\n`,
    `\\x1b`), so that a printed line stays one line and cannot drive the terminal."""
    return _CONTROL.sub(_escape, text)


class OutputClosed(Exception):
    """Nobody reads standard output any more."""


def _fd_open(fd: int) -> bool:
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def _point_at_devnull(fd: int) -> None:
    null = os.open(os.devnull, os.O_WRONLY)
    if null != fd:
        os.dup2(null, fd)
        os.close(null)


def prepare_streams() -> None:
    for fd, name in ((1, "stdout"), (2, "stderr")):
        if not _fd_open(fd):
            _point_at_devnull(fd)
            setattr(sys, name, io.TextIOWrapper(io.FileIO(fd, "w", closefd=False),
                                                encoding="utf-8", line_buffering=True))
        stream = getattr(sys, name)
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")


def silence_stdout() -> None:
    """After the reader of standard output went away: send whatever is still buffered or
    printed later (also the engine's lines) to /dev/null instead of failing on it."""
    _point_at_devnull(1)
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


def say(text: str = "", *, end: str = "\n") -> None:
    try:
        sys.stdout.write(text + end)
        sys.stdout.flush()
    except BrokenPipeError:
        silence_stdout()
        raise OutputClosed from None


def complain(text: str) -> None:
    """A line on standard error, kept one line (the names and reasons in it are shown
    escaped); an unwritable standard error is no reason to stop."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        silence_stdout()
        raise OutputClosed from None
    try:
        print(escaped(text), file=sys.stderr, flush=True)
    except OSError:
        pass

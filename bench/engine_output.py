"""The engine writes progress lines straight to file descriptor 1, past sys.stdout; these
helpers point fd 1 elsewhere for a while (with the command's own redirection) so timings and
tables are not drowned in them."""
import os
import tempfile
from contextlib import contextmanager

from blobscope.cli.labelling import engine_output


@contextmanager
def silenced():
    with open(os.devnull, "wb") as devnull, engine_output(devnull):
        yield


def captured(call) -> str:
    """Runs `call()` and returns what it wrote to fd 1."""
    with tempfile.TemporaryFile() as sink:
        with engine_output(sink):
            call()
        sink.seek(0)
        return sink.read().decode()

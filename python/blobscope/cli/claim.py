"""Claiming an image's output folder for one run.

A run writes only into a folder it may call its own: one it makes, an empty one, or one
holding a record of this program (blobscope.json) for the same input (for another input
only with --overwrite). A folder without a valid record that holds any file belongs to
someone else: it is refused, and with --overwrite this run's files are put in it and no
other file there is touched. A link at the folder's name is never followed: it is refused,
or with --overwrite replaced by a real folder; a file there is always refused.

The record is opened without following links and without blocking, and only a regular file
of at most `RECORD_LIMIT` bytes is read: a link to a device, a named pipe or a huge file
planted under that name is simply not a record.

Runs into one --out at the same time take turns per folder: from the ownership check to
the last rename each holds an exclusive lock (flock) on `LOCK` inside the folder, so a later
run finds the earlier run's record and does what it would do after it. The lock dies with
its process, so a killed run never blocks the next one.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import stat
from pathlib import Path

from blobscope.cli.reading import ImageError
from blobscope.cli.writing import TEMP_MARK

RECORD = "blobscope.json"
LOCK = ".blobscope.lock"
RECORD_LIMIT = 64 * 1024
_ATTEMPTS = 100  # rounds of a folder changing under us before giving up


def input_identity(path: str) -> str:
    return os.path.abspath(path)


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def read_record(folder_fd: int) -> dict | None:
    """The folder's record, or None when there is no valid record of this program."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        if not stat.S_ISREG(os.stat(RECORD, dir_fd=folder_fd, follow_symlinks=False).st_mode):
            return None
        fd = os.open(RECORD, flags, dir_fd=folder_fd)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = b""
        while len(data) <= RECORD_LIMIT:
            piece = os.read(fd, RECORD_LIMIT + 1 - len(data))
            if not piece:
                break
            data += piece
    except OSError:
        return None
    finally:
        os.close(fd)
    if len(data) > RECORD_LIMIT:
        return None
    try:
        record = json.loads(data)
    except ValueError:
        return None
    if not (isinstance(record, dict) and isinstance(record.get("input"), str)
            and "blobscope_version" in record):
        return None
    return record


def _holds_files(folder_fd: int, outputs) -> bool:
    """Whether the folder holds more than the lock and the temporary files of `outputs`
    that a killed run may leave (`.<name>.tmp-...`)."""
    left = tuple(f".{name}{TEMP_MARK}" for name in outputs)
    return any(name != LOCK and not name.startswith(left) for name in os.listdir(folder_fd))


class Claim:
    """An output folder held for one run; `release` lets the next run in."""

    def __init__(self, folder: Path, folder_fd: int, lock_fd: int, made: list[Path]):
        self.folder = folder
        self.made = made  # folders this run made, innermost first
        self.record: dict | None = None  # the run before's, if the folder holds one
        self._folder_fd = folder_fd
        self._lock_fd = lock_fd

    def earlier_outputs(self, every) -> list[str]:
        """The files that the run before wrote here: as its record lists them, or any of
        `every` for a record that does not list them (of an earlier version); none when
        the folder holds no record."""
        if self.record is None:
            return []
        listed = self.record.get("outputs")
        if isinstance(listed, list) and all(isinstance(name, str) for name in listed):
            return listed
        return list(every)

    def check(self) -> None:
        """Before writing: the folder at that name is still the one claimed."""
        try:
            current = os.lstat(self.folder)
        except OSError:
            current = None
        if current is None or not _same_file(current, os.fstat(self._folder_fd)):
            raise ImageError(f"{self.folder}{os.sep} was moved or replaced "
                             "during the run: nothing written")

    def release(self) -> None:
        if self._lock_fd < 0:
            return
        try:
            # Removed while still held: a run waiting on it then finds it gone and takes
            # the lock anew (see `_lock`).
            if _same_file(os.stat(LOCK, dir_fd=self._folder_fd, follow_symlinks=False),
                          os.fstat(self._lock_fd)):
                os.unlink(LOCK, dir_fd=self._folder_fd)
        except OSError:
            pass
        os.close(self._lock_fd)
        os.close(self._folder_fd)
        self._lock_fd = self._folder_fd = -1
        for folder in self.made:  # left empty by a failed run
            try:
                folder.rmdir()
            except OSError:
                break


def _refuse_non_folder(folder: Path, overwrite: bool) -> bool:
    """Refuse a link or file at the folder's name (a link is removed with `overwrite`);
    True when nothing is there."""
    try:
        mode = os.lstat(folder).st_mode
    except FileNotFoundError:
        return True
    if stat.S_ISLNK(mode):
        if not overwrite:
            raise ImageError(f"{folder}{os.sep} is a link, not a folder: give "
                             "--overwrite to replace the link with a folder")
        os.unlink(folder)
        return True
    if not stat.S_ISDIR(mode):
        raise ImageError(f"{folder} is a file, not a folder: move it or choose "
                         "another --out")
    return False


def _make_parents(folder: Path) -> list[Path]:
    """Make the folders above `folder` that are missing; return those made, innermost
    first."""
    missing = []
    parent = folder.parent
    while not os.path.lexists(parent) and parent != parent.parent:
        missing.append(parent)
        parent = parent.parent
    made = []
    for path in reversed(missing):
        try:
            path.mkdir()
            made.append(path)
        except FileExistsError:
            pass
    return made[::-1]


def _lock(folder: Path, overwrite: bool) -> tuple[int, int, list[Path]]:
    """Make or open the folder and take its lock: (folder fd, lock fd, folders made)."""
    made = _make_parents(folder)
    for _ in range(_ATTEMPTS):
        made_here = False
        if _refuse_non_folder(folder, overwrite):
            try:
                folder.mkdir()
                made_here = True
            except FileExistsError:
                continue  # another run made it (or planted something): look again
            except FileNotFoundError:
                again = _make_parents(folder)  # a parent was removed meanwhile
                if not again:
                    raise  # (--out is a dangling link, say)
                made = again + made
                continue
        try:
            folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                                | os.O_CLOEXEC)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR):
                continue  # replaced meanwhile
            raise
        try:
            lock_fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                              0o600, dir_fd=folder_fd)
        except OSError as e:
            os.close(folder_fd)
            if e.errno == errno.ENOENT:
                continue  # the folder was removed meanwhile
            if e.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                raise ImageError(f"{folder / LOCK} is not a lock file of this program "
                                 f"({e.strerror})") from None
            raise
        try:
            fcntl.flock(lock_fd, fcntl.LOCK_EX)  # waits for another run on this folder
            # The run before may have deleted the lock file or the folder on leaving.
            still = (_same_file(os.stat(LOCK, dir_fd=folder_fd, follow_symlinks=False),
                                os.fstat(lock_fd))
                     and _same_file(os.lstat(folder), os.fstat(folder_fd)))
        except FileNotFoundError:
            still = False
        except BaseException:
            os.close(lock_fd)
            os.close(folder_fd)
            raise
        if still:
            return folder_fd, lock_fd, ([folder] if made_here else []) + made
        os.close(lock_fd)
        os.close(folder_fd)
    raise ImageError(f"{folder}{os.sep} keeps changing: nothing written")


def claim(folder: Path, path: str, overwrite: bool, outputs) -> Claim:
    """Hold `folder` for the input `path`, whose run writes files among the names
    `outputs`, or refuse it in one line."""
    try:
        folder_fd, lock_fd, made = _lock(folder, overwrite)
    except OSError as e:
        raise ImageError(f"cannot write the outputs to {folder}: "
                         f"{e.strerror or e}") from None
    held = Claim(folder, folder_fd, lock_fd, made)
    try:
        record = held.record = read_record(folder_fd)
        shown = f"{folder}{os.sep}"
        if record is None:
            if _holds_files(folder_fd, outputs) and not overwrite:
                raise ImageError(f"{shown} holds files that no blobscope run wrote (it has no "
                                 f"valid {RECORD}): give --overwrite to write this run's "
                                 "outputs into it, or choose another --out")
        elif record["input"] != input_identity(path) and not overwrite:
            raise ImageError(f"{shown} holds the outputs of another input, "
                             f"{record['input']}: give --overwrite to replace them")
    except BaseException:
        held.release()
        raise
    return held

"""Putting one image's output files in place, all of them or none.

Every file is first written under a temporary name created exclusively in the output
folder (`.<name>.tmp-<pid>-<random>`, which never follows a link planted there). Then each
old file is kept aside under such a name (a hard link, so the final name never goes
missing), the new files are renamed over the old ones, and the kept copies are deleted.
If any step fails, the old files are put back, so the folder holds one run's outputs,
the earlier run's or this one's. Temporary files left by a run that was killed are
removed the next time the same names are written.

Large outputs can be written ahead (`Staging`), and an output may also be a folder
(labels.zarr), made under a temporary name by `Staging.new_folder`: an old folder of that name is renamed aside instead of linked, and
folders set aside are deleted once the new outputs are in place.
"""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import stat
import tempfile
from pathlib import Path

TEMP_MARK = ".tmp-"


def _process_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# Temporaries are created private (0600, 0700); the outputs get the modes that an ordinary
# open() or mkdir() would give them under the user's umask.
_UMASK = _process_umask()
FILE_MODE = 0o666 & ~_UMASK
FOLDER_MODE = 0o777 & ~_UMASK


def _temp_prefix(name: str) -> str:
    return f".{name}{TEMP_MARK}{os.getpid()}-"


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_temporaries(folder: Path, names) -> list[str]:
    """Delete the temporary files of `names` whose writer no longer runs (or is this very
    process, which has not made any yet); return the names deleted."""
    prefixes = tuple(f".{name}{TEMP_MARK}" for name in names)
    removed = []
    try:
        entries = list(os.scandir(folder))
    except FileNotFoundError:
        return removed
    for entry in entries:
        prefix = next((p for p in prefixes if entry.name.startswith(p)), None)
        if prefix is None:
            continue
        pid_text = entry.name[len(prefix):].split("-", 1)[0]
        if pid_text.isdigit() and int(pid_text) != os.getpid() and _pid_alive(int(pid_text)):
            continue  # another run is writing this folder right now
        try:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)  # a planted link is removed, not followed
            removed.append(entry.name)
        except FileNotFoundError:
            pass
    return removed


def _write_temporary(folder: Path, name: str, data) -> Path:
    """`data`: the bytes, or a function that writes them to the binary file it is given."""
    fd, path = tempfile.mkstemp(prefix=_temp_prefix(name), dir=folder)  # O_EXCL|O_NOFOLLOW
    try:
        os.fchmod(fd, FILE_MODE)
        with os.fdopen(fd, "wb") as f:
            if callable(data):
                data(f)
            else:
                f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        os.unlink(path)
        raise
    return Path(path)


class Staging:
    """Outputs written ahead under temporary names in `folder` (so that large ones need not
    stay in memory), for `replace_outputs(..., staged=staging.paths)` to rename into place;
    `discard` deletes whatever is still staged, and the folder if this made it and it is
    left empty."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.paths: dict[str, Path] = {}
        self._made_folder = False

    def _prepare(self, name: str) -> None:
        if not self.folder.exists():
            self.folder.mkdir(parents=True, exist_ok=True)
            self._made_folder = True
        remove_stale_temporaries(self.folder, [name])

    def file(self, name: str, data) -> None:
        """Stage `data`: bytes, or a function that writes them to the file it is given."""
        self._prepare(name)
        self.paths[name] = _write_temporary(self.folder, name, data)

    def new_folder(self, name: str) -> Path:
        """A new empty folder for the output `name` (labels.zarr), to be filled by the caller."""
        self._prepare(name)
        self.paths[name] = Path(tempfile.mkdtemp(prefix=_temp_prefix(name), dir=self.folder))
        os.chmod(self.paths[name], FOLDER_MODE)
        return self.paths[name]

    def discard(self) -> None:
        for path in self.paths.values():
            _remove_quietly(path)
        self.paths.clear()
        if self._made_folder:
            try:
                self.folder.rmdir()
            except OSError:
                pass  # not empty: the outputs are in place


def _is_folder(path: Path) -> bool:
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def _keep_aside(folder: Path, name: str) -> Path | None:
    """A hard link to the current `name` under a fresh temporary name (a folder is renamed
    there instead), or None if there is no such file."""
    final = folder / name
    while True:
        aside = folder / f"{_temp_prefix(name)}{secrets.token_hex(4)}"
        try:
            if _is_folder(final):
                if os.path.lexists(aside):
                    continue
                os.rename(final, aside)
                return aside
            os.link(final, aside, follow_symlinks=False)  # fails if `aside` exists
            return aside
        except FileExistsError:
            continue
        except FileNotFoundError:
            return None


def _check_targets(folder: Path, names, folders=()) -> None:
    for name in names:
        if name in folders:
            continue
        try:
            mode = os.lstat(folder / name).st_mode
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, f"{name} is a folder", str(folder / name))


def replace_outputs(folder: Path, files: dict[str, bytes], remove=(),
                    staged: dict[str, Path] | None = None,
                    folder_names: tuple[str, ...] = ("labels.zarr",)) -> None:
    """Put `files` (name -> contents) and the outputs `staged` ahead (name -> its temporary
    file or folder, from `Staging`) into `folder` and delete the files named in `remove`,
    all together: on any failure the folder is left as it was, and the staged outputs are
    deleted. The names in `folder_names` may hold folders."""
    ahead = dict(staged or {})
    if staged is not None:
        staged.clear()  # from here on this function owns them
    remove = [name for name in remove if name not in files and name not in ahead]
    names = [*files, *ahead, *remove]
    created = not folder.exists()
    folder.mkdir(parents=True, exist_ok=True)
    remove_stale_temporaries(folder, [n for n in names if n not in ahead])
    staged = dict(ahead)
    aside: dict[str, Path | None] = {}
    applied: list[str] = []
    try:
        _check_targets(folder, names, folder_names)
        for name, data in files.items():
            staged[name] = _write_temporary(folder, name, data)
        for name in names:
            aside[name] = _keep_aside(folder, name)
        for name in names:
            applied.append(name)
            if name in ahead and _is_folder(ahead[name]) and os.path.lexists(folder / name):
                os.unlink(folder / name)  # a file where a folder goes; its link is aside
            if name in staged:
                os.replace(staged[name], folder / name)
                del staged[name]
            elif aside[name] is not None and os.path.lexists(folder / name):
                os.unlink(folder / name)  # (a folder was renamed aside already)
    except BaseException:
        _roll_back(folder, applied, aside)
        for path in [*staged.values(), *(p for p in aside.values() if p is not None)]:
            _remove_quietly(path)
        if created:
            try:
                folder.rmdir()
            except OSError:
                pass
        raise
    for path in aside.values():
        if path is not None:
            _remove_quietly(path)


def _roll_back(folder: Path, applied: list[str], aside: dict[str, Path | None]) -> None:
    for name in reversed(applied):
        try:
            kept = aside.get(name)
            if _is_folder(folder / name):  # this run's new folder: out of the way first
                gone = folder / f"{_temp_prefix(name)}{secrets.token_hex(4)}"
                os.rename(folder / name, gone)
                _remove_quietly(gone)
            if kept is not None:
                os.replace(kept, folder / name)
                # A rename between two links of one file does nothing: drop the copy.
                _unlink_quietly(kept)
                aside[name] = None
            else:
                _unlink_quietly(folder / name)
        except OSError:
            pass  # best effort: the kept copy stays beside it


def _unlink_quietly(path: Path) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _remove_quietly(path: Path) -> None:
    if _is_folder(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        _unlink_quietly(path)

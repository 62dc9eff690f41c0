"""Output folder names: one folder under --out per input, never anywhere else.

A folder is named after its input's file name without the extension. Inputs that share
that name get their whole file name instead (`mask.png/`, `mask.tif/`), and inputs that
share even that (the same name in two folders, or one file given twice) get it with
`~N` added, N being the input's place on the command line (`x.npy~1/`, `x.npy~3/`).

A name is always a single path component inside --out: path separators become `_`, and
leading dots become `_` (so `..png` gives `_` and `...png` gives `__`, never `.` or `..`,
and no folder can pass for one of the hidden temporary names); an empty name is `image`.
"""

from __future__ import annotations

import os
from collections import Counter
from pathlib import Path

HELP = ("a folder is named after its input's file name without the extension; inputs "
        "sharing that name get their whole file name (mask.png/, mask.tif/), and inputs "
        "sharing even that get it with ~N added, N being the input's place on the command "
        "line (x.npy~1/, x.npy~3/); leading dots and path separators become _")


def safe_name(text: str) -> str:
    """`text` as one harmless path component."""
    for sep in {os.sep, os.altsep or os.sep, "/", "\0"}:
        text = text.replace(sep, "_")
    stripped = text.lstrip(".")
    text = "_" * (len(text) - len(stripped)) + stripped
    return text or "image"


def _key(name: str) -> str:
    # Case-insensitive file systems would put mask/ and Mask/ in one folder.
    return name.casefold()


def folder_names(paths: list[str]) -> list[str]:
    stems = [safe_name(Path(p).stem) for p in paths]
    files = [safe_name(Path(p).name) for p in paths]
    stem_count = Counter(_key(s) for s in stems)
    names = [s if stem_count[_key(s)] == 1 else f for s, f in zip(stems, files)]
    # A whole file name can still be shared (a/x.npy and x.npy), or equal another input's
    # stem (x.png.npy beside x.png and x.tif): then every input holding it is numbered.
    while True:
        name_count = Counter(_key(n) for n in names)
        if all(name_count[_key(n)] == 1 for n in names):
            return names
        names = [n if name_count[_key(n)] == 1 else f"{n}~{i}"
                 for i, n in enumerate(names, start=1)]


def output_folders(paths: list[str], out: Path) -> list[Path]:
    return [out / name for name in folder_names(paths)]

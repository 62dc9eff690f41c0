"""One image from its file to its output folder."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

from blobscope.cli.labelling import label_handed_over
from blobscope.cli.options import Options, blobscope_version
from blobscope.cli.outputs import features_csv, label_file, overlay, overlay_png
from blobscope.cli.reading import ImageError, display_grey, load_image, to_engine_image
from blobscope.cli.writing import replace_outputs

RECORD = "blobscope.json"
# Every file an earlier run may have left; those this run does not write are removed, so
# that a folder always holds the outputs of one run.
ALL_OUTPUTS = ("features.json", "features.csv", "boundaries.json", "labels.png", "labels.npy",
               "overlay.png")


@dataclass
class Outcome:
    path: str
    folder: str
    error: str | None = None
    summary: str = ""
    engine_output: str = ""


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.1f}"


def object_areas(labels: np.ndarray, objects: int) -> np.ndarray:
    """Pixels per object id 1..objects (an object region's pixel_area), counted in blocks
    of rows so that no full-size index copy is made."""
    counts = np.zeros(objects + 1, np.int64)
    step = max(1, (1 << 20) // max(labels.shape[1], 1)) if labels.ndim == 2 else 1
    for top in range(0, labels.shape[0], step):
        counts += np.bincount(labels[top:top + step].ravel(), minlength=objects + 1)
    return counts[1:]


def summarise(path: str, folder: Path, result) -> str:
    areas = object_areas(result.labels, result.objects)
    objects = _plural(result.objects, "object")
    if result.objects_before_removal is not None:
        objects += f" ({result.objects_before_removal} before removal)"
    background = ("? background regions" if result.backgrounds is None
                  else _plural(result.backgrounds, "background region"))
    text = f"{path}: {objects}, {background}"
    if areas.size:
        text += (f"; object area {areas.min()}..{areas.max()} px, "
                 f"median {_number(np.median(areas))}")
    text += f" -> {folder}{os.sep}"
    return text + "".join(f"\n  note: {note}" for note in result.notes)


def _input_identity(path: str) -> str:
    return os.path.abspath(path)


def check_folder_owner(folder: Path, path: str, overwrite: bool) -> None:
    """Refuse to replace a folder made from another input file, unless `overwrite`."""
    if overwrite:
        return
    try:
        record = json.loads((folder / RECORD).read_text(errors="surrogateescape"))
        owner = record["input"]
    except (OSError, ValueError, KeyError, TypeError):
        return  # no record (a folder of an earlier version): its outputs are ours to replace
    if owner != _input_identity(path):
        raise ImageError(f"{folder}{os.sep} holds the outputs of another input, {owner}: "
                         "give --overwrite to replace them")


def run_record(path: str, options: Options, result) -> bytes:
    info = os.stat(path)
    record = {
        "input": _input_identity(path),
        "input_size": info.st_size,
        "input_modified": datetime.fromtimestamp(info.st_mtime, timezone.utc).isoformat(),
        "options": options.record(),
        "blobscope_version": blobscope_version(),
        "objects": result.objects,
        "objects_before_removal": result.objects_before_removal,
        "background_regions": result.backgrounds,
    }
    return (json.dumps(record, indent=2) + "\n").encode("ascii")


def output_files(grey, result, chosen: tuple[str, ...]) -> dict[str, bytes]:
    files: dict[str, bytes] = {}
    if "features.json" in chosen:
        files["features.json"] = result.features_json.encode("ascii")
    if "features.csv" in chosen:
        files["features.csv"] = features_csv(result.features_json)
    if "boundaries.json" in chosen:
        files["boundaries.json"] = result.boundaries_json.encode("ascii")
    if "labels" in chosen:
        name, data = label_file(result.labels)
        files[name] = data
    if "overlay" in chosen:
        files["overlay.png"] = overlay_png(overlay(grey, result.labels, result.boundaries_json))
    return files


def process_image(path: str, folder: Path, options: Options, phase=None) -> Outcome:
    """Read, label and write the outputs of one image; never raises for a bad image.
    `phase`, if given, is called with each phase's name as it starts."""
    outcome = Outcome(path=path, folder=str(folder))
    phase = phase or (lambda name: None)
    try:
        check_folder_owner(folder, path, options.overwrite)
        phase("reading")
        image = load_image(path)
        box = [to_engine_image(image, options.threshold)]
        # Only the overlay needs the input again, as grey levels: keep those alone.
        grey = display_grey(image) if "overlay" in options.outputs else None
        del image
        phase("labelling")
        result = label_handed_over(box, options.tiles, options.min_object, options.min_hole)
        outcome.engine_output = result.engine_output
        phase("outputs")
        files = output_files(grey, result, options.outputs)
        del grey
        files[RECORD] = run_record(path, options, result)
        try:
            replace_outputs(folder, files, remove=ALL_OUTPUTS)
        except OSError as e:
            raise ImageError(f"cannot write the outputs to {folder}: "
                             f"{e.strerror or e}") from None
        outcome.summary = summarise(path, folder, result)
    except ImageError as e:
        outcome.error = str(e)
    except MemoryError:
        outcome.error = "not enough memory"
    except Exception as e:  # a bug or an unforeseen file: still one line, and go on
        outcome.error = f"unexpected {type(e).__name__}: {e}"
    return outcome

"""One image from its file to its output folder."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

from blobscope.cli import density, memory
from blobscope.cli.claim import RECORD, claim, input_identity
from blobscope.cli.console import escaped
from blobscope.cli.labelling import REPORTS, label_image, release_freed_memory
from blobscope.cli.options import OTSU, Options, blobscope_version
from blobscope.cli.otsu import otsu
from blobscope.cli.outputs import features_csv, label_file, overlay_png
from blobscope.cli.reading import (Header, ImageError, display_grey, grey_values, load_image,
                                   to_engine_image)
from blobscope.cli.writing import Staging, replace_outputs

# Every file an earlier run may have left; those this run does not write are removed, so
# that a folder always holds the outputs of one run.
ALL_OUTPUTS = ("features.json", "features.csv", "boundaries.json", "labels.png", "labels.npy",
               "labels.zarr", "overlay.png", "regionprops.csv")


@dataclass
class Outcome:
    path: str
    folder: str
    error: str | None = None
    summary: str = ""
    engine_output: str = ""
    # Not started: the decoded image needs this many bytes, more than were reserved for it
    # beside the other running images but within the run's budget; run it again with them.
    needs: int | None = None


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.1f}"


def summarise(path: str, folder: Path, result, otsu_threshold: float | None = None) -> str:
    areas = np.asarray(result.table["pixel_area"])
    objects = _plural(result.objects, "object")
    if result.objects_before_removal is not None:
        objects += f" ({result.objects_before_removal} before removal)"
    text = f"{escaped(path)}: {objects}"
    if result.backgrounds is not None:  # not counted when labelled in chunks
        text += f", {_plural(result.backgrounds, 'background region')}"
    if areas.size:
        text += (f"; object area {areas.min()}..{areas.max()} px, "
                 f"median {_number(np.median(areas))}")
    if otsu_threshold is not None:
        text += f"; Otsu threshold {otsu_threshold:g}"
    text += f" -> {escaped(str(folder))}{os.sep}"
    return text + "".join(f"\n  note: {note}" for note in result.notes)


def run_record(path: str, options: Options, result, written) -> bytes:
    """blobscope.json; `written` names the other files the run puts in the folder."""
    info = os.stat(path)
    record = {
        "input": input_identity(path),
        "input_size": info.st_size,
        "input_modified": datetime.fromtimestamp(info.st_mtime, timezone.utc).isoformat(),
        "options": options.record(),
        "blobscope_version": blobscope_version(),
        "objects": result.objects,
        "objects_before_removal": result.objects_before_removal,
        "background_regions": result.backgrounds,
        "outputs": sorted([*written, RECORD]),
    }
    return (json.dumps(record, indent=2) + "\n").encode("ascii")


def output_files(source: list, result, chosen: tuple[str, ...], stage) -> dict[str, bytes]:
    """The chosen outputs. `source` is a list holding the input image (or None), emptied
    here: the overlay reads its grey levels and lets it go. The label image is halved to
    16 bits where its ids allow; its file goes to `stage(name, data)` at once, so that it is
    not held while the overlay is drawn (labels.npy is 4 bytes a pixel)."""
    files: dict[str, bytes] = {}
    if "features.json" in chosen and result.features_json is not None:
        files["features.json"] = result.features_json
    if "features.csv" in chosen:
        files["features.csv"] = features_csv(result.table)
    if "boundaries.json" in chosen and result.boundaries_json is not None:
        files["boundaries.json"] = result.boundaries_json
    labels = result.labels
    result.labels = None
    if result.objects <= 65535:
        labels = labels.astype(np.uint16)  # half the size, for the rest of the work
        release_freed_memory()  # the int32 labels' buffer
    if "labels" in chosen:
        stage(*label_file(labels))
    if "overlay" in chosen:
        release_freed_memory()  # the int32 labels' and the tables' scratch, before the picture
        grey = display_grey(source.pop())
        files["overlay.png"] = overlay_png(grey, labels, result.objects)
    return files


def _write(held, files: dict[str, bytes], staging: Staging) -> None:
    """Put the outputs in place and remove those of the run before that this one does not
    make; no other file is touched."""
    folder = held.folder
    held.check()
    earlier = [name for name in held.earlier_outputs(ALL_OUTPUTS) if name in ALL_OUTPUTS]
    try:
        replace_outputs(folder, files, remove=earlier, staged=staging.paths)
    except OSError as e:
        raise ImageError(f"cannot write the outputs to {folder}: {e.strerror or e}") from None


def _chunked(path: str, held, options: Options, phase, staging: Staging):
    """--dask: labels.zarr and features.csv, computed in one pass over the chunks."""
    from blobscope.cli import chunked

    folder = held.folder
    phase("labelling")
    target = None
    if "labels" in options.outputs:
        try:
            target = staging.new_folder(chunked.LABELS)
        except OSError as e:
            raise ImageError(f"cannot write the outputs to {folder}: {e.strerror or e}") from None
    data, result = chunked.label_chunked(path, target, options)
    phase("outputs")
    files = {} if data is None else {"features.csv": data}
    files[RECORD] = run_record(path, options, result, [*files, *staging.paths])
    _write(held, files, staging)
    return result


def _measured(labels: np.ndarray, options: Options) -> dict[str, bytes]:
    """--properties: regionprops.csv of the labelled regions."""
    if not options.properties:
        return {}
    from blobscope.cli.measuring import FILE, regionprops_csv

    intensity = None
    if options.intensity is not None:
        try:
            intensity = load_image(options.intensity).pixels
        except ImageError as e:
            raise ImageError(f"--intensity {options.intensity}: {e}") from None
        if intensity.shape[:2] != labels.shape:
            raise ImageError(f"--intensity {options.intensity}: {intensity.shape[0]} x "
                             f"{intensity.shape[1]} pixels, the image {labels.shape[0]} x "
                             f"{labels.shape[1]}")
    return {FILE: regionprops_csv(labels, options.properties, intensity)}


class _NeedsMore(Exception):
    def __init__(self, needed: int):
        super().__init__(needed)
        self.needed = needed


def _check_memory(image, values: np.ndarray, options: Options) -> None:
    """Refuse, before labelling, an image whose runs and regions need more memory than the
    run may use (the header's estimate cannot see them: noise takes some 70 bytes a pixel),
    or ask for a larger share when it was reserved less beside other running images.
    Refusing only what exceeds the whole budget keeps every image that fits alone; waiting
    for the larger share keeps the images running together within the budget."""
    if options.max_memory == memory.NO_LIMIT:
        return
    rows, cols = values.shape
    decoded = Header(rows, cols, image.pixels.nbytes // max(rows * cols, 1))
    counts = density.count(values, boundary=any(name in options.outputs for name in REPORTS))
    needed = memory.refined_estimate(decoded, options.outputs, counts)
    if needed > options.max_memory:
        raise ImageError(memory.refusal(rows, cols, needed, options.max_memory,
                                        what=f" ({counts.runs:,} runs)"))
    if needed > options.reserved * memory.SHARE_SLACK:
        raise _NeedsMore(needed)


def process_image(path: str, folder: Path, options: Options, phase=None) -> Outcome:
    """Read, label and write the outputs of one image; never raises for a bad image.
    `phase`, if given, is called with each phase's name as it starts."""
    outcome = Outcome(path=path, folder=str(folder))
    phase = phase or (lambda name: None)
    staging = Staging(folder)
    held = None
    try:
        held = claim(folder, path, options.overwrite, (*ALL_OUTPUTS, RECORD))
        if options.chunks is not None:
            result = _chunked(path, held, options, phase, staging)
            outcome.summary = summarise(path, folder, result)
            return outcome
        phase("reading")
        image = load_image(path)
        found = otsu(grey_values(image)) if options.threshold == OTSU else None
        values = to_engine_image(image, options.threshold if found is None else found)
        _check_memory(image, values, options)
        if "overlay" not in options.outputs:
            image = None
        phase("labelling")
        reports = any(name in options.outputs for name in REPORTS)

        def stage(name: str, data) -> None:
            try:
                staging.file(name, data)
            except OSError as e:
                raise ImageError(f"cannot write the outputs to {folder}: "
                                 f"{e.strerror or e}") from None

        def stash(name: str, data: bytes) -> None:
            if name in options.outputs:
                stage(name, data)

        result = label_image(values, options.tiles, options.min_object, options.min_hole,
                             reports=reports,
                             stash=stash, connectivity=options.connectivity,
                             verbose=options.verbose)
        del values
        outcome.engine_output = result.engine_output
        phase("outputs")
        measured = _measured(result.labels, options)
        source = [image]
        del image
        files = output_files(source, result, options.outputs, stage)
        files.update(measured)
        files[RECORD] = run_record(path, options, result, [*files, *staging.paths])
        _write(held, files, staging)
        outcome.summary = summarise(path, folder, result, found)
    except ImageError as e:
        outcome.error = str(e)
    except _NeedsMore as e:
        outcome.needs = e.needed
    except MemoryError:
        outcome.error = "not enough memory"
    except Exception as e:  # a bug or an unforeseen file: still one line, and go on
        outcome.error = f"unexpected {type(e).__name__}: {e}"
    finally:
        staging.discard()
        if held is not None:
            held.release()
    return outcome

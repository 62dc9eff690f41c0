"""The `blobscope` command line."""

from __future__ import annotations

import argparse
import os
import sys
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

import numpy as np

from blobscope_cli.labelling import label_image
from blobscope_cli.outputs import features_csv, label_file, overlay, png_bytes, write_files
from blobscope_cli.reading import ImageError, display_grey, load_image, to_engine_image

DESCRIPTION = """\
Label the 4-connected regions of image files with the Blobscope engine. For each
IMAGE a folder OUT/<name>/ receives features.json, features.csv, boundaries.json,
labels.png (labels.npy when an id exceeds 65535) and overlay.png.

Reads PNG, TIFF (8- and 16-bit) and .npy. Without --threshold the pixel values are
labelled as they are, as a mask or a segmentation map: every 4-connected set of one
non-zero value is an object region, of 0 a background region; the values must lie
in -32768..32767. Colour images need --threshold."""

EPILOG = """\
exit status: 0 when every image was labelled, 1 when any image failed (each failure
is one line on standard error naming the file), 2 for a bad option.

example: blobscope cells.png --threshold 100 --min-object 20 --min-hole 10 --out results"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not argparse's usage block
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _whole_number(text: str, complaint: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{complaint}, got '{text}'") from None


def _tile_count(text: str) -> int:
    value = _whole_number(text, "tile counts are whole numbers")
    if value < 1:
        raise argparse.ArgumentTypeError(f"tile counts must be at least 1, got {value}")
    if value > 65536:
        raise argparse.ArgumentTypeError(f"tile counts must be at most 65536, got {value}")
    return value


def _threshold_count(text: str) -> int:
    value = _whole_number(text, "expected a whole number of pixels")
    if not -(2**31) <= value <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"must lie in -2147483648..2147483647, got {value}")
    return value


def _jobs(text: str) -> int:
    value = _whole_number(text, "expected a whole number")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'")
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(f"expected a finite number, got '{text}'")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="blobscope", description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", nargs="+", metavar="IMAGE",
                        help="image files: .png, .tif/.tiff or .npy")
    parser.add_argument("--out", metavar="DIR", default="blobscope-out",
                        help="folder for the outputs, one sub-folder per image named after "
                             "the file (default: blobscope-out)")
    parser.add_argument("--threshold", metavar="T", type=_threshold,
                        help="label the mask of pixels above T (for colour images, of their "
                             "brightness) instead of the values; needed for colour images")
    parser.add_argument("--min-object", metavar="N", type=_threshold_count,
                        help="remove object regions of fewer than N pixels (runs small-object "
                             "removal, after which all kept pixels count as one value)")
    parser.add_argument("--min-hole", metavar="M", type=_threshold_count,
                        help="fill background regions (holes) of fewer than M pixels (runs "
                             "small-object removal)")
    parser.add_argument("--tiles", nargs=2, metavar=("ROWS", "COLS"), type=_tile_count,
                        help="label tile by tile, ROWS tiles down and COLS across; no region "
                             "crosses a tile's edge")
    parser.add_argument("--jobs", "-j", metavar="N", type=_jobs, default=1,
                        help="process N images at a time, in separate processes (default 1)")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="also print the engine's own progress lines")
    parser.add_argument("--version", action="version", version=_version_text())
    return parser


def _version_text() -> str:
    try:
        return f"blobscope {version('blobscope')}"
    except PackageNotFoundError:
        return "blobscope (version unknown)"


@dataclass(frozen=True)
class Options:
    threshold: float | None
    min_object: int | None
    min_hole: int | None
    tiles: tuple[int, int] | None
    verbose: bool


@dataclass
class Outcome:
    path: str
    folder: str
    error: str | None = None
    summary: str = ""
    engine_output: str = ""


def output_folders(paths: list[str], out: Path) -> list[Path]:
    """One folder per image, named after the file's stem; a name already taken gets the
    file's extension added, then a number."""
    taken: set[str] = set()
    folders = []
    for path in paths:
        p = Path(path)
        stem = p.stem or "image"
        candidates = [stem]
        if p.suffix:
            candidates.append(f"{stem}_{p.suffix.lstrip('.').lower()}")
        candidates += (f"{stem}-{n}" for n in range(2, len(paths) + 2))
        name = next(c for c in candidates if c not in taken)
        taken.add(name)
        folders.append(out / name)
    return folders


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def summarise(path: str, folder: Path, result) -> str:
    # An object region's pixel_area is its number of pixels in the label image.
    areas = np.bincount(result.labels.ravel(), minlength=result.objects + 1)[1:]
    objects = _plural(result.objects, "object")
    if result.objects_before_removal is not None:
        objects += f" ({result.objects_before_removal} before removal)"
    background = ("? background regions" if result.backgrounds is None
                  else _plural(result.backgrounds, "background region"))
    text = f"{path}: {objects}, {background}"
    if areas.size:
        text += (f"; object area {areas.min()}..{areas.max()} px, "
                 f"median {np.median(areas):g}")
    text += f" -> {folder}{os.sep}"
    return text + "".join(f"\n  note: {note}" for note in result.notes)


def process_image(path: str, folder: Path, options: Options) -> Outcome:
    """Read, label and write the outputs of one image; never raises for a bad image."""
    outcome = Outcome(path=path, folder=str(folder))
    try:
        image = load_image(path)
        engine_image = to_engine_image(image, options.threshold)
        result = label_image(engine_image, options.tiles, options.min_object, options.min_hole)
        outcome.engine_output = result.engine_output
        label_name, label_data = label_file(result.labels)
        files = {
            "features.json": result.features_json.encode("ascii"),
            "features.csv": features_csv(result.features_json),
            "boundaries.json": result.boundaries_json.encode("ascii"),
            label_name: label_data,
            "overlay.png": png_bytes(overlay(display_grey(image), result.labels,
                                             result.boundaries_json)),
        }
        try:
            write_files(folder, files, stale=("labels.png", "labels.npy"))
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


class ProgressBar:
    """A one-line bar on standard error, drawn only when it is a terminal."""

    def __init__(self, total: int, stream=None):
        self.total, self.done = total, 0
        self.stream = stream or sys.stderr
        self.active = total > 1 and self.stream.isatty()

    def _draw(self) -> None:
        width = 30
        filled = width * self.done // self.total
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} images")
        self.stream.flush()

    def clear(self) -> None:
        if self.active:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def start(self) -> None:
        if self.active:
            self._draw()

    def step(self) -> None:
        self.done += 1
        if self.active:
            self._draw()

    def finish(self) -> None:
        if self.active:
            self.clear()


def _outcomes(jobs: list[tuple[str, Path]], options: Options, workers: int):
    if workers <= 1 or len(jobs) <= 1:
        for path, folder in jobs:
            yield process_image(path, folder, options)
        return
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=min(workers, len(jobs)), mp_context=context) as pool:
        futures = [pool.submit(process_image, path, folder, options) for path, folder in jobs]
        try:
            for future in as_completed(futures):
                try:
                    yield future.result()
                except Exception as e:  # the worker died
                    path = jobs[futures.index(future)][0]
                    yield Outcome(path=path, folder="", error=f"worker failed: {e}")
        except BaseException:
            pool.shutdown(wait=False, cancel_futures=True)
            raise


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    options = Options(threshold=args.threshold, min_object=args.min_object,
                      min_hole=args.min_hole, tiles=tuple(args.tiles) if args.tiles else None,
                      verbose=args.verbose)
    jobs = list(zip(args.images, output_folders(args.images, Path(args.out))))
    bar = ProgressBar(len(jobs))
    failures = 0
    try:
        bar.start()
        for outcome in _outcomes(jobs, options, args.jobs):
            bar.clear()
            if options.verbose and outcome.engine_output:
                sys.stdout.write(outcome.engine_output)
            if outcome.error is None:
                print(outcome.summary, flush=True)
            else:
                failures += 1
                sys.stdout.flush()
                print(f"blobscope: error: {outcome.path}: {outcome.error}", file=sys.stderr,
                      flush=True)
            bar.step()
    except KeyboardInterrupt:
        bar.finish()
        print("blobscope: interrupted", file=sys.stderr)
        return 130
    bar.finish()
    if failures and len(jobs) > 1:
        print(f"blobscope: {failures} of {len(jobs)} images failed", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

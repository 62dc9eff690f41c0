"""--properties: regionprops.csv, scikit-image's measurements of the labelled regions (with
--intensity, of an intensity image too)."""

from __future__ import annotations

import argparse
import csv
import io

import numpy as np

from blobscope.measure import (OBJECT_PROPERTIES, _NEEDS_INTENSITY, canonical_name,
                               regionprops_table)

FILE = "regionprops.csv"


def property_list(text: str) -> tuple[str, ...]:
    """The --properties argument: scalar properties of blobscope.regionprops_table."""
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError(f"expected property names, got '{text}'")
    for name in names:
        try:
            canonical = canonical_name(name)
        except AttributeError:
            raise argparse.ArgumentTypeError(
                f"unknown property '{name}' (scikit-image's regionprops names)") from None
        if canonical in OBJECT_PROPERTIES:
            raise argparse.ArgumentTypeError(
                f"'{name}' is an array per region, not a column of {FILE}")
    return tuple(names)


def needs_intensity(properties: tuple[str, ...]) -> list[str]:
    return [n for n in properties if canonical_name(n) in _NEEDS_INTENSITY]


def regionprops_csv(labels: np.ndarray, properties: tuple[str, ...],
                    intensity: np.ndarray | None) -> bytes:
    """The table of `properties` of every labelled region, one row per label, as CSV."""
    table = regionprops_table(labels, intensity, properties)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(table)
    columns = [column.tolist() for column in table.values()]
    writer.writerows(zip(*columns))
    return out.getvalue().encode("ascii")

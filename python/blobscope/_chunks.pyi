"""Chunk labelling and region merging for blobscope.dask; blobscope.dask checks the
arguments first. Arrays of other dtypes are cast to the ones named here."""
from typing import TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

# What label_chunk returns: a plain dict at run time.
@type_check_only
class ChunkLabels(TypedDict):
    rows: int
    cols: int
    row_start: npt.NDArray[np.int32]
    col_first: npt.NDArray[np.uint16]
    col_last: npt.NDArray[np.uint16]
    run_object: npt.NDArray[np.int32]
    value: npt.NDArray[np.int32]
    seed_row: npt.NDArray[np.int32]
    seed_col: npt.NDArray[np.int32]
    row_min: npt.NDArray[np.int32]
    col_min: npt.NDArray[np.int32]
    row_max: npt.NDArray[np.int32]
    col_max: npt.NDArray[np.int32]
    sums: npt.NDArray[np.int64]
    top: npt.NDArray[np.int32]
    bottom: npt.NDArray[np.int32]
    left: npt.NDArray[np.int32]
    right: npt.NDArray[np.int32]

MAX_CHUNK: int

def label_chunk(buffer: npt.NDArray[np.int16], window: tuple[int, int, int, int],
                bounds: tuple[int, int, int, int], connectivity: int = ...) -> ChunkLabels: ...
def paint_chunk(row_start: npt.NDArray[np.int32], col_first: npt.NDArray[np.uint16],
                col_last: npt.NDArray[np.uint16], run_object: npt.NDArray[np.int32],
                ids: npt.NDArray[np.int64], rows: int, cols: int) -> npt.NDArray[np.int64]: ...
def components(count: int, a: npt.NDArray[np.int64],
               b: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]: ...
def measure_groups(sums: npt.NDArray[np.int64], origin_row: npt.NDArray[np.int64],
                   origin_col: npt.NDArray[np.int64], group: npt.NDArray[np.int64],
                   groups: int) -> dict[str, npt.NDArray[np.int64] | npt.NDArray[np.float32]]: ...
def features_from_sums(count: int, sumX: int, sumY: int, sumXX: int, sumYY: int, sumXY: int,
                       boundaryCount: int, boundarySumX: int,
                       boundarySumY: int) -> dict[str, np.int64 | np.float32]: ...

"""The compiled core of blobscope; the functions of blobscope check the arguments first."""
from typing import Any

import numpy as np
import numpy.typing as npt

def label(image: npt.NDArray[np.generic], tiles: tuple[int, int] | None,
          threads: int, connectivity: int = ...) -> tuple[npt.NDArray[np.int32], int]: ...
def regions(image: npt.NDArray[np.generic], background: bool, tiles: tuple[int, int] | None,
            threads: int, connectivity: int = ...
            ) -> dict[str, npt.NDArray[np.int32] | npt.NDArray[np.float32] | npt.NDArray[np.generic]]: ...
def boundaries(image: npt.NDArray[np.generic], tiles: tuple[int, int] | None,
               threads: int, connectivity: int = ...) -> npt.NDArray[np.bool_]: ...
def boundary_pixels(image: npt.NDArray[np.generic], tiles: tuple[int, int] | None,
                    threads: int, connectivity: int = ...) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]: ...
def remove_small(image: npt.NDArray[np.generic], min_object: int, min_hole: int,
                 tiles: tuple[int, int] | None,
                 threads: int, connectivity: int = ...) -> tuple[npt.NDArray[np.uint8], int, bool]: ...
def release_buffers() -> None: ...
def value_colours(numbers: npt.NDArray[np.int64], count: int, connectivity: int,
                  most: int) -> tuple[npt.NDArray[np.int64], int]: ...
def measure_regions(labels: npt.NDArray[np.integer[Any]],
                    intensity: npt.NDArray[np.float64] | None, wanted: set[str],
                    spacing: tuple[float, float], core: tuple[int, int, int, int] | None,
                    threads: int) -> dict[str, npt.NDArray[Any]]: ...
def measure_hulls(points: npt.NDArray[np.int64], starts: npt.NDArray[np.int64],
                  spacing: tuple[float, float],
                  threads: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def filled_areas(runs: npt.NDArray[np.int32], starts: npt.NDArray[np.int64],
                 boxes: npt.NDArray[np.int32], threads: int) -> npt.NDArray[np.int64]: ...

INTEGER_FEATURES: tuple[str, ...]
FLOAT_FEATURES: tuple[str, ...]
PLACEMENT: tuple[str, ...]
MAX_SIDE: int
MAX_PIXELS: int
__version__: str

"""Type stubs for the compiled Blobscope module, installed beside the extension and as the
stub package Blobscope-stubs (which mypy reads).

The signatures are those the module's docstrings show, with
`numpy.typing.NDArray[...]` written for pybind11's `numpy.ndarray[...]` and the arguments
that carry no name (`arg0`, `arg1`, ...) marked positional-only. Where the module takes
more than its docstring names, the stub says what it takes: the constructor reads integer
or bool arrays as well as rows of ints, and Create2DArrayFromNumpy casts any array or rows.
tests/python/test_stubs.py checks them against the module.
"""

from collections.abc import Sequence
from typing import Any, TypeAlias, overload

import numpy
import numpy.typing

# What the constructor reads: rows of ints, or an integer or bool array.
_ImageRows: TypeAlias = (
    Sequence[Sequence[int]]
    | numpy.typing.NDArray[numpy.integer[Any]]
    | numpy.typing.NDArray[numpy.bool_]
)

__version__: str

@overload
def Create2DArrayFromNumpy(
    input_image: numpy.typing.NDArray[numpy.int32] | Sequence[Sequence[int]],
) -> list[list[int]]:
    """Create 2d array of the integer type for c++ processing"""

@overload
def Create2DArrayFromNumpy(input_image: numpy.typing.NDArray[Any]) -> list[list[int]]:
    """Create 2d array of the byte type for c++ processing"""

def imageToPyArray(out_image: list[list[int]]) -> numpy.typing.NDArray[numpy.int32]:
    """Put the output image back to pyarray"""

class RegionManagement:
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, arg0: _ImageRows, /) -> None: ...
    def regionGeneration(self) -> None: ...
    def regionGeneration2(self, arg0: int, arg1: int, /) -> None: ...
    def removeSmallObjs(self, threshold_forground: int, threshold_background: int) -> None: ...
    def removeSmallObjs2(self, arg0: int, arg1: int, arg2: int, arg3: int, /) -> None: ...
    def writeJSON(self) -> str: ...
    def extractBoundary(self, ID: int) -> str: ...
    def writeImage(self) -> list[list[int]]: ...
    def extractAllBnd(self) -> str: ...
    def numRegions(self) -> int: ...

"""Type stubs for the compiled Blobscope module, installed beside the extension and as the
stub package Blobscope-stubs (which mypy reads).

The signatures are those the module's docstrings show, with
`numpy.typing.NDArray[...]` written for pybind11's `numpy.ndarray[...]` and the arguments
that carry no name (`arg0`, `arg1`, ...) marked positional-only. tests/python/test_stubs.py
checks them against the module.
"""

from typing import overload

import numpy
import numpy.typing

__version__: str

@overload
def Create2DArrayFromNumpy(input_image: numpy.typing.NDArray[numpy.int32]) -> list[list[int]]:
    """Create 2d array of the integer type for c++ processing"""

@overload
def Create2DArrayFromNumpy(input_image: numpy.typing.NDArray[numpy.uint8]) -> list[list[int]]:
    """Create 2d array of the byte type for c++ processing"""

def imageToPyArray(out_image: list[list[int]]) -> numpy.typing.NDArray[numpy.int32]:
    """Put the output image back to pyarray"""

class RegionManagement:
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, arg0: list[list[int]], /) -> None: ...
    def regionGeneration(self) -> None: ...
    def regionGeneration2(self, arg0: int, arg1: int, /) -> None: ...
    def removeSmallObjs(self, threshold_forground: int, threshold_background: int) -> None: ...
    def removeSmallObjs2(self, arg0: int, arg1: int, arg2: int, arg3: int, /) -> None: ...
    def writeJSON(self) -> str: ...
    def extractBoundary(self, ID: int) -> str: ...
    def writeImage(self) -> list[list[int]]: ...
    def extractAllBnd(self) -> str: ...
    def numRegions(self) -> int: ...

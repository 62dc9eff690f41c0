// The engine's results as NumPy arrays, for the functions and the Labelling object alike.
#pragma once

#include <pybind11/numpy.h>

#include "native/boundary_pixels.h"
#include "native/region_table.h"

namespace blobscope::native {

// {column name: 1-D array} in the table's order; the arrays take the columns over.
pybind11::dict tableColumns(RegionTable&& table);

// ((K, 2) row/col, per-region offsets); the arrays take the lists over.
pybind11::tuple boundaryPixelArrays(BoundaryPixels&& found);

}  // namespace blobscope::native

// label, regions, boundaries, boundary_pixels and remove_small over NumPy arrays.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

void registerImageFunctions(pybind11::module_& m);

}  // namespace blobscope::native

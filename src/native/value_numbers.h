// The distinct values of a wide image numbered in ascending order.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

// Registers number_values (see blobscope._native.number_values).
void registerValueNumbers(pybind11::module_& m);

}  // namespace blobscope::native

// Colours for the distinct values of an image that has more of them than the engine holds.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

// Registers value_colours (see blobscope._native.value_colours).
void registerValueColours(pybind11::module_& m);

}  // namespace blobscope::native

// blobscope._native.Labelling: one engine over one image that gives every result of a
// command run (the removal, the label image, the tables, the boundary pixels and both JSON
// reports) from its one labelling, instead of labelling the image again for each.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

void registerLabelling(pybind11::module_& m);

}  // namespace blobscope::native

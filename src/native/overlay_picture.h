// The overlay picture's pixels, drawn from the label image and the input's grey levels: no
// list of boundary pixels is made, so the drawing needs no memory per pixel beyond the
// picture itself, however many regions the image has.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

// Registers overlay_edges and overlay_rows (see blobscope._native).
void registerOverlayPicture(pybind11::module_& m);

}  // namespace blobscope::native

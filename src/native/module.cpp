// blobscope._native: the compiled core of the blobscope package. Each unit registers its
// own functions.
#include <pybind11/pybind11.h>

#include "runtime/buffer_pool.h"
#include "engine/image_rows.h"
#include "native/image_functions.h"
#include "native/labelling.h"
#include "native/overlay_picture.h"
#include "native/region_table.h"
#include "native/region_measures.h"
#include "native/value_colours.h"
#include "native/value_numbers.h"

PYBIND11_MODULE(_native, m) {
    blobscope::native::registerImageFunctions(m);
    blobscope::native::registerRegionMeasures(m);
    blobscope::native::registerLabelling(m);
    blobscope::native::registerOverlayPicture(m);
    blobscope::native::registerValueColours(m);
    blobscope::native::registerValueNumbers(m);
    // Callers of this face label image after image of one size; their buffers are kept
    // for the next call.
    blobscope::BufferPool::keep(true);
    m.def("release_buffers", &blobscope::BufferPool::releaseAll,
          "Returns the image buffers kept for reuse to the system.");
    // The names of the region table's columns, in order, for the Python code that builds
    // and writes tables.
    const auto names = [](const auto& list) {
        pybind11::tuple out(list.size());
        for (size_t i = 0; i < list.size(); ++i) out[i] = pybind11::str(list[i]);
        return out;
    };
    using blobscope::native::RegionTable;
    m.attr("INTEGER_FEATURES") = names(RegionTable::kIntegerFeatures);
    m.attr("FLOAT_FEATURES") = names(RegionTable::kFloatFeatures);
    m.attr("PLACEMENT") = names(RegionTable::kPlacement);
    // The engine's limits, for the Python code that checks images before they reach it.
    m.attr("MAX_SIDE") = blobscope::ImageRows::kMaxSide;
    m.attr("MAX_PIXELS") = blobscope::ImageRows::kMaxPixels;
    m.attr("__version__") = BLOBSCOPE_VERSION;  // pyproject.toml's, passed by the build
}

// measure_regions: the sums and pixel measurements behind blobscope.regionprops_table.
#pragma once

#include <pybind11/pybind11.h>

namespace blobscope::native {

void registerRegionMeasures(pybind11::module_& m);

}  // namespace blobscope::native

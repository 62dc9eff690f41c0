// blobscope._native: the compiled core of the blobscope package. Each unit registers its
// own functions.
#include <pybind11/pybind11.h>

#include "native/image_functions.h"

PYBIND11_MODULE(_native, m) {
    blobscope::native::registerImageFunctions(m);
}

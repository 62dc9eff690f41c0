// The reports as Python strings. A report of a large image is tens of megabytes of text;
// handing it over the usual way decodes it as UTF-8 into a fresh string faulted in page by
// page. The reports are ASCII by construction (keys, digits, signs, '.', 'e'), so the
// string is made as an ASCII one of the right length, its storage asked for in huge pages,
// and the text copied in.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace blobscope::module {

pybind11::str reportString(const std::string& asciiText);

}  // namespace blobscope::module

// The reports as Python strings. A report of a large image is tens of megabytes of text;
// handing it over the usual way decodes it as UTF-8 into a fresh string faulted in page by
// page. The reports are ASCII by construction (keys, digits, signs, '.', 'e'), so the
// string is made as an ASCII one, its storage asked for in huge pages.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>

namespace blobscope::module {

// A string of the text, copied in.
pybind11::str reportString(const std::string& asciiText);

// A string whose text `write(data)` writes at data, at most `bound` characters, returning
// how many it wrote: the text is written in the string's own storage, which then shrinks to
// it (a large one in place, without a copy). If `write` throws, the string is released.
pybind11::str writtenReportString(size_t bound, const std::function<size_t(char*)>& write);

}  // namespace blobscope::module

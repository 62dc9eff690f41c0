#include "module/report_strings.h"

#include <cstring>

#include "reports/json_text.h"

namespace blobscope::module {
namespace {

// A fresh ASCII string of `length` characters, its text uninitialised.
pybind11::object newAsciiString(size_t length) {
    PyObject* text = PyUnicode_New(Py_ssize_t(length), 127);
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(text);
}

char* asciiData(const pybind11::object& text) {
    return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
}

}  // namespace

pybind11::str reportString(const std::string& asciiText) {
    pybind11::object text = newAsciiString(asciiText.size());
    char* data = asciiData(text);
    reports::adviseHugePages(data, asciiText.size());
    std::memcpy(data, asciiText.data(), asciiText.size());
    return pybind11::reinterpret_steal<pybind11::str>(text.release());
}

pybind11::str writtenReportString(size_t bound, const std::function<size_t(char*)>& write) {
    pybind11::object text = newAsciiString(bound);
    char* data = asciiData(text);
    reports::adviseHugePages(data, bound);
    const size_t length = write(data);
    // Only this function holds the fresh string, so it may still change its length; a
    // failed shrink leaves it as it was, still owned here.
    PyObject* shrunk = text.release().ptr();
    if (PyUnicode_Resize(&shrunk, Py_ssize_t(length)) != 0) {
        Py_DECREF(shrunk);
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::str>(shrunk);
}

}  // namespace blobscope::module

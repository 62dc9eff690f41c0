#include "module/report_strings.h"

#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace blobscope::module {

pybind11::str reportString(const std::string& asciiText) {
    const auto length = Py_ssize_t(asciiText.size());
    PyObject* text = PyUnicode_New(length, 127);
    if (text == nullptr) throw pybind11::error_already_set();
    char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
#ifdef __linux__
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size_t(length)) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    std::memcpy(data, asciiText.data(), asciiText.size());
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace blobscope::module

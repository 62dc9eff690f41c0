#include "module/casters.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace py = pybind11;

namespace blobscope {
namespace {

constexpr long kMin16 = -32768;
constexpr long kMax16 = 32767;

template <class T>
bool fitsInt16(T v) {
    if constexpr (std::is_signed_v<T>) return int64_t(v) >= kMin16 && int64_t(v) <= kMax16;
    else return uint64_t(v) <= uint64_t(kMax16);
}

// Non-zero when v lies outside int16; branch-free so that a row's check vectorises.
template <class T>
std::make_unsigned_t<T> outsideInt16(T v) {
    using U = std::make_unsigned_t<T>;
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 2) return 0;
    else if constexpr (std::is_signed_v<T>) return U(U(v) + U(32768)) >> 16;
    else return U(v) >> 15;
}

template <class T>
FastLoad copyArray(const char* data, int64_t rows, int64_t cols, ssize_t rowStride,
                   ssize_t colStride, ImageRows& image) {
    image.values.resize(size_t(rows * cols));
    int16_t* out = image.values.data();
    for (int64_t i = 0; i < rows; ++i, out += cols) {
        const char* row = data + i * rowStride;
        if (colStride == ssize_t(sizeof(T))) {
            const T* values = reinterpret_cast<const T*>(row);
            std::make_unsigned_t<T> outside = 0;
            for (int64_t j = 0; j < cols; ++j) {
                outside |= outsideInt16(values[j]);
                out[j] = int16_t(values[j]);
            }
            if (outside != 0) return FastLoad::Refused;
            continue;
        }
        for (int64_t j = 0; j < cols; ++j) {
            T v;
            std::memcpy(&v, row + j * colStride, sizeof v);
            if (!fitsInt16(v)) return FastLoad::Refused;
            out[j] = int16_t(v);
        }
    }
    return FastLoad::Loaded;
}

// A bool element reads as 1 for any non-zero byte, as NumPy's True does.
FastLoad copyBoolArray(const char* data, int64_t rows, int64_t cols, ssize_t rowStride,
                       ssize_t colStride, ImageRows& image) {
    image.values.resize(size_t(rows * cols));
    int16_t* out = image.values.data();
    for (int64_t i = 0; i < rows; ++i, out += cols) {
        const unsigned char* row = reinterpret_cast<const unsigned char*>(data + i * rowStride);
        if (colStride == 1) {
            for (int64_t j = 0; j < cols; ++j) out[j] = int16_t(row[j] != 0);
        } else {
            for (int64_t j = 0; j < cols; ++j) out[j] = int16_t(row[j * colStride] != 0);
        }
    }
    return FastLoad::Loaded;
}

PyTypeObject* ndarrayType() {
    return reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_);
}

// The generic conversion reads an array through len() and [] on it and on its rows, and []
// sets up every row view with __array_finalize__. A subclass whose three are ndarray's own
// reads exactly as an ndarray does; so does one whose three are those of NumPy's memmap,
// whose [] changes only the type of what it returns. Any other subclass may change what its
// rows are and takes the generic conversion.
bool indexedLikeNdarray(PyTypeObject* type) {
    PyTypeObject* base = ndarrayType();
    if (type == base) return true;
    py::object memmap;
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy != nullptr) {
        memmap = py::reinterpret_steal<py::object>(PyObject_GetAttrString(numpy, "memmap"));
        Py_DECREF(numpy);
    }
    PyErr_Clear();
    if (memmap && PyType_Check(memmap.ptr()) &&
        PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(memmap.ptr()))) {
        base = reinterpret_cast<PyTypeObject*>(memmap.ptr());
    }
    for (const char* name : {"__getitem__", "__len__", "__array_finalize__"}) {
        const auto own = py::reinterpret_steal<py::object>(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
        const auto inherited = py::reinterpret_steal<py::object>(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), name));
        PyErr_Clear();
        if (!own || own.ptr() != inherited.ptr()) return false;
    }
    return true;
}

}  // namespace

FastLoad loadOversized(PyObject* source, bool, ImageRows& image) {
    if (PyUnicode_Check(source) || PyBytes_Check(source) || !PySequence_Check(source)) {
        return FastLoad::NotHandled;
    }
    const Py_ssize_t rows = PySequence_Size(source);
    if (rows <= 0) {
        PyErr_Clear();
        return FastLoad::NotHandled;
    }
    PyObject* first = PySequence_GetItem(source, 0);
    const Py_ssize_t cols = first == nullptr || PyUnicode_Check(first) || PyBytes_Check(first)
                                ? -1
                                : PyObject_Length(first);
    Py_XDECREF(first);
    if (cols < 0) {
        PyErr_Clear();
        return FastLoad::NotHandled;
    }
    // Lengths come from __len__ and may be anything up to 2**63 - 1: their product could wrap.
    if (cols == 0 || rows <= ImageRows::kMaxPixels / cols) return FastLoad::NotHandled;
    image = ImageRows{};
    image.rows = rows;
    image.cols = cols;
    image.materialized = false;  // refused by the caller without converting anything
    return FastLoad::Loaded;
}

FastLoad loadExactLists(PyObject* source, bool, ImageRows& image) {
    if (!PyList_CheckExact(source)) return FastLoad::NotHandled;
    const Py_ssize_t rows = PyList_GET_SIZE(source);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (!PyList_CheckExact(PyList_GET_ITEM(source, i))) return FastLoad::NotHandled;
    }
    image = ImageRows{};
    image.rows = rows;
    image.cols = rows == 0 ? 0 : PyList_GET_SIZE(PyList_GET_ITEM(source, 0));
    image.values.assign(size_t(image.rows * image.cols), 0);
    int16_t* out = image.values.data();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = PyList_GET_ITEM(source, i);
        const Py_ssize_t length = PyList_GET_SIZE(row);
        if (length < image.cols && image.shortRow < 0) {
            image.shortRow = i;
            image.shortRowLength = length;
        }
        for (Py_ssize_t j = 0; j < length; ++j) {
            PyObject* item = PyList_GET_ITEM(row, j);
            if (!PyLong_CheckExact(item)) return FastLoad::NotHandled;
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(item, &overflow);
            if (overflow != 0 || v < kMin16 || v > kMax16) return FastLoad::Refused;
            if (j < image.cols) out[i * image.cols + j] = int16_t(v);
        }
    }
    return FastLoad::Loaded;
}

// NumPy counts as loaded when sys.modules holds a module of that name through which
// pybind11 reaches the array type. Anything else there (None, put there to hide NumPy, or a
// stand-in) counts as not loaded, and nothing is imported to find out more.
bool numpyLoaded() {
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool isModule = PyModule_Check(numpy);
    Py_DECREF(numpy);
    if (!isModule) return false;
    try {
        py::detail::npy_api::get();
    } catch (const py::error_already_set&) {
        return false;  // the error was taken over by the exception, and dropped with it
    } catch (const std::exception&) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool isNumpyArray(PyObject* source) {
    // An ndarray can only exist once NumPy is loaded.
    return numpyLoaded() &&
           PyObject_TypeCheck(source, reinterpret_cast<PyTypeObject*>(
                                          py::detail::npy_api::get().PyArray_Type_));
}

FastLoad loadIntegerArray(PyObject* source, bool convert, ImageRows& image) {
    if (!isNumpyArray(source) || !indexedLikeNdarray(Py_TYPE(source))) return FastLoad::NotHandled;
    auto array = py::reinterpret_borrow<py::array>(source);
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const char order = dtype.byteorder();
    if (array.ndim() != 2 || (kind != 'i' && kind != 'u' && kind != 'b') ||
        (order != '=' && order != '|')) {
        return FastLoad::NotHandled;
    }
    image = ImageRows{};
    const int64_t rows = array.shape(0), cols = array.shape(1);
    if (rows == 0) return FastLoad::Loaded;
    image.rows = rows;
    image.cols = cols;
    const char* data = static_cast<const char*>(array.data());
    const ssize_t rs = array.strides(0), cs = array.strides(1);
    if (kind == 'b') {
        // A NumPy bool is no integer until converted: the pass without conversions refuses
        // its first element, as the generic conversion does.
        if (!convert && cols > 0) return FastLoad::Refused;
        return copyBoolArray(data, rows, cols, rs, cs, image);
    }
    const bool isSigned = kind == 'i';
    switch (dtype.itemsize()) {
        case 1: return isSigned ? copyArray<int8_t>(data, rows, cols, rs, cs, image)
                                : copyArray<uint8_t>(data, rows, cols, rs, cs, image);
        case 2: return isSigned ? copyArray<int16_t>(data, rows, cols, rs, cs, image)
                                : copyArray<uint16_t>(data, rows, cols, rs, cs, image);
        case 4: return isSigned ? copyArray<int32_t>(data, rows, cols, rs, cs, image)
                                : copyArray<uint32_t>(data, rows, cols, rs, cs, image);
        case 8: return isSigned ? copyArray<int64_t>(data, rows, cols, rs, cs, image)
                                : copyArray<uint64_t>(data, rows, cols, rs, cs, image);
        default: return FastLoad::NotHandled;
    }
}

namespace {

// Keeps the interpreter's cyclic collector off while it lives and then restores the state it
// found, on every way out.
class CollectorPause {
public:
    CollectorPause() : wasEnabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (wasEnabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool wasEnabled_;
};

}  // namespace

PyObject* buildRows(const LabelRows& rows) {
    // The lists hold only ints and cannot form cycles; collecting while they are built
    // would only traverse them again and again.
    const CollectorPause paused;
    PyObject* outer = PyList_New(Py_ssize_t(rows.rows));
    const int32_t* values = rows.values.data();
    // Neighbouring pixels mostly share a value: reuse the last int object.
    int32_t lastValue = 0;
    PyObject* lastObject = nullptr;
    for (int64_t i = 0; outer != nullptr && i < rows.rows; ++i) {
        PyObject* row = PyList_New(Py_ssize_t(rows.cols));
        if (row == nullptr) {
            Py_CLEAR(outer);
            break;
        }
        PyList_SET_ITEM(outer, Py_ssize_t(i), row);
        for (int64_t j = 0; j < rows.cols; ++j) {
            const int32_t v = *values++;
            if (lastObject == nullptr || v != lastValue) {
                PyObject* created = PyLong_FromLong(v);
                if (created == nullptr) {
                    Py_CLEAR(outer);
                    break;
                }
                Py_XDECREF(lastObject);
                lastObject = created;
                lastValue = v;
            }
            Py_INCREF(lastObject);
            PyList_SET_ITEM(row, Py_ssize_t(j), lastObject);
        }
    }
    Py_XDECREF(lastObject);
    return outer;
}

}  // namespace blobscope

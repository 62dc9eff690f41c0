// Conversions between Python rows of ints and the engine's flat images.
//
// Images come in as ImageRows: exact lists of exact ints and 2-D integer or bool NumPy
// arrays (subclasses included whose item access is ndarray's) are read directly; everything
// else goes through pybind11's nested-vector conversion, so the values accepted and refused
// are those of that conversion either way. Images go out as
// LabelRows, built directly as lists of lists of ints.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "engine/image_rows.h"

namespace blobscope {

struct LabelRows {
    std::vector<int32_t> values;  // rows * cols, row-major
    int64_t rows = 0;
    int64_t cols = 0;
};

// The argument of Create2DArrayFromNumpy: the array as pybind11 converts it, unless it has
// more elements than an image can have; then it is kept unconverted in `oversized`, so that
// the call refuses it by its size instead of first casting a copy of it.
template <class T>
struct ArrayImage {
    pybind11::array_t<T> array;
    pybind11::object oversized;  // a NumPy array, or null
};

enum class FastLoad { Loaded, Refused, NotHandled };

// True for a NumPy array; never loads NumPy to find out.
bool isNumpyArray(PyObject* source);

// An image with more pixels than an engine can hold is taken by its size alone, unconverted,
// so that it is refused without a copy of its values.
// `convert` is pybind11's: false in the first pass over overloads.
FastLoad loadOversized(PyObject* source, bool convert, ImageRows& image);
FastLoad loadExactLists(PyObject* source, bool convert, ImageRows& image);
FastLoad loadIntegerArray(PyObject* source, bool convert, ImageRows& image);
PyObject* buildRows(const LabelRows& rows);  // new reference, or nullptr with an error set

}  // namespace blobscope

namespace pybind11::detail {

template <>
struct type_caster<blobscope::ImageRows> {
    PYBIND11_TYPE_CASTER(blobscope::ImageRows, const_name("list[list[int]]"));

    bool load(handle source, bool convert) {
        using blobscope::FastLoad;
        for (auto fast : {blobscope::loadOversized, blobscope::loadExactLists,
                          blobscope::loadIntegerArray}) {
            const FastLoad result = fast(source.ptr(), convert, value);
            if (result == FastLoad::Loaded) return true;
            if (result == FastLoad::Refused) return false;
        }
        make_caster<std::vector<std::vector<int16_t>>> generic;
        if (!generic.load(source, convert)) return false;
        value = blobscope::ImageRows::fromRows(
            cast_op<const std::vector<std::vector<int16_t>>&>(generic));
        return true;
    }
};

template <class T>
struct type_caster<blobscope::ArrayImage<T>> {
    using ForcedArray = array_t<T, array::forcecast>;
    PYBIND11_TYPE_CASTER(blobscope::ArrayImage<T>, handle_type_name<ForcedArray>::name);

    bool load(handle source, bool convert) {
        if (blobscope::isNumpyArray(source.ptr())) {
            auto array = reinterpret_borrow<pybind11::array>(source);
            if (int64_t(array.size()) > blobscope::ImageRows::kMaxPixels) {
                value.oversized = std::move(array);
                return true;
            }
        }
        make_caster<array_t<T>> inner;
        if (!inner.load(source, convert)) return false;
        value.array = cast_op<array_t<T>&&>(std::move(inner));
        return true;
    }
};

template <>
struct type_caster<blobscope::LabelRows> {
    PYBIND11_TYPE_CASTER(blobscope::LabelRows, const_name("list[list[int]]"));

    bool load(handle, bool) { return false; }

    static handle cast(const blobscope::LabelRows& rows, return_value_policy, handle) {
        PyObject* list = blobscope::buildRows(rows);
        if (list == nullptr) throw error_already_set();
        return list;
    }
};

}  // namespace pybind11::detail

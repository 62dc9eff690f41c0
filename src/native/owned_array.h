// NumPy arrays over buffers that C++ filled: the array takes the vector over, without a copy.
#pragma once

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

namespace blobscope::native {

template <class T>
pybind11::array_t<T> ownedArray(std::vector<T>&& values, std::vector<pybind11::ssize_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    pybind11::capsule release(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return pybind11::array_t<T>(std::move(shape), owned->data(), release);
}

template <class T>
pybind11::array_t<T> ownedArray(std::vector<T>&& values) {
    const auto size = pybind11::ssize_t(values.size());
    return ownedArray(std::move(values), {size});
}

}  // namespace blobscope::native

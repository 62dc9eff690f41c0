// NumPy arrays over buffers that C++ filled: the array takes the vector over, without a copy.
#pragma once

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

#include "runtime/pixel_buffer.h"

namespace blobscope::native {

// An image-sized result buffer: left uninitialised for the engine to fill, and in huge pages
// where the system offers them, so that filling it does not fault in every small page.
template <class T>
using ImageBuffer = std::vector<T, UninitialisedAllocator<T>>;

// A capsule that owns the vector's storage, for arrays over parts of it: the storage is freed
// with the last of them.
template <class T, class Allocator>
pybind11::capsule ownerOf(std::vector<T, Allocator>&& values) {
    using Vector = std::vector<T, Allocator>;
    auto* owned = new Vector(std::move(values));
    return pybind11::capsule(owned, [](void* p) { delete static_cast<Vector*>(p); });
}

// The array's elements are the vector's, read as `Element` (bool over bytes of 0 and 1).
template <class T, class Allocator, class Element = T>
pybind11::array_t<Element> ownedArray(std::vector<T, Allocator>&& values,
                                      std::vector<pybind11::ssize_t> shape) {
    static_assert(sizeof(Element) == sizeof(T));
    using Vector = std::vector<T, Allocator>;
    auto* owned = new Vector(std::move(values));
    pybind11::capsule release(owned, [](void* p) { delete static_cast<Vector*>(p); });
    return pybind11::array_t<Element>(std::move(shape),
                                      reinterpret_cast<const Element*>(owned->data()), release);
}

template <class T, class Allocator>
pybind11::array_t<T> ownedArray(std::vector<T, Allocator>&& values) {
    const auto size = pybind11::ssize_t(values.size());
    return ownedArray(std::move(values), {size});
}

}  // namespace blobscope::native

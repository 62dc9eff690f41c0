#include "native/value_numbers.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

// The distinct values met, each with the index of its first meeting: open addressing over
// a power-of-two table kept at most half full.
template <class T>
class DistinctValues {
public:
    DistinctValues() : slots_(kFirstSlots, kEmpty) {}

    // The index of `value` among the distinct values, in the order they were first met.
    int32_t indexOf(T value) {
        size_t slot = hash(value) & (slots_.size() - 1);
        for (;;) {
            const int32_t index = slots_[slot];
            if (index == kEmpty) break;
            if (values_[size_t(index)] == value) return index;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        const auto index = int32_t(values_.size());
        values_.push_back(value);
        slots_[slot] = index;
        if (2 * values_.size() > slots_.size()) grow();
        return index;
    }

    const std::vector<T>& values() const { return values_; }

private:
    static constexpr int32_t kEmpty = -1;
    static constexpr size_t kFirstSlots = 1024;

    static size_t hash(T value) {
        uint64_t h = uint64_t(value) * 0x9e3779b97f4a7c15ull;
        return size_t(h ^ (h >> 29));
    }
    void grow() {
        std::vector<int32_t>(2 * slots_.size(), kEmpty).swap(slots_);
        for (size_t index = 0; index < values_.size(); ++index) {
            size_t slot = hash(values_[index]) & (slots_.size() - 1);
            while (slots_[slot] != kEmpty) slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = int32_t(index);
        }
    }

    std::vector<int32_t> slots_;
    std::vector<T> values_;
};

// The numbers of the pixels: 0 for 0, the others 1..K in ascending order of their values.
// Where K <= most they are written as int16 (1..65535 wrapped as uint16 is), else as int32.
template <class T>
py::tuple numberTyped(const py::array& image, int64_t most) {
    const auto rows = py::ssize_t(image.shape(0)), cols = py::ssize_t(image.shape(1));
    const T* pixels = static_cast<const T*>(image.data());
    const size_t size = size_t(rows) * size_t(cols);
    ImageBuffer<int32_t> firstMet(size);
    ImageBuffer<int16_t> small;
    size_t count = 0;
    {
        py::gil_scoped_release unlocked;
        DistinctValues<T> distinct;
        // Runs of one value are common in a label map: a pixel equal to the one before it
        // takes its index without a look-up.
        T last = pixels[0];
        int32_t lastIndex = distinct.indexOf(last);
        for (size_t i = 0; i < size; ++i) {
            if (pixels[i] != last) {
                last = pixels[i];
                lastIndex = distinct.indexOf(last);
            }
            firstMet[i] = lastIndex;
        }
        // The number of each index: its rank among the non-zero values.
        const std::vector<T>& values = distinct.values();
        std::vector<int32_t> order(values.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [&](int32_t a, int32_t b) { return values[size_t(a)] < values[size_t(b)]; });
        std::vector<int32_t> number(values.size(), 0);
        int32_t next = 1;
        for (const int32_t index : order) {
            if (values[size_t(index)] != T(0)) number[size_t(index)] = next++;
        }
        count = size_t(next - 1);
        if (int64_t(count) <= most) {
            small = ImageBuffer<int16_t>(size);
            for (size_t i = 0; i < size; ++i) small[i] = int16_t(uint16_t(number[size_t(firstMet[i])]));
        } else {
            for (size_t i = 0; i < size; ++i) firstMet[i] = number[size_t(firstMet[i])];
        }
    }
    const std::vector<py::ssize_t> shape = {rows, cols};
    if (int64_t(count) <= most) {
        return py::make_tuple(ownedArray<int16_t, ImageBuffer<int16_t>::allocator_type>(std::move(small), shape),
                              count);
    }
    return py::make_tuple(ownedArray<int32_t, ImageBuffer<int32_t>::allocator_type>(std::move(firstMet), shape),
                          count);
}

py::tuple numberValues(const py::array& image, int64_t most) {
    if (image.ndim() != 2 || !(image.flags() & py::array::c_style) || !image.dtype().attr("isnative").cast<bool>() ||
        (image.dtype().kind() != 'i' && image.dtype().kind() != 'u') || image.size() == 0 ||
        image.size() > INT32_MAX) {
        throw py::type_error("image must be a C-contiguous 2-D integer array in this machine's "
                             "byte order, of 1 to 2**31 - 1 pixels");
    }
    const bool isSigned = image.dtype().kind() == 'i';
    switch (image.dtype().itemsize()) {
        case 1: return isSigned ? numberTyped<int8_t>(image, most) : numberTyped<uint8_t>(image, most);
        case 2: return isSigned ? numberTyped<int16_t>(image, most) : numberTyped<uint16_t>(image, most);
        case 4: return isSigned ? numberTyped<int32_t>(image, most) : numberTyped<uint32_t>(image, most);
        default: return isSigned ? numberTyped<int64_t>(image, most) : numberTyped<uint64_t>(image, most);
    }
}

}  // namespace

void registerValueNumbers(py::module_& m) {
    m.def("number_values", &numberValues, py::arg("image"), py::arg("most"),
          "(numbers, K): 0 for 0 and 1..K for the other values in ascending order, as int16 "
          "(wrapped) where K <= most, else int32");
}

}  // namespace blobscope::native

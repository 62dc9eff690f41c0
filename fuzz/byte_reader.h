// Reads a fuzz input: numbers from its end, bulk bytes from its front, so that a mutation
// of the structure and one of the pixel bytes disturb each other little. Past the end
// every number reads as the low end of its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace blobscope::fuzz {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <class T>
    T inRange(T low, T high) {
        const uint64_t range = uint64_t(high) - uint64_t(low);
        uint64_t result = 0;
        for (int shift = 0; shift < 64 && (range >> shift) != 0 && size_ > 0; shift += 8) {
            result = (result << 8) | data_[--size_];
        }
        if (range != std::numeric_limits<uint64_t>::max()) result %= range + 1;
        return T(uint64_t(low) + result);
    }

    template <class T>
    T any() {
        return inRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    bool flag() { return any<uint8_t>() & 1; }

    std::vector<uint8_t> remainingBytes() {
        std::vector<uint8_t> bytes(data_, data_ + size_);
        size_ = 0;
        return bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace blobscope::fuzz

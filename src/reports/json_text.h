// A growing text buffer for the compact JSON reports: literals, plain decimal integers,
// and 32-bit floats as "%.6g" writes them, without a stream per value.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "reports/number_text.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace blobscope::reports {

// Asks for `size` bytes of storage at `data` in huge pages, where the system offers them on
// request, so that writing tens of megabytes does not fault in every 4 KiB page alone.
inline void adviseHugePages(char* data, size_t size) {
#ifdef __linux__
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

class JsonText {
public:
    explicit JsonText(size_t expectedSize) : cacheFloats_(expectedSize >= kCacheWorthwhile) {
        text_.reserve(expectedSize);
        adviseHugePages(text_.data(), text_.capacity());
    }

    JsonText& operator<<(std::string_view literal) {
        text_.append(literal);
        return *this;
    }
    JsonText& operator<<(int64_t value) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        text_.append(buffer, end);
        return *this;
    }
    JsonText& operator<<(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (bits == 0) {
            text_.push_back('0');
            return *this;
        }
        if (!cacheFloats_) return appendFormatted(value);
        // Feature values repeat a lot across regions; formatting is the costly part.
        if (!cache_) cache_ = std::make_unique<CachedFloat[]>(kCacheSize);
        CachedFloat& slot = cache_[(bits * 2654435761u) >> (32 - kCacheBits)];
        if (slot.length == 0 || slot.bits != bits) {
            const char* end = writeFloat(slot.text, value);
            slot.bits = bits;
            slot.length = uint8_t(end - slot.text);
        }
        text_.append(slot.text, slot.length);
        return *this;
    }

    std::string take() { return std::move(text_); }

private:
    JsonText& appendFormatted(float value) {
        char buffer[32];
        text_.append(buffer, writeFloat(buffer, value));
        return *this;
    }

    // "%.6g" of a float is at most 12 characters ("-1.17549e-38").
    struct CachedFloat {
        uint32_t bits = 0;
        uint8_t length = 0;
        char text[19];
    };
    static constexpr int kCacheBits = 12;
    static constexpr size_t kCacheSize = size_t(1) << kCacheBits;
    static constexpr size_t kCacheWorthwhile = 64 * 1024;  // bytes of text expected

    bool cacheFloats_;

    std::string text_;
    std::unique_ptr<CachedFloat[]> cache_;
};

}  // namespace blobscope::reports

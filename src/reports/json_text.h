// A growing text buffer for the compact JSON reports: literals, plain decimal integers,
// and 32-bit floats as "%.6g" writes them, without a stream per value.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace blobscope::reports {

class JsonText {
public:
    explicit JsonText(size_t expectedSize) { text_.reserve(expectedSize); }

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
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, double(value),
                                       std::chars_format::general, 6).ptr;
        text_.append(buffer, end);
        return *this;
    }

    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace blobscope::reports

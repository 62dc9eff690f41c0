// 32-bit floats as "%.6g" writes them. The general conversion of the standard library
// (std::to_chars with a precision) is exact for every value but slow; reports of images with
// hundreds of thousands of regions format millions of floats. Here the six digits come from
// one correctly rounded double operation, which is exact enough to decide the rounding
// except within a hair of a halfway case; those, and values far from the range the features
// take, go to the library.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace blobscope::reports {
namespace detail {

// 10^k for k = 0..22, each exact as a double.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline char* writeFloatByLibrary(char* out, float value) {
    return std::to_chars(out, out + 24, double(value), std::chars_format::general, 6).ptr;
}

// value * 10^(5 - exponent) in one rounding: the product or quotient of two exact doubles.
// The caller keeps |5 - exponent| <= 22.
inline double scaledToSixDigits(double value, int exponent) {
    const int shift = 5 - exponent;
    return shift >= 0 ? value * kExactPowersOfTen[shift] : value / kExactPowersOfTen[-shift];
}

}  // namespace detail

// Writes `value` as "%.6g" writes it ("0" for +0) at `out`; returns the end. At most 12
// characters ("-1.17549e-38").
inline char* writeFloat(char* out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) {
        *out = '0';
        return out + 1;
    }
    const uint32_t magnitudeBits = bits & 0x7fffffffu;
    // Below 1e-17 or from 1e27 on (and infinities, NaNs, -0) the library writes it.
    if (magnitudeBits < 0x233877abu || magnitudeBits > 0x6c4ecb8fu) {
        return detail::writeFloatByLibrary(out, value);
    }
    const double magnitude = std::fabs(double(value));

    // The decimal exponent: estimated from the binary one, then corrected until the six
    // digits land in 100000..999999.
    int binaryExponent;
    std::frexp(magnitude, &binaryExponent);
    int exponent = int(std::floor((binaryExponent - 1) * 0.30102999566398120));
    uint32_t digits = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || exponent < -17 || exponent > 27) {
            return detail::writeFloatByLibrary(out, value);
        }
        const double scaled = detail::scaledToSixDigits(magnitude, exponent);
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;  // exact: scaled < 2^53
        // The rounding error of `scaled` is below 2^-53 * 10^7: far from deciding anything
        // unless the exact fraction is this close to a half.
        if (std::fabs(fraction - 0.5) < 1e-6) return detail::writeFloatByLibrary(out, value);
        digits = uint32_t(whole) + (fraction > 0.5 ? 1u : 0u);
        if (digits < 100000) {
            --exponent;
        } else if (digits > 1000000) {
            ++exponent;
        } else {
            break;
        }
    }
    if (digits == 1000000) {  // rounded up to the next power of ten
        digits = 100000;
        ++exponent;
    }

    char text[6];
    for (int k = 5; k >= 0; --k) {
        text[k] = char('0' + digits % 10);
        digits /= 10;
    }
    int significant = 6;  // "%g" drops trailing zeros
    while (text[significant - 1] == '0') --significant;

    if (bits >> 31) *out++ = '-';
    if (exponent >= 6 || exponent < -4) {
        *out++ = text[0];
        if (significant > 1) {
            *out++ = '.';
            std::memcpy(out, text + 1, size_t(significant - 1));
            out += significant - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int shown = exponent < 0 ? -exponent : exponent;  // two digits: |exponent| <= 27
        *out++ = char('0' + shown / 10);
        *out++ = char('0' + shown % 10);
    } else if (exponent >= 0) {
        const int whole = exponent + 1;
        std::memcpy(out, text, size_t(whole));
        out += whole;
        if (significant > whole) {
            *out++ = '.';
            std::memcpy(out, text + whole, size_t(significant - whole));
            out += significant - whole;
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int k = -1; k > exponent; --k) *out++ = '0';
        std::memcpy(out, text, size_t(significant));
        out += significant;
    }
    return out;
}

}  // namespace blobscope::reports

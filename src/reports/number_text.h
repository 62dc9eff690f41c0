// Numbers of the reports as text: integers in plain decimal, and 32-bit floats as "%.6g"
// writes them. The general conversion of the standard library (std::to_chars with a
// precision) is exact for every value but slow, and reports of images with hundreds of
// thousands of regions format millions of floats. Here the six digits come from one
// correctly rounded double operation, which is exact enough to decide the rounding except
// within a hair of a halfway case; those, and values far from the range the features take,
// go to the library.
#pragma once

#include <array>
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
// 10^k for k = -17..28, the nearest doubles: good enough to guess a decimal exponent.
constexpr double kPowersOfTen[] = {
    1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6,
    1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,  1e4,  1e5,  1e6,
    1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15, 1e16, 1e17, 1e18,
    1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27, 1e28};
constexpr int kLowestPower = -17;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of k < 100 as the low two bytes of a word, the first lowest.
inline uint64_t digitPairWord(uint32_t k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t pair;
    std::memcpy(&pair, kDigitPairs + 2 * k, sizeof pair);
    return pair;
#else
    return uint64_t(uint8_t(kDigitPairs[2 * k])) | uint64_t(uint8_t(kDigitPairs[2 * k + 1])) << 8;
#endif
}

// The six digits of 100000 <= digits <= 999999 as the bytes of a word, the first lowest.
inline uint64_t sixDigitWord(uint32_t digits) {
    const uint32_t high = digits / 10000, rest = digits - high * 10000;
    const uint32_t middle = rest / 100, low = rest - middle * 100;
    return digitPairWord(high) | digitPairWord(middle) << 16 | digitPairWord(low) << 32;
}

// How many of the six digits of `text` (a sixDigitWord) "%g" shows: trailing zeros are
// dropped, and the first digit never is '0'.
inline int significantDigits(uint64_t text) {
    return (63 - __builtin_clzll(text ^ 0x303030303030ull)) / 8 + 1;
}

// The decimal exponents of one binary exponent b (2^b <= |v| < 2^(b+1)): either E or E + 1,
// split at 10^(E + 1), with the scales 10^(5 - E) and 10^(4 - E) that bring the value to six
// digits before the point. Kept for b in [kFirstFixedBinary, kLastFixedBinary], which holds
// every value "%g" writes without an exponent (1e-4 <= |v| < 1e6) and little else.
struct Decade {
    double split;
    double scaleBelow;
    double scaleAbove;
    int32_t exponent;
};
constexpr int kFirstFixedBinary = -14;
constexpr int kLastFixedBinary = 19;

constexpr std::array<Decade, kLastFixedBinary - kFirstFixedBinary + 1> decades() {
    std::array<Decade, kLastFixedBinary - kFirstFixedBinary + 1> table{};
    for (int b = kFirstFixedBinary; b <= kLastFixedBinary; ++b) {
        const int e = (b * 1233) >> 12;  // floor(b * log10(2))
        // E + 1 = 6 lies outside the fixed notation; its scale is never used.
        const int above = 4 - e < 0 ? 0 : 4 - e;
        table[size_t(b - kFirstFixedBinary)] =
            Decade{kPowersOfTen[e + 1 - kLowestPower], kExactPowersOfTen[5 - e],
                   kExactPowersOfTen[above], e};
    }
    return table;
}
inline constexpr auto kDecades = decades();

// Stores the eight bytes of `word` at `out`, the lowest first, whatever the byte order of
// the machine.
inline void storeWord(char* out, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &word, sizeof word);
#else
    for (int k = 0; k < 8; ++k) out[k] = char(word >> (8 * k));
#endif
}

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

// Writes `value` in plain decimal at `out`; returns the end. At most 11 characters.
inline char* writeInteger(char* out, int32_t value) {
    uint32_t rest = uint32_t(value);
    if (value < 0) {
        *out++ = '-';
        rest = 0u - rest;
    }
    int length = 1;
    for (uint32_t bound = 10; length < 10 && rest >= bound; bound *= 10) ++length;
    char* end = out + length;
    char* at = end;
    while (rest >= 100) {
        at -= 2;
        std::memcpy(at, detail::kDigitPairs + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        at -= 2;
        std::memcpy(at, detail::kDigitPairs + 2 * rest, 2);
    } else {
        *--at = char('0' + rest);
    }
    return end;
}

namespace detail {

// Places the digits of `text` (a sixDigitWord, `significant` of them shown) in fixed
// notation for a decimal exponent in -4..5, with whole-word shifts and stores instead of a
// copy of each length; returns the end.
inline char* writeFixedNotation(char* out, uint64_t text, int significant, int exponent) {
    if (exponent >= 0) {
        // `whole` digits, then the point and the rest where there are significant ones.
        const int whole = exponent + 1;
        const int shift = 8 * whole;
        const uint64_t low = text & ((uint64_t(1) << shift) - 1);  // shift <= 48
        storeWord(out, low | uint64_t('.') << shift | (text >> shift) << (shift + 8));
        return out + (significant > whole ? significant + 1 : whole);
    }
    // 0.0001 <= |value| < 1: "0." and -exponent - 1 zeros before the digits.
    storeWord(out, 0x303030302e30ull);  // "0.0000"
    out += 1 - exponent;
    storeWord(out, text);
    return out + significant;
}

// writeFloat for any value.
inline char* writeAnyFloat(char* out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) {
        *out = '0';
        return out + 1;
    }
    const uint32_t magnitudeBits = bits & 0x7fffffffu;
    // Below 1e-17 or above 1e27 (and infinities, NaNs, -0) the library writes it.
    if (magnitudeBits < 0x233877abu || magnitudeBits > 0x6c4ecb8fu) {
        return writeFloatByLibrary(out, value);
    }
    float magnitudeFloat;
    std::memcpy(&magnitudeFloat, &magnitudeBits, sizeof magnitudeFloat);
    const double magnitude = magnitudeFloat;

    // The decimal exponent: a guess from the binary one (2^b <= magnitude < 2^(b+1)),
    // corrected until the six digits land in 100000..999999.
    const int binaryExponent = int(magnitudeBits >> 23) - 127;
    int exponent = (binaryExponent * 1233) >> 12;  // floor(b * log10(2)) for |b| < 1000
    if (magnitude >= kPowersOfTen[exponent + 1 - kLowestPower]) ++exponent;
    uint32_t digits = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || exponent < -17 || exponent > 27) {
            return writeFloatByLibrary(out, value);
        }
        const double scaled = scaledToSixDigits(magnitude, exponent);
        const double whole = double(int64_t(scaled));  // floor: 0 < scaled < 10^7
        const double fraction = scaled - whole;        // exact: scaled < 2^53
        // The rounding error of `scaled` is below 2^-53 * 10^7: far from deciding anything
        // unless the exact fraction is this close to a half.
        if (fraction > 0.5 - 1e-6 && fraction < 0.5 + 1e-6) {
            return writeFloatByLibrary(out, value);
        }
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

    // The six digits as the bytes of a word, the first digit lowest: the cases below place
    // them with whole-word shifts and stores instead of a copy of each length.
    const uint64_t text = sixDigitWord(digits);
    const int significant = significantDigits(text);

    *out = '-';
    out += bits >> 31;
    if (exponent >= 6 || exponent < -4) {
        // d[.ddddd]e+XX: the point after the first digit, kept only before more digits.
        const uint64_t mantissa = (text & 0xff) | uint64_t('.') << 8 | (text >> 8) << 16;
        storeWord(out, mantissa);
        out += significant > 1 ? significant + 1 : 1;
        const int shown = exponent < 0 ? -exponent : exponent;  // two digits: |exponent| <= 27
        const uint64_t suffix = uint64_t('e') | uint64_t(exponent < 0 ? '-' : '+') << 8 |
                                digitPairWord(uint32_t(shown)) << 16;
        storeWord(out, suffix);
        out += 4;
    } else {
        out = writeFixedNotation(out, text, significant, exponent);
    }
    return out;
}

}  // namespace detail

// Writes `value` as "%.6g" writes it ("0" for +0) at `out`; returns the end. At most 12
// characters ("-1.17549e-38"), but up to 16 bytes at `out` may be written: `out` needs room
// for 16.
// Inlined where it is called, so that each feature's branches are predicted apart.
[[gnu::always_inline]] inline char* writeFloat(char* out, float value) {
    // The values features take, written without an exponent, go the short way: the decimal
    // exponent from a table of the binary one, six digits from one product, and no retries;
    // whatever that cannot settle at once goes the general way.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0) {
        *out = '0';
        return out + 1;
    }
    const uint32_t magnitudeBits = bits & 0x7fffffffu;
    const uint32_t decade = (magnitudeBits >> 23) - uint32_t(127 + detail::kFirstFixedBinary);
    if (decade < detail::kDecades.size()) {
        const detail::Decade& d = detail::kDecades[decade];
        float magnitudeFloat;
        std::memcpy(&magnitudeFloat, &magnitudeBits, sizeof magnitudeFloat);
        const double magnitude = magnitudeFloat;
        const bool above = magnitude >= d.split;
        const int exponent = d.exponent + (above ? 1 : 0);
        // Exact powers of ten: one rounding, as in writeAnyFloat.
        const double scaled = magnitude * (above ? d.scaleAbove : d.scaleBelow);
        const int64_t whole = int64_t(scaled);
        const double fraction = scaled - double(whole);
        const uint32_t digits = uint32_t(whole) + (fraction > 0.5 ? 1u : 0u);
        // Tested as one condition, without a branch for each part: the parts fall either
        // way from one value to the next, where the whole is nearly always true.
        const bool nearHalf = std::fabs(fraction - 0.5) < 1e-6;
        // Six digits (not rounded up to 10^6), and an exponent of the fixed notation.
        const bool settled = !nearHalf & (digits - 100000u < 900000u) &
                             (uint32_t(exponent + 4) <= 9u);
        if (settled) {
            const uint64_t text = detail::sixDigitWord(digits);
            const int significant = detail::significantDigits(text);
            *out = '-';
            out += bits >> 31;
            return detail::writeFixedNotation(out, text, significant, exponent);
        }
    }
    return detail::writeAnyFloat(out, value);
}

}  // namespace blobscope::reports

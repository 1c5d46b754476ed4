/*
 * Reads decimal numbers with '.' as the point in every locale. ScanDecimal walks the syntax by
 * hand to learn how much text the number takes and whether it holds a digit, then hands the
 * unsigned body to std::from_chars for the value. When from_chars reports the value out of range,
 * MagnitudeAboveOne tells overflow from underflow by counting digits, so huge values are flagged
 * and tiny ones become 0. ReadNumberText accepts a whole text only when leading spaces and one
 * number fill it exactly.
 */
#include "core/calc_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zk {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports both overflow and underflow as out of range; which one it was follows
// from the decimal magnitude of the text.
bool MagnitudeAboveOne(std::string_view mantissa, long long exponent) {
    // Counts the digits before the point, leading zeros excluded; without any, counts the zeros
    // that open the fraction.
    long long intDigits = 0;
    bool seenNonZero = false;
    long long leadingFractionZeros = 0;
    bool inFraction = false;
    for (char c : mantissa) {
        if (c == '.') {
            inFraction = true;
            continue;
        }
        if (!inFraction) {
            if (c != '0' || seenNonZero) {
                seenNonZero = true;
                ++intDigits;
            }
        } else if (!seenNonZero) {
            if (c == '0') {
                ++leadingFractionZeros;
            } else {
                seenNonZero = true;
            }
        }
    }
    // 123e308 has magnitude 3+308 = 311 and overflows; 0.001e-400 has magnitude -400-2 = -402 and
    // underflows to 0.
    long long magnitude = intDigits > 0 ? intDigits + exponent : exponent - leadingFractionZeros;
    return magnitude > 0;
}

} // namespace

TNumberScan ScanDecimal(std::string_view text) {
    TNumberScan scan;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t mantissaStart = pos;
    std::size_t digits = 0;
    while (pos < n && IsDigit(text[pos])) {
        ++pos;
        ++digits;
    }
    if (pos < n && text[pos] == '.') {
        ++pos;
        while (pos < n && IsDigit(text[pos])) {
            ++pos;
            ++digits;
        }
    }
    const std::size_t mantissaEnd = pos;
    long long exponent = 0;
    // An exponent is looked for only after a mantissa with at least one digit.
    if (digits > 0 && pos < n && (text[pos] == 'E' || text[pos] == 'e')) {
        std::size_t p = pos + 1;
        bool expNegative = false;
        if (p < n && (text[p] == '+' || text[p] == '-')) {
            expNegative = text[p] == '-';
            ++p;
        }
        // The exponent letter is consumed only when a digit follows it: "2E" and "2E+" both take
        // one character.
        if (p < n && IsDigit(text[p])) {
            while (p < n && IsDigit(text[p])) {
                // Saturate: only the sign of an absurd exponent matters.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[p] - '0');
                ++p;
            }
            if (expNegative) exponent = -exponent;
            pos = p;
        }
    }
    // Set even for an invalid number: "+" and "." each take one character with no digit.
    scan.length = pos;
    if (digits == 0) return scan;
    scan.valid = true;

    // from_chars takes no leading '+', and "5." or ".5" need no special care.
    std::string_view body = text.substr(mantissaStart, pos - mantissaStart);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        if (MagnitudeAboveOne(text.substr(mantissaStart, mantissaEnd - mantissaStart), exponent)) {
            scan.overflow = true;
            value = 0.0;
        } else {
            value = 0.0;
        }
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        // Cannot happen for text that passed the syntax above; stay safe anyway.
        value = 0.0;
    }
    // Catches anything from_chars gave that is not finite, and counts it as overflow too.
    if (!std::isfinite(value)) {
        scan.overflow = true;
        value = 0.0;
    }
    scan.value = negative ? -value : value;
    return scan;
}

bool ReadNumberText(std::string_view text, double& value) {
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    TNumberScan scan = ScanDecimal(text.substr(start));
    // The scan must end exactly at the text's end, so "2.5 " and "2.5x" are refused.
    if (!scan.valid || scan.overflow || start + scan.length != text.size()) return false;
    value = scan.value;
    return true;
}

} // namespace zk

#pragma once
// The decimal number syntax shared by equations, rating table files and received value
// texts: optional sign, digits, optional point and digits, optional exponent. The point is
// always '.', whatever the host locale says.
#include <cstddef>
#include <string_view>

namespace zk {

struct TNumberScan {
    std::size_t length = 0;  // characters consumed, also for a malformed number
    bool valid = false;      // at least one mantissa digit was read
    bool overflow = false;   // valid, but beyond the range of a double
    double value = 0.0;      // 0 unless valid and in range; tiny values round to 0
};

// Reads the longest prefix of `text` that follows the syntax. An exponent letter is taken
// only when a digit (after an optional sign) follows it, so "2E" reads as 2.
TNumberScan ScanDecimal(std::string_view text);

// A received value text or reply as a number: leading spaces, then a number that fills the
// rest of the text exactly. Empty texts, trailing characters (even a space) and values out
// of the range of a double are not numbers.
bool ReadNumberText(std::string_view text, double& value);

} // namespace zk

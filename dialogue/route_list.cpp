/*
 * Splits per-route comma lists one field at a time. The first plain or quoted field can be read,
 * or popped off the front of the list, and a seconds field becomes whole milliseconds. A field
 * ends at a comma or at a zero, carriage return or line feed.
 */
#include "dialogue/route_list.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zk::route_list {
namespace {

bool IsTerminator(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// End of the plain field starting at 0: the first comma or terminator.
std::size_t PlainFieldEnd(std::string_view list) {
    std::size_t i = 0;
    while (i < list.size() && list[i] != ',' && !IsTerminator(list[i])) ++i;
    return i;
}

// Position just after the comma that ends the field at 'from' (or the end of the list).
std::size_t SkipPastComma(std::string_view list, std::size_t from) {
    while (from < list.size() && list[from] != ',' && !IsTerminator(list[from])) ++from;
    // Only a comma is consumed and a terminator stays in place, so "a\nb" pops to "\nb" and every
    // later field reads empty.
    if (from < list.size() && list[from] == ',') ++from;
    return from;
}

struct QuotedField {
    std::string value;
    std::size_t next; // position after the field's comma
};

QuotedField ReadQuoted(std::string_view list) {
    QuotedField out{{}, 0};
    if (!list.empty() && (list[0] == '"' || list[0] == '\'')) {
        const char quote = list[0];
        std::size_t i = 1;
        while (i < list.size() && list[i] != quote && !IsTerminator(list[i])) ++i;
        // With i at the closing quote, this copies the text between the quotes: "'x,y',z" gives
        // x,y, and "''" gives an empty value.
        out.value.assign(list.substr(1, i - 1));
        // The closing quote is stepped over only when present; any text between it and the next
        // comma is dropped along with the field.
        out.next = SkipPastComma(list, i < list.size() && list[i] == quote ? i + 1 : i);
        return out;
    }
    const std::size_t end = PlainFieldEnd(list);
    out.value.assign(list.substr(0, end));
    out.next = SkipPastComma(list, end);
    return out;
}

} // namespace

std::string FirstField(std::string_view list) { return std::string(list.substr(0, PlainFieldEnd(list))); }

std::string PopField(std::string& list) {
    const std::size_t end = PlainFieldEnd(list);
    std::string field = list.substr(0, end);
    list.erase(0, SkipPastComma(list, end));
    return field;
}

std::string FirstQuotedField(std::string_view list) { return ReadQuoted(list).value; }

std::string PopQuotedField(std::string& list) {
    QuotedField f = ReadQuoted(list);
    list.erase(0, f.next);
    return std::move(f.value);
}

std::int32_t SecondsFieldToMs(std::string_view field) {
    // Same number syntax as the scanner's %M: sign, digits, optional fraction, optional
    // exponent; nothing else in the field.
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < field.size() && std::isdigit(static_cast<unsigned char>(field[i]))) ++i;
        return i - start;
    };
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    std::size_t n = digits();
    if (i < field.size() && field[i] == '.') {
        ++i;
        n += digits();
    }
    // A lone sign or point such as "-" or "." is malformed; "1e" fails just below, and " 2" or
    // "2s" fails on the leftover check.
    if (n == 0) return 0;
    if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
        if (digits() == 0) return 0;
    }
    if (i != field.size()) return 0;
    const std::string text(field);
    const double ms = std::strtod(text.c_str(), nullptr) * 1000.0;
    // The bounds keep the cast inside int32: 2147483.648 s is refused, while -2147483.6489 s
    // truncates to -2147483648. "0.5" gives 500 and "-0.0015" gives -1.
    if (!std::isfinite(ms) || ms >= 2147483648.0 || ms <= -2147483649.0) return 0;
    return static_cast<std::int32_t>(std::trunc(ms));
}

} // namespace zk::route_list

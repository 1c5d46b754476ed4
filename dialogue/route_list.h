#pragma once
// The comma lists a request carries for its routes (ports, addresses, time-outs, connect
// strings). They are read field by field exactly as the comma-list scanner reads "%P",
// "%M" and a quoted field, without pulling the whole engine into the queue's hot path.
#include "core/list_helpers.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zk::route_list {

// First field of a plain list: up to the first comma or line end.
std::string FirstField(std::string_view list);
// Removes the first field and its comma; returns the field.
std::string PopField(std::string& list);

// First field of a list of quoted strings, without its quotes. A field that starts with a
// double or single quote runs to the same quote, so commas inside a dial string survive.
std::string FirstQuotedField(std::string_view list);
// Removes the first quoted field (and everything up to and including the next comma).
std::string PopQuotedField(std::string& list);

// A field holding seconds as a decimal number ("2", "0.5", "1e1"), as milliseconds
// truncated towards zero; 0 when the field is empty, malformed or out of range.
std::int32_t SecondsFieldToMs(std::string_view field);

// Addresses and command texts compare as item names do: ASCII letters folded to upper case.
using zk::CompareText;
using zk::SameText;
using zk::UpperCase;

} // namespace zk::route_list

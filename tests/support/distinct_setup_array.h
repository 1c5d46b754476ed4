#pragma once
// A record array whose every element differs from its default and from its neighbours, with
// texts that need escaping anywhere they travel (quotes, a backslash, a non-ASCII letter), so
// that a store or a bus that drops, swaps or mangles an element shows it.
#include "core/setup_records.h"

#include <string>

namespace zk::test {

inline SetupVariant DistinctSetupValue(SetupFieldType type, int pos) {
    switch (type) {
    case SetupFieldType::Text: return std::string("t") + std::to_string(pos) + " é\"'\\";
    case SetupFieldType::Bool: return pos % 2 == 1;
    case SetupFieldType::Byte: return static_cast<std::uint8_t>(255 - pos % 50);
    case SetupFieldType::UInt16: return static_cast<std::uint16_t>(65535 - pos);
    case SetupFieldType::Int32: return static_cast<std::int32_t>(-2147483647 + pos);
    case SetupFieldType::Single: return -0.5f - static_cast<float>(pos);
    }
    return std::string();
}

inline SetupArray DistinctSetupArray(SetupRecordKind kind) {
    SetupArray a;
    for (const auto& f : SetupFields(kind)) a.push_back(DistinctSetupValue(f.Type, f.Pos));
    return a;
}

} // namespace zk::test

/*
 * Turns record arrays into a compact byte string and back, and supplies the default streaming
 * replacement for stores that cannot stream. EncodeSetupArray writes each element as its variant
 * index byte followed by the value's raw bytes. DecodeSetupArray reads that byte as a
 * SetupFieldType and returns nullopt on any truncated, unknown or out-of-range input. The default
 * BeginReplacement returns a collector that buffers every Put record and hands the whole content
 * to ReplaceAll once, at Commit.
 */
#include "tools/zksetup/setup_store.h"

#include <cstring>

namespace zk {
namespace {

// Copies the value's bytes as they lie in memory, so numbers are stored in the host's byte order.
template <class T>
void AppendRaw(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Takes a T from the front of `in` and advances past it; returns false, leaving `in` as it was,
// when fewer than sizeof(T) bytes remain.
template <class T>
bool ReadRaw(std::string_view& in, T& value) {
    if (in.size() < sizeof(T)) return false;
    std::memcpy(&value, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return true;
}

// The store is not touched before Commit, so dropping an uncommitted collector writes nothing.
class CollectingReplacement final : public ISetupReplacement {
public:
    explicit CollectingReplacement(ISetupStore& store) : store_(store) {}
    void Put(const StoredRecord& record) override { content_.Records.push_back(record); }
    void Commit(const SetupContent& rest) override {
        // Records already Put come first and `rest`'s records follow, so the order of arrival is
        // kept.
        content_.Records.insert(content_.Records.end(), rest.Records.begin(), rest.Records.end());
        // Values and user are assigned from `rest` alone, not appended.
        content_.Values = rest.Values;
        content_.User = rest.User;
        store_.ReplaceAll(content_);
    }

private:
    ISetupStore& store_;
    SetupContent content_;
};

} // namespace

std::unique_ptr<ISetupReplacement> ISetupStore::BeginReplacement() {
    return std::make_unique<CollectingReplacement>(*this);
}

std::string EncodeSetupArray(const SetupArray& array) {
    std::string out;
    for (const auto& element : array) {
        // Example: a Text "ab" becomes its index byte, four bytes holding the length 2, then 'a'
        // and 'b', seven bytes in all.
        out.push_back(static_cast<char>(element.index()));
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    AppendRaw(out, static_cast<std::uint32_t>(v.size()));
                    out += v;
                } else {
                    AppendRaw(out, v);
                }
            },
            element);
    }
    return out;
}

std::optional<SetupArray> DecodeSetupArray(std::string_view in) {
    SetupArray array;
    while (!in.empty()) {
        // Going through unsigned char keeps a byte of 128 or more from turning into a negative
        // type value.
        auto type = static_cast<SetupFieldType>(static_cast<unsigned char>(in.front()));
        in.remove_prefix(1);
        switch (type) {
        case SetupFieldType::Text: {
            std::uint32_t size = 0;
            // The length must fit in what remains: a length of 10 with 4 bytes left fails the
            // whole array.
            if (!ReadRaw(in, size) || in.size() < size) return std::nullopt;
            array.emplace_back(std::string(in.substr(0, size)));
            in.remove_prefix(size);
            break;
        }
        case SetupFieldType::Bool: {
            std::uint8_t b = 0;
            // A bool byte other than 0 or 1 marks the input as damaged.
            if (!ReadRaw(in, b) || b > 1) return std::nullopt;
            array.emplace_back(b == 1);
            break;
        }
        case SetupFieldType::Byte: {
            std::uint8_t v = 0;
            if (!ReadRaw(in, v)) return std::nullopt;
            array.emplace_back(v);
            break;
        }
        case SetupFieldType::UInt16: {
            std::uint16_t v = 0;
            if (!ReadRaw(in, v)) return std::nullopt;
            array.emplace_back(v);
            break;
        }
        case SetupFieldType::Int32: {
            std::int32_t v = 0;
            if (!ReadRaw(in, v)) return std::nullopt;
            array.emplace_back(v);
            break;
        }
        case SetupFieldType::Single: {
            float v = 0;
            if (!ReadRaw(in, v)) return std::nullopt;
            array.emplace_back(v);
            break;
        }
        // An unknown type byte rejects the whole array, since the size of its value cannot be
        // known.
        default:
            return std::nullopt;
        }
    }
    // Empty input decodes to an empty array, not to nullopt.
    return array;
}

} // namespace zk

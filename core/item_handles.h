#pragma once
// The catalogue's handles of TOPIC.ITEM names: handle n is the n-th name handed out, found
// again by its name in any letter case. Each name is stored once; the index holds only
// handles (OPC clients ask for handles of 100,000 items and more).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zk {

class TItemHandles {
public:
    TItemHandles() : index_(0, Hash{this}, Equal{this}) {}
    TItemHandles(const TItemHandles&) = delete;
    TItemHandles& operator=(const TItemHandles&) = delete;

    // The handle of `name` (letter case ignored), 0 when none was handed out.
    std::int32_t Find(std::string_view name) const;
    // A new handle for a name that has none; 0 when the handles have run out.
    std::int32_t Add(std::string_view name);
    // The name as first spelled; null for a handle never handed out.
    const std::string* Name(std::int32_t handle) const;

private:
    struct Hash {
        using is_transparent = void;
        const TItemHandles* owner;
        std::size_t operator()(std::int32_t handle) const { return (*this)(*owner->Name(handle)); }
        std::size_t operator()(std::string_view name) const;
    };
    struct Equal {
        using is_transparent = void;
        const TItemHandles* owner;
        bool operator()(std::int32_t a, std::int32_t b) const { return a == b; }
        bool operator()(std::string_view name, std::int32_t handle) const;
        bool operator()(std::int32_t handle, std::string_view name) const { return (*this)(name, handle); }
    };

    std::vector<std::string> names_;   // handle - 1 is the index
    std::unordered_set<std::int32_t, Hash, Equal> index_;
};

} // namespace zk

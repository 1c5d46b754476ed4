/*
 * Maps names to 1-based handles and back, ignoring letter case. Names live only in names_; the set
 * stores handles, and its transparent Hash and Equal reach each stored name through the owner
 * pointer, so a string_view lookup needs no copy.
 */
#include "core/item_handles.h"

#include <limits>

#include "core/list_helpers.h"

namespace zk {

std::size_t TItemHandles::Hash::operator()(std::string_view name) const {
    // FNV-1a over the upper-cased bytes, so that every spelling of a name meets its handle.
    std::uint64_t h = 14695981039346656037ull;
    for (char c : name) {
        // Upper-casing before mixing makes every spelling hash alike, as SameText in Equal
        // requires.
        h ^= static_cast<unsigned char>(UpperChar(c));
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

bool TItemHandles::Equal::operator()(std::string_view name, std::int32_t handle) const {
    const std::string* stored = owner->Name(handle);
    return stored && SameText(name, *stored);
}

std::int32_t TItemHandles::Find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? 0 : *it;
}

std::int32_t TItemHandles::Add(std::string_view name) {
    // Handles are int32, so past its maximum none can be made.
    if (names_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
    names_.emplace_back(name);
    // The name is pushed before insert because Hash reads it back through Name(handle); the first
    // name gets handle 1.
    const auto handle = static_cast<std::int32_t>(names_.size());
    index_.insert(handle);
    return handle;
}

const std::string* TItemHandles::Name(std::int32_t handle) const {
    // Rejects 0, negatives and handles past the end.
    if (handle <= 0 || static_cast<std::size_t>(handle) > names_.size()) return nullptr;
    return &names_[static_cast<std::size_t>(handle) - 1];
}

} // namespace zk

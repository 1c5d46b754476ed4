#pragma once
// What one OPC client holds across all its server objects and groups: items, and item entries
// of asynchronous requests waiting for an update cycle. The per-group limits alone let one
// client ask for billions of item reads (16 server objects x 1000 groups x 100,000 items,
// 1000 pending requests a group); these totals bound what a client, and all clients
// together, can make the server keep. The bus layer gives every server object of one bus
// connection the same load; a server object made without one has its own.
#include <cstddef>
#include <functional>
#include <set>
#include <string>

namespace zk::opc {

struct TOpcLoad {
    std::size_t items = 0;
    std::size_t pendingItems = 0;
};

class TOpcClientLoad {
public:
    TOpcClientLoad() = default;
    // `notice` gets one status line per limit the client reaches (may be empty).
    TOpcClientLoad(std::string client, std::function<void(const std::string&)> notice)
        : client_(std::move(client)), notice_(std::move(notice)) {}

    TOpcLoad& Load() { return load_; }
    const TOpcLoad& Load() const { return load_; }
    void SetName(const std::string& name) { name_ = name; }

    // A limit refused something of this client: said once per client and limit, so the
    // operator sees which client hit which limit without a line per refused call.
    void Reached(const std::string& what, std::size_t limit);

private:
    std::string client_;
    std::string name_;   // SetClientName's, when the client gave one
    std::function<void(const std::string&)> notice_;
    std::set<std::string> reported_;
    TOpcLoad load_;
};

} // namespace zk::opc

// Heap bytes an OPC item costs: 100,000 DATA items, then clients with groups that add all
// of them (10,000 a call, as the bus carries them), measured with the C library's own count
// of bytes in use. Prints bytes per OPC item for the items, their index and the groups'
// vectors together, and for the tag items beneath them.
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/tag_database.h"
#include "frontends/opc_environment.h"
#include "frontends/opc_group.h"
#include "frontends/opc_server.h"
#include "platform/clock.h"

namespace {

using namespace zk;
using namespace zk::opc;

std::size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;   // large blocks are mapped on their own
}

} // namespace

int main() {
    constexpr int kItems = 100'000;
    constexpr int kClients = 2;
    constexpr int kPerCall = 10'000;
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    const std::size_t before = HeapInUse();
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    char name[32];
    for (int i = 0; i < kItems; ++i) {
        std::snprintf(name, sizeof name, "P.I%06d", i);
        data.AddItem(name);
    }
    const std::size_t tags = HeapInUse();
    TOpcEnvironment env{catalogue, clock};
    std::vector<std::unique_ptr<TDA3>> servers;
    std::vector<std::shared_ptr<TOPCGroup>> groups;
    for (int c = 0; c < kClients; ++c) {
        servers.push_back(std::make_unique<TDA3>(env));
        std::uint32_t handle = 0, revised = 0;
        std::shared_ptr<TOPCGroup> group;
        servers.back()->AddGroup("", true, 1000, 1, std::nullopt, std::nullopt, 2048, handle, revised, "IUnknown",
                                 &group);
        for (int first = 0; first < kItems; first += kPerCall) {
            std::vector<TOPCItemDef> defs;
            for (int i = first; i < first + kPerCall; ++i) {
                std::snprintf(name, sizeof name, "DATA.P.I%06d", i);
                defs.push_back({"", name, true, static_cast<std::uint32_t>(i), VT_EMPTY});
            }
            std::vector<TOPCItemResult> results;
            std::vector<HRESULT> errors;
            group->AddItems(defs, results, errors);
        }
        groups.push_back(group);
    }
    const std::size_t opc = HeapInUse();
    std::size_t items = 0;
    for (const auto& g : groups) items += g->ItemCount();
    std::printf("tag items: %d, %.0f bytes each\n", kItems, double(tags - before) / kItems);
    std::printf("OPC items: %zu, %.0f bytes each (item, index, group vector)\n", items,
                double(opc - tags) / double(items));
    std::printf("sizeof(TOPCItem) %zu, sizeof(TOpcVariant) %zu\n", sizeof(TOPCItem), sizeof(TOpcVariant));
    return 0;
}
